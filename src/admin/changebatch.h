// What SITE CHANGE and SITE GRPCHANGE share: the values of a field change,
// the field list, and the batch forms that run one quiet change per name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A field of a change command: its name and help text.
struct change_field {
    const char *name;
    const char *help;
};

// Number readers. "Any base" takes 0x and 0 prefixes and must read to the
// last character; "decimal" takes the leading digits (at least one, after an
// optional sign) and ignores what follows. All refuse values that overflow.
bool read_any_unsigned(const char *s, uint64_t &out);
bool read_any_signed(const char *s, int64_t &out);
bool read_decimal(const char *s, long long &out);

// The words of an argument after the ones already taken, each followed by
// one blank, then trimmed: the value of a change.
std::string rest_value(char **rest);

// The field list: line 413, then line 414 per field.
void list_fields(int code, const std::vector<change_field> &fields);
// A field named without a value (416), or an unknown field (417 with the list).
void field_refusal(int code, const std::vector<change_field> &fields, const char *name, bool empty);
// The row of a field, or -1.
int find_field(const std::vector<change_field> &fields, const char *name);

// One change of one account: reply code, "name field value", quiet flag.
using change_fn = int (*)(int code, char *text, int quiet);

// "{ a b ... } field value": at most 30 names, run from the last to the
// first, each answered by line 412 (changed) or 411. `malformed` is the
// reply (code 530) for a list without its closing word or with too many
// names. 0 when some account changed.
int change_list(char *text, change_fn one, int malformed);
// Runs the change on each name with the same field and value; the number
// changed.
int change_each(const std::vector<std::string> &names, const std::string &rest, change_fn one);
// The names of the account files in a directory, in directory order:
// regular files only, lock files and (unless asked for) templates
// ("default.") passed over. False when the directory cannot be opened.
bool account_names(const std::string &dir, std::vector<std::string> &names, bool templates = false);
