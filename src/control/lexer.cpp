// The lexer: the checks that precede every command, the reading and
// normalising of the line, hooks around commands, and the lexer states that
// cut the arguments into tokens.
#include "control/lexer.h"

#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "control/cmdhooks.h"
#include "control/cmdtab.h"
#include "control/grammar.h"
#include "process/bounded_wait.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "session/online_status.h"
#include "session/session.h"
#include "site/customcmd.h"
#include "wire/ctrlio.h"
#include "wire/getline.h"
#include "wire/reply.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <strings.h>
#include <utility>
#include <unistd.h>

char cbuf[CBUF_SIZE];
char mystatus[CBUF_SIZE];
int lexer_state;
int line_pos;
int prehook_status;
unsigned oldalarm;
token_value yylval;

// No post-command hook before the first line has been read.
static bool have_previous_line;

void upper(char *s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

char *copy(const char *s) {
    char *p = strdup(s);
    if (!p) fatal("Ran out of memory.");
    return p;
}

// Set once the current line has ended (its CRLF, an error, or an answer by
// the lexer): nothing more of it is tokenised.
static bool line_over;

void abandon_line() {
    lexer_state = lex_cmd;
    line_over = true;
}

void begin_line() { line_over = false; }

void yyerror(const char *msg) {
    if (!msg || yyerrorcalled) return;
    if (oldalarm) {
        alarm(oldalarm);
        oldalarm = 0;
    }
    if (logged_in) stringreply(500, str::syntax_error, 0, mystatus);
    else stringreply(530, str::please_login, 0);
    commandret = 1;
    yyerrorcalled = 1;
}

static int error_path() {
    yyerror("syntax error");
    abandon_line();
    return LINE_DONE;
}

// Answered by the lexer itself (refusal, hook or custom command): the line
// counts as failed unless the caller set `commandret` otherwise.
static int line_answered() {
    yyerrorcalled = 1;
    abandon_line();
    return LINE_DONE;
}

void check_sigalrm() {
    sigset_t set;
    if (sigprocmask(SIG_BLOCK, nullptr, &set) != 0 || !sigismember(&set, SIGALRM)) return;
    error_log("ALRM is BLOCKED !!! fixing... maybe we should clean all blocks on korvex start, report this to kv devs");
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Word after "SITE" and blanks, upper-cased, at most `n` - 1 characters.
static std::string site_word(const char *line) {
    if (strncasecmp(line, "SITE ", 5) != 0) return "";
    const char *p = line + 5;
    while (*p == ' ') ++p;
    std::string w;
    while (*p && *p != ' ' && *p != '\r' && *p != '\n' && w.size() < 64)
        w += static_cast<char>(toupper(static_cast<unsigned char>(*p++)));
    return w;
}

// Which word after a SITE word is a password (1: the first), 0 for a word
// that takes none.
static int password_argument(const std::string& w) {
    static constexpr struct {
        const char *word;
        int argument;
    } kRows[] = {{"CHPASS", 2}, {"PASSWD", 1}, {"ADDUSER", 2}, {"GADDUSER", 3}};
    for (const auto& r : kRows)
        if (w.compare(0, strlen(r.word), r.word) == 0) return r.argument;
    return 0;
}

// The custom command line that the lexer would apply to a SITE word.
static acl_entry *find_site_cmd(const char *word) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("site_cmd", &cur))
        if (e->arg[0] && strcasecmp(e->arg[0], word) == 0) return e;
    return nullptr;
}

// The SITE word of a line and, when a configured alias names another
// word, that word too (upper-cased; empty when there is none).
static std::pair<std::string, std::string> site_words(const char *line) {
    std::string w = site_word(line);
    if (w.empty()) return {};
    acl_entry *e = find_site_cmd(w.c_str());
    if (!e || !e->arg[1] || !e->arg[2] || strcasecmp(e->arg[1], "is") != 0) return {w, ""};
    std::string target = e->arg[2];
    upper(target.data());
    return {w, target};
}

