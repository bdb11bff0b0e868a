// Login: the USER and PASS commands.
#pragma once

struct pw_entry;

extern int askpasswd;      // 1 after an accepted USER until the next PASS
extern int login_attempts; // failed passwords in this connection
extern int ghostuser;      // USER named with a leading "!"
extern int color_mode;     // colour in listings (setting color_mode)

// USER name: looks the name up in the site passwd file and applies the
// pre-login refusal lists; replies itself.
void user(const char *name);
// PASS password: checks the password, takes the user's ids, loads the user
// file, runs the session checks and logs the user in; replies itself. Every
// refusal after the password ends the session, except the per-user session
// limit, which leaves the connection open and not logged in.
void pass(const char *password);

// The session's passwd entry for name (a private copy in `pw`), or NULL when
// the name is not in the site passwd file; the previous entry is forgotten.
pw_entry *sgetpwnam(const char *name);
// 0 when text has exactly one "@" that is neither first nor last; otherwise
// replies 530 (not an e-mail address) and gives 1.
int check_email(const char *text);

