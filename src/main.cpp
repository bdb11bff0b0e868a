// korvexd: one process per control connection, started by inetd with the
// connected socket on descriptors 0 and 1.
#include "accounts/masks.h"
#include "accounts/password.h"
#include "accounts/userrec.h"
#include "control/ftpcmd.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/signals.h"
#include "process/startup.h"
#include "process/util.h"
#include "session/ident.h"
#include "session/online.h"
#include "session/session.h"
#include "texts/message.h"
#include "transfer/pasvaddr.h"
#include "wire/reply.h"
#include "wire/strings.h"
#include "wire/tls.h"
#include "wire/tlsctx.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What stops a start, for the operator: error.log once the site's logs are
// known, syslog before (see kv_log_to_syslog).
[[noreturn]] void refuse(const std::string &text) {
    reply(530, "%s", text.c_str());
    error_log("%s", text.c_str());
    dologout(logout_ok);
}

[[noreturn]] void chroot_refused() {
    reply(530, "Chroot failed. Bad rootpath in korvex.conf?");
    error_log("Chroot failed. Bad rootpath in korvex.conf?");
    dologout(logout_setup_failed);
}

// Why `path` is no directory to use, or null when it is one.
const char *not_a_directory(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return strerror(errno);
    return S_ISDIR(st.st_mode) ? nullptr : "not a directory";
}

long number_arg(const char *s) { return std::strtol(s, nullptr, 10); }

void take_options(int argc, char **argv, const char **config_file, const char **strings_file) {
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, ":vdebBxXlLiIon:t:T:u:r:s:")) != -1) {
        switch (c) {
        case 'v': case 'd': debug = 1; break;
        case 'e': euro = 1; break;
        case 'b': port_bouncer = 1; break;
        case 'B': port_bouncer = 2; break;
        case 'x': loglogins = 1; break;
        case 'X': loglogins = 2; break;
        case 'l': logging = 1; break;
        case 'L': logging = 2; break;
        case 'i': log_incoming_xfers = 1; break;
        case 'o': log_outbound_xfers = 1; break;
        case 'I': get_ident = 0; break;
        case 'n': resolve_dns = static_cast<int>(number_arg(optarg)); break;
        case 't':
            defaulttimeout = timeout = static_cast<int>(number_arg(optarg));
            if (maxtimeout < defaulttimeout) maxtimeout = defaulttimeout;
            break;
        case 'T':
            maxtimeout = static_cast<int>(number_arg(optarg));
            if (defaulttimeout > maxtimeout) defaulttimeout = maxtimeout;
            timeout = defaulttimeout;
            break;
        case 'r': *config_file = optarg; break;
        case 's': *strings_file = optarg; break;
        case ':': error_log("option -%c requires an argument", optopt); break;
        case 'u': // takes an argument and does nothing
        default: error_log("unknown option -%c ignored", c == 'u' ? 'u' : optopt); break;
        }
    }
}

// valid_ip ADDR...: the connection must have come in on one of these.
bool local_address_allowed() {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("valid_ip", &cur);
    if (!e || !e->arg[0]) return true;
    char local[INET6_ADDRSTRLEN];
    addr_to_text(&ctrl_addr, local, sizeof local);
    in_addr mine{};
    if (inet_pton(AF_INET, local, &mine) != 1) return false;
    for (int i = 0; i < ACL_MAX_ARGS && e->arg[i]; ++i) {
        in_addr a{};
        if (inet_pton(AF_INET, e->arg[i], &a) == 1 && a.s_addr == mine.s_addr) return true;
    }
    return false;
}

void first_arg_into(const char *key, char *dst, size_t size) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry(key, &cur);
    if (e && e->arg[0]) kv_strncpy(dst, e->arg[0], size);
}

