// The command grammar: one call of yyparse reads and runs one command line.
// The FTP commands are here; SITE lives in sitecmd.cpp.
#include "control/ftpcmd.h"

#include "accounts/rights.h"
#include "accounts/userrec.h"
#include "control/cmdtab.h"
#include "control/grammar.h"
#include "control/lexer.h"
#include "control/sitecmd.h"
#include "control/tlscmd.h"
#include "files/cwd.h"
#include "files/delete.h"
#include "files/filestat.h"
#include "files/list.h"
#include "files/makedir.h"
#include "files/rename.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/strnames.h"
#include "process/util.h"
#include "session/access.h"
#include "session/login.h"
#include "session/online.h"
#include "session/online_status.h"
#include "session/session.h"
#include "session/status.h"
#include "site/msgread.h"
#include "texts/message.h"
#include "transfer/dataconn.h"
#include "transfer/dataport.h"
#include "transfer/retrieve.h"
#include "transfer/store.h"
#include "transfer/xferslot.h"
#include "wire/reply.h"
#include "wire/tls.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Heap string returned by renamefrom and freed only through forget_rename. It is non-null only
// from an accepted RNFR until the end of the next command line, because yyparse clears it after
// any line that does not set keeps_values.
char *fromname;
// The line was RNFR or REST, whose values live until the next command.
static bool keeps_values;

// ---- TYPE, STRU, MODE, ALLO

static void type_command() {
    if (!expect(SP)) return;
    int code = yylex();
    // The defaults make "TYPE A" mean form N and "TYPE L" mean byte size 8, the two combinations
    // that are accepted.
    int form = 'N';
    long long bytesize = 8;
    bool big = false;
    // The token after the type letter is read before the switch. Each case leaves tok on the token
    // that must be CRLF.
    int tok = yylex();
    switch (code) {
    case 'A':
    case 'E':
        if (tok == SP) {
            form = yylex();
            // Only N, T and C are valid forms. Any other token is a syntax error, not a 504
            // refusal.
            if (form != 'N' && form != 'T' && form != 'C') return syntax_error(form);
            tok = yylex();
        }
        break;
    case 'I':
        break;
    case 'L': {
        // A blank promises the byte size, as it promises the form after A
        // and E: "L " alone is as wrong as "I ".
        bool blank = tok == SP;
        if (blank) tok = yylex();
        if (tok == NUMBER) {
            // num_big marks a number too large for num. It is kept so that an overflowing size is
            // never read as 8.
            bytesize = yylval.num;
            big = yylval.num_big;
            tok = yylex();
        } else if (blank || tok != CRLF) {
            return syntax_error(tok);
        }
        break;
    }
    default:
        return syntax_error(code);
    }
    if (tok != CRLF) return syntax_error(tok);
    // Set to failure first; only the three accepted outcomes clear it. For example, "TYPE A T"
    // parses but gets the form-N-only 504, "TYPE L 16" gets the byte-size 504, and "TYPE E" is
    // always refused.
    commandret = 1;
    if (code == 'A' && form == 'N') {
        stringreply(200, str::type_set, 0, "A");
        type = TYPE_A;
        commandret = 0;
    } else if (code == 'A') {
        stringreply(504, str::type_a_form_n_only, 0);
    } else if (code == 'E') {
        stringreply(504, str::type_e_unimplemented, 0);
    } else if (code == 'I') {
        stringreply(200, str::type_set, 0, "I");
        type = TYPE_I;
        commandret = 0;
    } else if (bytesize == 8 && !big) {
        stringreply(200, str::type_l8_set, 0);
        type = TYPE_L;
        commandret = 0;
    } else {
        stringreply(504, str::type_l_byte_size, 0);
    }
}

// STRU and MODE: one letter; the first is accepted, the others refused.
static void letter_command(const char *letters, int ok_string, int refuse_code, int refuse_string) {
    if (!expect(SP)) return;
    int letter = yylex();
    // The A–Z range test comes first so that non-letter tokens, and 0 in particular (which strchr
    // would match against the terminating NUL), cannot pass as one of the letters. For STRU, F is
    // accepted and R and P get 504. For MODE, S is accepted and B and C get 502.
    if (letter < 'A' || letter > 'Z' || !strchr(letters, letter)) return syntax_error(letter);
    if (!expect(CRLF)) return;
    if (letter == letters[0]) {
        stringreply(200, ok_string, 0);
    } else {
        stringreply(refuse_code, refuse_string, 0);
        commandret = 1;
    }
}

// Checks only the syntax "ALLO n [R m]". Both numbers are discarded and the answer is always 202.
static void allo_command() {
    if (!expect(SP) || !expect(NUMBER)) return;
    int tok = yylex();
    if (tok == SP) {
        if (!expect('R') || !expect(SP) || !expect(NUMBER)) return;
        tok = yylex();
    }
    if (tok != CRLF) return syntax_error(tok);
    stringreply(202, str::allo_ignored, 0);
}

