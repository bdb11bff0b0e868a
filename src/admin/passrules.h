// The secure_pass rules for new passwords.
#pragma once
#include "accounts/password.h"
#include "process/config.h"

#include <string>

// The failure text of one secure_pass line for this password, or "" when the
// password satisfies the line (or there is no line).
std::string secure_pass(const char *password, const acl_entry *line);
// Texts of the failed rules of the last pass_rules_ok call, in order.
extern std::string errmsgs[MAX_ERRMSGS];
// 1 when the password passes the secure_pass rules that apply to the
// session user, else 0 (errmsgs then holds the failed rules' texts).
int pass_rules_ok(const char *password);
// A new password longer than PW_MAX_LEN is cut, and continuation line 100
// says so.
void cut_new_password(int code, char *password);
// Continuation lines of a refusal by the rules: line 101, the first failed
// rule's text, "OR " and each further one. The texts are cleared.
void rules_refusal(int code);