void read_session_settings() {
    first_arg_into("botscript_path", botscript_path, sizeof botscript_path);
    mmap_amount = static_cast<int>(get_from_acl_numeric("mmap_amount", 4));
    if (mmap_amount < 1 || mmap_amount > 50) mmap_amount = 4;
    min_freespace = static_cast<int>(get_from_acl_numeric("free_space", 0));
    std::string ds = acl_value("use_dir_size");
    switch (ds.empty() ? 0 : toupper(static_cast<unsigned char>(ds[0]))) {
    case 'B': use_dir_size = 1; break;
    case 'K': use_dir_size = 2; break;
    case 'M': use_dir_size = 3; break;
    default: use_dir_size = 0;
    }
    acl_entry *cur = nullptr;
    if (acl_entry *e = getaclentry("lslong", &cur)) {
        if (e->arg[0]) kv_strncpy(switches, e->arg[0], sizeof switches);
        if (e->arg[0] && e->arg[1]) maxstars = static_cast<char>(number_arg(e->arg[1]));
    }
    file_dl_count = static_cast<char>(get_from_acl_numeric("file_dl_count", 1));
    cur = nullptr;
    cscript_rec **tail = &cscript_head;
    while (acl_entry *e = getaclentry("cscript", &cur)) {
        if (!e->arg[0] || !e->arg[1] || !e->arg[2]) break;
        auto *r = static_cast<cscript_rec *>(s_malloc(sizeof(cscript_rec)));
        kv_strncpy(r->cmd, e->arg[0], sizeof r->cmd);
        kv_strncpy(r->path, e->arg[2], sizeof r->path);
        r->when = !strcasecmp(e->arg[1], "pre") ? 1 : !strcasecmp(e->arg[1], "post") ? 2 : 0;
        r->next = nullptr;
        *tail = r;
        tail = &r->next;
    }
    read_port_ranges();
    cur = nullptr;
    if (acl_entry *e = getaclentry("sim_xfers", &cur)) {
        if (e->arg[0]) {
            total_sim_downloads = static_cast<int>(number_arg(e->arg[0]));
            if (e->arg[1]) total_sim_uploads = static_cast<int>(number_arg(e->arg[1]));
        }
    }
}

} // namespace