// PORT SP h1,h2,h3,h4,p1,p2 after the verb and the login test.
static void port_command() {
    if (!expect(SP)) return;
    unsigned long n[6];
    // Reads six numbers separated by commas. The first failed expect has already answered, so the
    // command just returns.
    for (int i = 0; i < 6; ++i) {
        if (i && !expect(COMMA)) return;
        if (!expect(NUMBER)) return;
        // A number too long for an int is no address at all.
        if (yylval.num_big) return syntax_error(NUMBER);
        n[i] = static_cast<unsigned long>(yylval.num);
    }
    // port runs only once the whole line, up to CRLF, has parsed.
    if (expect(CRLF)) commandret = port(n);
}

// ---- REST, PBSZ, AUTH, PROT, QUIT

static void rest_command(const std::string& text) {
    // Offsets at or above 2^63 are not offsets: refused like any other text.
    bool ok = !text.empty() && text.size() <= 19 && is_numeric(text.c_str());
    // At most 19 digits keeps strtoull in range: the largest 19-digit value, just under 10^19, is
    // below ULLONG_MAX. The next test still refuses values from 9223372036854775808 (19 digits)
    // upward.
    unsigned long long v = ok ? strtoull(text.c_str(), nullptr, 10) : 0;
    if (ok && v <= static_cast<unsigned long long>(INT64_MAX)) {
        xfer.restart_point = static_cast<int64_t>(v);
        stringreply(350, str::restart_marker, 0, static_cast<long long>(xfer.restart_point));
    } else {
        // Refused text is echoed back, still under code 350, with commandret set to failure. In
        // that case restart_point is not written.
        stringreply(350, str::invalid_restart, 0, text.c_str());
        commandret = 1;
    }
}

// AUTH and PROT: the TLS layer answers; a nonzero result is the session's
// new TLS mark.
static void tls_command(int mark) {
    // Any reply has already come from the TLS layer; this only records the result.
    if (mark) online_set_ssl_flag(mark);
    else commandret = 1;
}

[[noreturn]] static void quit_command() {
    if (logged_in) {
        // Only the first `goodbye_msg` entry the user has access to is shown. The scan stops at
        // the first entry that lacks either argument.
        acl_entry *cur = nullptr, *shown = nullptr;
        while (acl_entry *e = getaclentry("goodbye_msg", &cur)) {
            if (!e->arg[0] || !e->arg[1]) break;
            if (has_access("goodbye_msg", 1, 1, e)) {
                shown = e;
                break;
            }
        }
        if (shown) {
            show_message(221, shown->arg[0]);
            // The empty 221 ends the multi-line reply that show_message began.
            reply(221, "%s", "");
        } else {
            stringreply(221, str::goodbye, 0);
        }
        del_msgs();
    } else {
        stringreply(221, str::goodbye, 0);
    }
    // dologout does not return, which is why this function is [[noreturn]] and QUIT needs no
    // return after it.
    dologout(logout_ok);
}

static void help_command(const std::string& arg, bool present) {
    if (!present) return help(cmdtab, nullptr);
    // Any argument that begins with the four letters SITE, in any case, is sent to the SITE table;
    // anything else is looked up in the FTP table.
    if (strncasecmp(arg.c_str(), "SITE", 4) != 0) return help(cmdtab, arg.c_str());
    if (!has_access("-help", 0, 0, nullptr)) {
        commandret = 1;
        return;
    }
    // Drops "SITE" and one blank after it. "SITE CHMOD" looks up "CHMOD", while "SITE" alone
    // leaves an empty word and gets the full SITE listing.
    size_t skip = arg.size() > 4 && arg[4] == ' ' ? 5 : 4;
    std::string word = arg.substr(skip);
    help(sitetab, word.empty() ? nullptr : word.c_str());
}

// ---- Transfers

// The user's own and the site's limits of simultaneous transfers, tested
// and taken under the site lock: the slot shows the transfer from then on,
// and until the command ends, so that a session that passes is counted by
// the next one. A lock that stays busy is a try-later.
static bool simultaneous_ok(int uploads) {
    int own = uploads ? uf.max_sim_uploads : uf.max_sim_downloads;
    // Exempt users pass -1 in place of the site-wide total, while their own per-direction limit is
    // still passed.
    int total = has_type(uf.flags, FLAG_EXEMPT) ? -1 : uploads ? total_sim_uploads : total_sim_downloads;
    xfer_room room = claim_transfer(uf.name, own, total, uploads);
    if (room == xfer_room::ok) return true;
    // A busy lock gets the temporary 450; a full personal or site limit gets 553.
    if (room == xfer_room::busy) stringreply(450, str::site_busy, 0);
    else if (room == xfer_room::own_full) stringreply(553, uploads ? str::user_uploads_full : str::user_downloads_full, 0);
    else stringreply(553, uploads ? str::site_uploads_full : str::site_downloads_full, 0);
    commandret = 1;
    return false;
}