// The password word of a SITE line, also through a configured alias.
static int site_password_argument(const char *line) {
    auto [w, target] = site_words(line);
    if (w.empty()) return 0;
    if (int n = password_argument(w)) return n;
    return target.empty() ? 0 : password_argument(target);
}

bool line_carries_password(const char *line) {
    return strncasecmp(line, "PASS", 4) == 0 || site_password_argument(line) > 0;
}

bool line_carries_message(const char *line) {
    auto [w, target] = site_words(line);
    return w == "MSG" || target == "MSG";
}

std::string password_masked(const char *line) {
    static constexpr const char kMask[] = "********";
    std::string l = line;
    if (strncasecmp(line, "PASS", 4) == 0) {
        // Blanks belong to a password: all of the rest goes.
        size_t blank = l.find(' ');
        if (blank != std::string::npos && blank + 1 < l.size()) l.replace(blank + 1, std::string::npos, kMask);
        return l;
    }
    int n = site_password_argument(line);
    if (n == 0) return l;
    // Words as the handlers take them: runs of anything but a blank. Word 0
    // is SITE, word 1 the SITE word.
    size_t at = 0;
    for (int word = 0;; ++word) {
        size_t start = l.find_first_not_of(' ', at);
        if (start == std::string::npos) return l;
        size_t end = l.find(' ', start);
        if (end == std::string::npos) end = l.size();
        if (word == n + 1) {
            l.replace(start, end - start, kMask);
            return l;
        }
        at = end;
    }
}

// What other sessions see of a line in the online table: nothing of a
// password, the command words alone of a message to someone.
static void show_status(const char *line) {
    if (strncasecmp(line, "PORT", 4) == 0 || line_carries_password(line)) return;
    char status[256];
    kv_strncpy(status, line, sizeof status);
    if (line_carries_message(line)) {
        const char *p = line + 5; // past "SITE "
        while (*p == ' ') ++p;
        p += strcspn(p, " ");
        status[std::min(sizeof status - 1, static_cast<size_t>(p - line))] = 0;
    }
    online_set_status(status);
}

static bool idle_command(const char *line) {
    std::string l = line;
    size_t cut = l.find('\r');
    if (cut == std::string::npos) cut = l.find('\n');
    if (cut != std::string::npos) l.erase(cut);
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("idle_commands", &cur))
        for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i)
            if (compare(e->arg[i], l.c_str(), 0)) return true;
    return false;
}

static void checks_before_line() {
    reload_config_if_pending();
    // What site programs left behind and has ended since is not kept
    // while the session waits for the next line.
    reap_hook_orphans();
    if (have_previous_line && cscript_head && commandret == 0 && prehook_status == 0) run_post_hook();
    prehook_status = 0;
    yyerrorcalled = 0;
    // The idle time-out only asks for the end (no SA_RESTART: it cuts the
    // call it lands in); the reader ends the session at its next look.
    struct sigaction sa {};
    sa.sa_handler = alarmsig;
    sigfillset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    check_sigalrm();
    online_command_start();
    if (logintime && uf.time_limit &&
        time(nullptr) + zonecorr - logintime > static_cast<time_t>(uf.time_limit) * 60) {
        stringreply(421, str::session_time_limit, 0, uf.time_limit);
        connection_timeout = 1;
        dologout(logout_failed);
    }
    if (logged_in && userid != 0 && geteuid() == 0) {
        error_log("FATAL ERROR: command (%s) left us in uid=0 mode, report this problem to korvex developers ASAP !", cbuf);
        dologout(logout_ok);
    }
    if (delaying) {
        enable_signaling(__FILE__, __LINE__, __func__, geteuid());
        error_log("WARNING: command (%s) left us in signal delaying mode, report this problem to korvex developers ASAP !", cbuf);
    }
    unsigned left = alarm(static_cast<unsigned>(timeout > 0 ? timeout : 0));
    if (left == 0 && timeout > 0)
        error_log("WARNING: after (%s) alarm() was left with 0, reseting...", cbuf);
    else
        alarm(left);
}