int main(int argc, char **argv, char **envp) {
    init_user(&uf);
    init_user(&ug);

    socklen_t len = sizeof his_addr;
    if (getpeername(0, reinterpret_cast<sockaddr *>(&his_addr), &len) < 0) {
        std::printf("%s\n\nThis application cannot be executed from commandline, you have to use inetd.\n", version);
        return 1;
    }
    len = sizeof ctrl_addr;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&ctrl_addr), &len) < 0) {
        error_log("getsockname (%s): %s", argv[0], strerror(errno));
        return 1;
    }
    kv_set_proto_options(0, 1, 0);
    in_port_t ctrl_port = ctrl_addr.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ctrl_addr)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in *>(&ctrl_addr)->sin_port);
    default_data_port = static_cast<in_port_t>(ctrl_port - 1);
    // A client that leaves while a hook program runs ends the session.
    watch_client_during_hooks(0);

    kvsetproctitle_init(argc, argv, envp);
    const char *config_file = KV_DEFAULT_CONFIG, *strings_file = nullptr;
    // Which site's logs take a line is known only once its configuration is
    // read: what the options say waits for it.
    kv_log_hold();
    take_options(argc, argv, &config_file, &strings_file);

    // inetd may hand us the socket on descriptor 2 as well: nothing may be
    // written there by accident.
    if (!freopen("/dev/null", "w", stderr)) {
        kv_log_release();
        error_log("unable to open /dev/null, bailing!");
        dologout(logout_ok);
    }
    install_signal_handlers();
    int on = 1;
    if (setsockopt(0, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) < 0)
        error_log("setsockopt (SO_OOBINLINE): %s", strerror(errno));
    if (fcntl(0, F_SETOWN, getpid()) < 0) error_log("fcntl F_SETOWN: %s", strerror(errno));

    dolog(&his_addr);
    data = -1;
    type = TYPE_I;
    stru = STRU_F;
    mode = MODE_S;
    SECTION = CSECTION = 0;
    gethostname(hostname, sizeof hostname);
    hostname[sizeof hostname - 1] = 0;
    // Opened whatever the options: what stops a site before its logs are
    // known goes here, and the socket must be connected before the change of
    // root, inside which there is no /dev/log.
    openlog("[korvex]", LOG_PID | LOG_NDELAY, LOG_FTP);

    if (!readacl(config_file)) {
        // The built-in datapath is another site's, or none: without a
        // configuration no site's logs are this start's.
        kv_log_to_syslog();
        error_log("Error reading config file %s: %s", config_file, readacl_failure().c_str());
        refuse("Error reading config file");
    }
    // From here on, up to the change of root, the site's own logs take what
    // goes wrong (a refused bouncer connection, a bad IDNT line, the wrong
    // interface), found below its root path.
    first_arg_into("rootpath", rootpath, sizeof rootpath);
    kvsetproctitle_site(rootpath);
    const std::string site_datapath = acl_value("datapath");
    if (site_datapath.empty() || not_a_directory(rootpath)) {
        // Refused below, with the cause, once the rest is known.
        kv_log_to_syslog();
    } else {
        kv_strncpy(datapath, site_datapath.c_str(), sizeof datapath);
        std::string problem = site_logs_problem(rootpath, site_datapath, config_file);
        if (!problem.empty()) {
            // A session that cannot log would run blind: no login, transfer
            // or error would leave a trace.
            kv_log_to_syslog();
            log_unknown_keys();
            error_log("%s", problem.c_str());
            refuse("Invalid DATAPATH");
        }
        kv_log_outside_root(rootpath);
        kv_log_release();
        log_unknown_keys();
    }
    tls_set_config();
    if (seed_PRNG()) {
        const char *msg = "Wasn't able to properly seed the PRNG! Please report this problem...";
        reply(530, "%s", msg);
        syslog(LOG_NOTICE, "%s", msg);
        dologout(logout_ok);
    }
    if (tls_init() != 0) {
        reply(530, "TLS subsystem failed. Check ftp-data/logs/error.log for details...");
        dologout(logout_ok);
    }
    if (count_stat_sections() > 10) {
        reply(530, "too many stat_sections in config file!!!");
        dologout(logout_ok);
    }
    if (!local_address_allowed()) {
        error_log("Invalid site IP (valid_ip set to another interface)");
        dologout(logout_ok);
    }
    ident_client();

    // Checked before the strings file below it, so that a wrong root path is
    // named as such and not as a missing strings file.
    if (const char *why = not_a_directory(rootpath)) {
        log_unknown_keys();
        error_log("rootpath %s%s in config file %s: %s", rootpath,
                  acl_value("rootpath").empty() ? " (the default: no rootpath line)" : "", config_file, why);
        chroot_refused();
    }
    std::string strings = strings_file ? strings_file : std::string(rootpath) + "/bin/kvstrings.bin";
    if (read_stringfile(strings.c_str()) != 0) refuse("Couldn't load strings file " + strings);

    if (get_from_acl_numeric("ipv6", 0) == 1) {
        enable_ipv6 = 1;
        if (get_from_acl_numeric("ipv6_rfc_response", 0) == 1) rfc2428response = 1;
    }
    getpasvname();
    tzset(); // local time must be known before the zone files are out of reach
    if (chroot(rootpath) < 0 || chdir("/") < 0) {
        error_log("chroot %s: %s", rootpath, strerror(errno));
        chroot_refused();
    }
    kv_log_outside_root(nullptr);

    if (site_datapath.empty()) {
        log_unknown_keys();
        error_log("config file %s has no datapath line", config_file);
        refuse("Invalid DATAPATH");
    }
    first_arg_into("pwd_path", pwd_path, sizeof pwd_path);
    zonecorr = static_cast<int>(get_from_acl_numeric("timezone", 0)) * 3600;
    first_arg_into("grp_path", grp_path, sizeof grp_path);

    if (!validip(remotehost, remoteip, authuser)) {
        if (port_bouncer) {
            if (loglogins == 2) kv_log(2, "login.log", "Connection attempt from non-bouncer: disabled");
            else kv_log(2, "login.log", "Connection attempt from non-bouncer: %s@%s (%s)", authuser, remotehost, remoteip);
        }
        if (loglogins == 2)
            kv_log(2, "login.log", "disabled@disabled (disabled): connection refused: ident@ip not added to any users.");
        else
            kv_log(2, "login.log", "%s@%s (%s): connection refused: ident@ip not added to any users.", authuser,
                   remotehost, remoteip);
        dologout(logout_ok);
    }
    init_shm();
    read_session_settings();

    if (ftps) {
        if (tls_accept_ctrl() != 0) {
            error_log("Failed TLS negotiation on control channel, disconnected.");
            dologout(logout_ok);
        }
        if (online_rec *slot = my_slot()) slot->ssl_flag = 2;
    }
    // Only now: on an implicit-TLS connection the first byte belongs to the
    // handshake.
    std::string banner = acl_value("banner");
    if (!banner.empty()) show_message(220, banner.c_str());

    // The admin's texts, cleaned like every text a client reads.
    std::string prompt = printable(acl_value("login_prompt")), longname = printable(acl_value("sitename_long"));
    if (!prompt.empty()) reply(220, "%s", prompt.c_str());
    else if (!longname.empty()) reply(220, "%s (%s) ready.", longname.c_str(), version);
    else reply(220, "FTP (%s) ready.", version);

    if (acl_value("disable_logintime_update") == "true") disable_logintime_update = 1;
    logintime = time(nullptr) + zonecorr;
    timeout = 60;
    alarm(60);
    defhomedir[0] = 0;

    for (;;) yyparse();
}