static void transfer_command(int tok, const std::string& path) {
    // Every path token other than RETR reaching here is STOR or APPE, so they count as uploads.
    if (!simultaneous_ok(tok != T_RETR)) return;
    slot_hold_transfer(true);
    // commandret reads as failure until retrieve or store returns and replaces it. The slot is
    // held for the whole transfer.
    commandret = 1;
    if (tok == T_RETR) commandret = retrieve(path.c_str());
    else commandret = store(path.c_str(), tok == T_STOR ? "w" : "a");
    slot_hold_transfer(false);
    slot_zero_bytes(); // the status line is out: the transfer no longer counts
}

static void forget_rename() {
    // free(nullptr) does nothing, so this is safe to call when no RNFR is pending.
    free(fromname);
    fromname = nullptr;
}

// Commands with a required path after the login test.
static void path_command(int tok) {
    std::string path;
    if (!check_login() || !text_argument(&path)) return;
    const char *p = path.c_str();
    switch (tok) {
    case T_RETR:
    case T_STOR:
    case T_APPE: return transfer_command(tok, path);
    case T_STOU:
        reply(504, "STOU is not a supported command");
        commandret = 1;
        return;
    // Same pattern as the other file commands: failure is preset, then the handler's result
    // replaces it.
    case T_DELE: commandret = 1; commandret = delcmd(p); return;
    case T_MKD: commandret = 1; commandret = makedir(p); return;
    case T_RMD: commandret = 1; commandret = removedir(p); return;
    case T_SIZE: return sizecmd(p);
    case T_MDTM: return mdtmcmd(p);
    case T_RNFR:
        // keeps_values lets fromname survive to the next line. Clearing restart_point keeps a REST
        // sent just before from carrying past RNFR, and any earlier pending name is freed before
        // the new one is taken.
        keeps_values = true;
        xfer.restart_point = 0;
        forget_rename();
        fromname = renamefrom(p);
        // renamefrom returns null when it refuses, and then no rename is pending.
        if (!fromname) commandret = 1;
        return;
    case T_RNTO:
        // RNTO works only on the line right after an accepted RNFR, since yyparse clears fromname
        // after every other command. The name is freed whatever renamecmd returns.
        if (fromname) {
            commandret = 1;
            commandret = renamecmd(fromname, p);
            forget_rename();
        } else {
            stringreply(503, str::rnfr_first, 0);
            commandret = 1;
        }
        return;
    }
}

// Commands without arguments that need login.
static void bare_command(int tok) {
    if (!check_login() || !expect(CRLF)) return;
    switch (tok) {
    case T_PASV:
        // While epsv_all is set, plain PASV is refused and only EPSV is served.
        if (epsv_all) {
            reply(500, "EPSV ALL is set, please use EPSV");
            commandret = 1;
        } else {
            commandret = passive(0, 1, 0);
        }
        return;
    case T_CPSV: commandret = passive(1, 1, 0); return;
    case T_CDUP: commandret = 1; commandret = cwd(".."); return;
    case T_PWD: pwd(); return;
    }
}

// Commands whose argument is optional, after the login test.
static void optional_path_command(int tok) {
    std::string arg;
    bool present;
    if (!check_login() || !optional_argument(&arg, &present)) return;
    // An absent argument becomes null here. CWD and LIST/NLST then use ".", while STAT switches
    // from file status to session status.
    const char *a = present ? arg.c_str() : nullptr;
    switch (tok) {
    case T_CWD: commandret = 1; commandret = cwd(a ? a : "."); return;
    case T_LIST:
    case T_NLST: list(a ? a : ".", tok == T_NLST); return;
    case T_STAT:
        if (a) statfilecmd(a);
        else statcmd();
        return;
    case T_HELP: return help_command(arg, present);
    case T_SSCN:
        if (!a) {
            // SSCN with no argument reports the current method without changing it.
            reply(200, "%s", sscn_on ? "SSCN:CLIENT METHOD" : "SSCN:SERVER METHOD");
        } else if (strcasecmp(a, "ON") == 0) {
            sscn_on = 1;
            reply(200, "SSCN:CLIENT METHOD");
        } else if (strcasecmp(a, "OFF") == 0) {
            sscn_on = 0;
            reply(200, "SSCN:SERVER METHOD");
        } else {
            reply(504, "Wrong SSCN command. Only supported are SSCN ON and SSCN OFF");
            commandret = 1;
        }
        return;
    }
}