// A command word found (or not) in its table: its token, or the refusal.
static int dispatch(const tab *row) {
    if (!row) return error_path();
    if (!row->implemented) {
        nack(row->name);
        commandret = 1;
        return line_answered();
    }
    lexer_state = row->state;
    yylval.name = row->name;
    return row->token;
}

// Waits until the next command line starts to arrive. Between commands
// nothing holds the configuration, so a SIGHUP that comes meanwhile is acted
// on here at once. The wait lets the ending signals and SIGHUP in only
// while it waits, so none is missed between the test and the wait; its
// deadline is the idle time-out (whose alarm asks for the end), and an hour
// at a time where there is none.
static void wait_for_line() {
    constexpr long kHourMs = 3600 * 1000L;
    for (;;) {
        if (ctrl_pending() > 0) return;
        if (config_reload_pending) {
            reload_config_if_pending();
            continue;
        }
        long budget = timeout > 0 ? std::min(kHourMs, timeout * 1000L + 1000) : kHourMs;
        wait_result r = bounded_wait(0, POLLIN | POLLPRI, wait_deadline::in_ms(budget), end_policy::hear,
                                     &config_reload_pending);
        if (r != wait_result::woken && r != wait_result::timed_out) return;
    }
}

static int start_of_command() {
    end_if_requested();
    checks_before_line();
    give_back_locks_before_waiting("the next command");
    wait_for_line();
    end_if_requested();
    bool got = kv_getline(cbuf, CBUF_SIZE - 1, stdin);
    end_if_requested();
    if (!got) dologout(logout_ok);
    // The debug log gets every line as read, passwords hidden.
    if (debug) {
        if (line_carries_password(cbuf))
            error_log("command: %s",
                   strncasecmp(cbuf, "PASS ", 5) == 0 ? "PASS password\r\n" : "SITE (password hidden)\r\n");
        else
            error_log("command: %s", cbuf);
    }
    have_previous_line = true;
    drop_deferred_lines();

    bool idle = idle_command(cbuf);
    oldalarm = alarm(static_cast<unsigned>(timeout > 0 ? timeout : 0));
    if (oldalarm == 0 && timeout >= 1) {
        // The idle time ran out while the line was read.
        request_end(SIGALRM);
        end_if_requested();
    }
    if (idle) {
        alarm(oldalarm);
        oldalarm = 0;
    }

    if (char *cr = strchr(cbuf, '\r')) {
        cr[0] = '\n';
        cr[1] = 0;
    }
    size_t len = strcspn(cbuf, "\n");
    memcpy(mystatus, cbuf, len);
    mystatus[len] = 0;

    // The verb ends at the first blank or line feed; a line that starts with
    // a blank has no verb.
    line_pos = static_cast<int>(strcspn(cbuf, " \n"));
    char saved = cbuf[line_pos];
    cbuf[line_pos] = 0;
    upper(cbuf);
    commandret = 0;

    show_status(mystatus);

    const tab *row = line_pos > 0 ? lookup(cmdtab, cbuf) : nullptr;
    cbuf[line_pos] = saved;
    handler_word = row ? row->name : "";

    if (cscript_head && !run_pre_hook()) return line_answered();

    return dispatch(row);
}

// Rewrites the SITE word at [start, end) of cbuf as `target`; false when the
// line would not fit.
static bool replace_word(int start, int end, const char *target) {
    std::string line(cbuf, static_cast<size_t>(start));
    std::string t = target;
    upper(t.data());
    line += t;
    line += cbuf + end;
    if (line.size() >= CBUF_SIZE) return false;
    memcpy(cbuf, line.c_str(), line.size() + 1);
    return true;
}

