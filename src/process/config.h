// The site configuration: keyword lines kept in file order and looked up
// when needed, so keys read at use time follow a reload.
#pragma once
#include <csignal>
#include <string>
#include <vector>

#define ACL_KEY_LEN 20
#define ACL_MAX_ARGS 50
#define ACL_MAX_INCLUDE_DEPTH 16

struct acl_entry {
    acl_entry *next;
    char key[24];
    char *arg[ACL_MAX_ARGS]; // unused slots are NULL
};

// Argument i of a configuration line, or null.
inline const char *acl_arg(const acl_entry *e, int i) {
    return e && i >= 0 && i < ACL_MAX_ARGS ? e->arg[i] : nullptr;
}

extern acl_entry *acl_head;

int readacl(const char *path);
// Why the last readacl failed: the system error, or "the file is empty".
const std::string &readacl_failure();
// A line whose key nothing looks up (a mistyped one, most likely: the
// setting it meant then silently takes its default), and where it stands.
struct acl_unknown_key {
    std::string file;
    int line;
    std::string key;
};
// The lines read so far (since the last cleanup_acl) whose key is unknown.
const std::vector<acl_unknown_key> &acl_unknown_keys();
void cleanup_acl();
// Counts the times the configuration was dropped (reloads): what was looked
// up under an older count may be gone.
extern unsigned acl_generation;
// Next entry of `key` after *cursor (NULL: from the start); stores it in *cursor.
acl_entry *getaclentry(const char *key, acl_entry **cursor);
// Copy (malloc) of the first argument of the first `key` line, else of def, else NULL.
char *get_from_acl(const char *key, const char *def);
long get_from_acl_numeric(const char *key, long def);
// First argument of the first `key` line, or def.
std::string acl_value(const char *key, const std::string& def = "");

int get_section(const char *path);
int get_sect_name(const char *path, char *name, size_t namesize);
int get_credit_section(const char *path);
// Number of stat_section lines up to the first that lacks a name or a path.
int count_stat_sections();
int check_noretrieve(const char *name);
// Why the configuration read would not start a session (no settings, no
// rootpath or datapath, too many stat sections), or null when it would.
const char *config_unfit();
// Re-reads the file named by reload_config (the work of a SIGHUP). A file
// that cannot be read or fails config_unfit() leaves the configuration in
// force, and error.log names it.
void reloadconfig();
// Set by the SIGHUP handler: a reload is due. The handler cannot reload
// itself (the interrupted code may be inside malloc or walking the
// configuration); the reload runs at a safe point instead.
extern volatile sig_atomic_t config_reload_pending;
// The safe point: runs a pending reload. Called before each command is read
// and handled, and between the blocks of a file transfer (through
// check_for_cmd). Never call it while holding an acl_entry pointer.
void reload_config_if_pending();