static void run_command(int tok) {
    std::string text;
    switch (tok) {
    case T_USER:
        if (text_argument(&text)) user(text.c_str());
        return;
    case T_PASS: {
        // PASS needs a blank but may have an empty password: "PASS " followed by CRLF calls pass
        // with "".
        if (!expect(SP)) return;
        int t = yylex();
        if (t == STRING) {
            text = yylval.str;
            if (!expect(CRLF)) return;
        } else if (t != CRLF) {
            return syntax_error(t);
        }
        pass(text.c_str());
        return;
    }
    case T_IDNT:
        // IDNT is never acted on here; each use is only written to the error log.
        if (text_argument(&text))
            error_log("SECURITY : attempt to reissue IDNT command : %s", text.c_str());
        return;
    case T_PORT:
        if (check_login()) port_command();
        return;
    case T_EPSV: {
        int t = yylex();
        // EPSV with no argument opens a passive connection in the control connection's address
        // family, and only after the login test.
        if (t == CRLF) {
            if (check_login()) commandret = passive(0, control_family(), 1);
            return;
        }
        if (t != SP) return syntax_error(t);
        if (!expect(STRING)) return;
        text = yylval.str;
        if (!expect(CRLF)) return;
        commandret = epsv(text.c_str());
        return;
    }
    case T_EPRT:
        if (text_argument(&text)) commandret = eprt(text.c_str());
        return;
    case T_TYPE: return type_command();
    case T_STRU: return letter_command("FRP", str::stru_f_set, 504, str::stru_unimplemented);
    case T_MODE: return letter_command("SBC", str::mode_s_set, 502, str::mode_unimplemented);
    case T_ALLO: return allo_command();
    case T_REST:
        if (!text_argument(&text)) return;
        keeps_values = true;
        rest_command(text);
        return;
    case T_AUTH:
        if (text_argument(&text)) tls_command(tls_auth(text.c_str()));
        return;
    case T_PROT:
        if (text_argument(&text)) tls_command(tls_prot(text.c_str()));
        return;
    case T_PBSZ:
        if (!expect(SP) || !expect(NUMBER)) return;
        {
            // A size too long for a number is still not 0.
            unsigned long long size = yylval.num_big ? ULLONG_MAX : static_cast<unsigned long long>(yylval.num);
            if (expect(CRLF)) commandret = tls_pbsz(size);
        }
        return;
    case T_RETR: case T_STOR: case T_APPE: case T_STOU: case T_DELE: case T_MKD:
    case T_RMD: case T_RNFR: case T_RNTO:
        return path_command(tok);
    case T_SIZE: case T_MDTM: // optional-argument rows whose rule wants the path
        return path_command(tok);
    case T_PASV: case T_CPSV: case T_CDUP: case T_PWD:
        return bare_command(tok);
    case T_CWD: case T_LIST: case T_NLST: case T_STAT: case T_HELP: case T_SSCN:
        return optional_path_command(tok);
    case T_SITE:
        if (!expect(SP)) return;
        {
            int word = yylex();
            // The word must be a SITE token (from S_CHMOD up) or one of the three FTP tokens that
            // sitetab reuses. Anything else is a syntax error before site_command runs.
            if (word < S_CHMOD && word != T_STAT && word != T_HELP && word != T_USER)
                return syntax_error(word);
            site_command(word);
        }
        return;
    }
    // ABOR, FEAT, NOOP, SYST, QUIT: nothing follows the verb.
    if (!expect(CRLF)) return;
    switch (tok) {
    case T_ABOR: stringreply(225, str::command_ok_named, 0, "ABOR"); return;
    case T_NOOP: stringreply(200, str::command_ok_named, 0, "NOOP"); return;
    case T_SYST: stringreply(215, str::syst_type, 0); return;
    case T_FEAT:
        // The feature list is queued without flushing, and the closing "211 END" reply sends it.
        lreply_noflush(211, "Extensions supported:\r\n AUTH TLS\r\n AUTH SSL\r\n EPSV\r\n EPRT\r\n PBSZ\r\n"
                    " PROT\r\n CPSV\r\n SSCN\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n SYST");
        reply(211, "END");
        return;
    case T_QUIT: quit_command();
    }
}

// Reads one command line and runs it; the return value is always 0.
int yyparse() {
    keeps_values = false;
    begin_line();
    int tok = yylex();
    // An input that yields LINE_DONE returns here, before the end-of-line reset and before
    // abandon_line.
    if (tok == LINE_DONE) return 0;
    run_command(tok);
    // RNFR and REST hand their values to the next command only.
    if (!keeps_values) {
        forget_rename();
        xfer.restart_point = 0;
    }
    // Ends the line after every command that ran, whether it succeeded or not.
    abandon_line();
    return 0;
}