static int site_word_token() {
    int start = line_pos;
    int end = start + static_cast<int>(strcspn(cbuf + start, " \n"));
    // A word cut by the end of the buffer (or by a NUL byte) has no end.
    if (cbuf[end] == 0) return error_path();
    char saved = cbuf[end];
    cbuf[end] = 0;
    upper(cbuf + start);

    if (logged_in) {
        acl_entry *e = find_site_cmd(cbuf + start);
        if (e && e->arg[1] && e->arg[2]) {
            cbuf[end] = saved;
            if (strcasecmp(e->arg[1], "is") != 0) {
                static std::string word;
                word.assign(cbuf + start, static_cast<size_t>(end - start));
                handler_word = word.c_str();
                std::string args = static_cast<size_t>(end) <= strlen(mystatus) ? mystatus + end : "";
                commandret = custom_cmd(200, args.data(), e);
                return line_answered();
            }
            std::string right = std::string("custom-") + e->arg[0];
            for (char& c : right) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (!has_access(right.c_str(), 0, 0, nullptr)) {
                commandret = 1;
                return line_answered();
            }
            if (!replace_word(start, end, e->arg[2])) return error_path();
            end = start + static_cast<int>(strcspn(cbuf + start, " \n"));
            saved = cbuf[end];
            cbuf[end] = 0;
        }
    }

    const tab *row = lookup(sitetab, cbuf + start);
    cbuf[end] = saved;
    line_pos = end;
    if (row) handler_word = row->name;
    return dispatch(row);
}

static int number_token() {
    long long v = 0;
    bool big = false;
    while (isdigit(static_cast<unsigned char>(cbuf[line_pos]))) {
        int d = cbuf[line_pos++] - '0';
        if (v > (LLONG_MAX - d) / 10) big = true;
        else v = v * 10 + d;
    }
    yylval.num = big ? LLONG_MAX : v;
    yylval.num_big = big || v > INT_MAX;
    return NUMBER;
}

// The rest of the line as one STRING: at least one byte before the line feed.
static int rest_of_line() {
    const char *rest = cbuf + line_pos;
    size_t len = strlen(rest);
    if (len < 2 || rest[len - 1] != '\n') return error_path();
    yylval.str.assign(rest, len - 1);
    line_pos += static_cast<int>(len - 1);
    lexer_state = lex_args;
    return STRING;
}

static int end_of_line() {
    ++line_pos;
    abandon_line();
    return CRLF;
}

int yylex() {
    if (line_over) return LINE_DONE;
    oldalarm = 0;
    int c = static_cast<unsigned char>(cbuf[line_pos]);
    switch (lexer_state) {
    case lex_cmd:
        return start_of_command();
    case lex_args:
        if (isdigit(c)) return number_token();
        ++line_pos;
        switch (c) {
        case '\n': --line_pos; return end_of_line();
        case ' ': return SP;
        case ',': return COMMA;
        }
        if (c && strchr("ABCEFILNPRST", toupper(c))) return toupper(c);
        return error_path();
    case lex_str1:
    case lex_zstr1:
        if (c != ' ') return error_path();
        ++line_pos;
        lexer_state = lexer_state == lex_str1 ? lex_str2 : lex_zstr2;
        return SP;
    case lex_str2:
        return rest_of_line();
    case lex_ostr:
        if (c == '\n') return end_of_line();
        if (c == ' ') { ++line_pos; lexer_state = lex_str2; return SP; }
        return error_path();
    case lex_zstr2:
        if (c == '\n') return end_of_line();
        return rest_of_line();
    case lex_sitecmd:
        if (c == ' ') { ++line_pos; return SP; }
        return site_word_token();
    case lex_nstr:
        if (c == ' ') { ++line_pos; return SP; }
        lexer_state = lex_str1;
        if (isdigit(c)) return number_token();
        return error_path();
    default:
        fatal("Unknown state.");
    }
}
