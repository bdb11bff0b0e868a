// User flags, access tokens and the path-bound rights lines of the
// configuration. Every test is made against the session user (uf), or with
// the _for variants against another user's record (the owner of a file).
#pragma once

struct acl_entry;
struct user_rec;

// Flag types (codes test types, never letters).
enum {
    FLAG_SITEOP = 0,
    FLAG_GADMIN = 1,
    FLAG_GLOCK = 2,
    FLAG_EXEMPT = 3,
    FLAG_COLOR = 4,
    FLAG_DELETED = 5,
    FLAG_NUKE = 6,
    FLAG_UNNUKE = 7,
    FLAG_UNDUPE = 8,
    FLAG_IDLER = 9,
    FLAG_KICK = 10,
    FLAG_KILL = 11,
    FLAG_TAKE = 12,
    FLAG_GIVE = 13,
    FLAG_USEREDIT = 14,
    FLAG_USERS = 15,
    FLAG_ANONYMOUS = 16,
    // 17 .. 21: letters that only rights tokens test.
};

// The flag letters and their types: the one place that pairs them.
struct flag_row {
    int type;
    char letter;
};
inline constexpr flag_row flag_table[] = {
    {FLAG_SITEOP, '1'},   {FLAG_GADMIN, '2'},   {FLAG_GLOCK, '3'},    {FLAG_EXEMPT, '4'},
    {FLAG_COLOR, '5'},    {FLAG_DELETED, '6'},  {FLAG_USEREDIT, '7'}, {FLAG_ANONYMOUS, '8'},
    {FLAG_NUKE, 'A'},     {FLAG_UNNUKE, 'B'},   {FLAG_UNDUPE, 'C'},   {FLAG_KICK, 'D'},
    {FLAG_KILL, 'E'},     {FLAG_TAKE, 'F'},     {FLAG_GIVE, 'G'},     {FLAG_USERS, 'H'},
    {FLAG_IDLER, 'I'},    {17, 'J'},            {18, 'K'},            {19, 'L'},
    {20, 'M'},            {21, 'N'},
};
static_assert(sizeof flag_table / sizeof flag_table[0] == 22);
// The letter of a flag type.
constexpr char flag_letter(int type) {
    for (const flag_row &r : flag_table)
        if (r.type == type) return r.letter;
    return 0;
}
static_assert(flag_letter(FLAG_DELETED) == '6' && flag_letter(FLAG_USEREDIT) == '7');

int flag_type(int letter);
int has_type(const char *flags, int type);
int has_flag(const char *flags, int letter);
// The caller's buffer must have room for one more letter.
int add_flag(char *flags, int letter);
int remove_flag(char *flags, int letter);
int change_flags(char *flags, const char *spec);

// 1 when the rights line `key` (the first one, or `entry`) lets the session
// user in, testing its tokens from index `first` on; the first matching
// token decides, "!" before it refuses.
int access_allowed(const char *key, int first, acl_entry *entry);
int access_allowed_for(const user_rec& u, const char *key, int first, acl_entry *entry);
int rights_check(const char *key, const char *path, int mode);
int rights_check_for(const user_rec& u, const char *key, const char *path, int mode);
int has_access_user(const char *key, const char *name);
// 1 when the name is among the arguments of the first `master` line.
int in_master_line(const char *name);
