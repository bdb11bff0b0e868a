// Session state. One process serves one control connection, so the session
// lives in plain process globals, set up by main() and the login.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>

#define TYPE_A 1 // ASCII
#define TYPE_E 2 // EBCDIC
#define TYPE_I 3 // IMAGE
#define TYPE_L 4 // LOCAL
#define STRU_F 1
#define STRU_R 2
#define STRU_P 3
#define MODE_S 1
#define MODE_B 2
#define MODE_C 3

#define KV_PATH_MAX 4096

extern const char *version;

extern char remotehost[64];
extern char remoteip[17];
extern char authuser[256];
extern int authenticated;
extern char hostname[64];
extern char datapath[KV_PATH_MAX];
extern char pwd_path[KV_PATH_MAX];
extern char grp_path[KV_PATH_MAX];
extern char rootpath[KV_PATH_MAX];
extern int zonecorr;
extern int timeout, defaulttimeout, maxtimeout;
extern int port_bouncer;
extern int get_ident;
extern int logging;
extern int loglogins;
extern int log_incoming_xfers, log_outbound_xfers;
extern int resolve_dns;
extern int debug;
extern int euro;
extern int type, stru, mode;
extern int SECTION, CSECTION;
extern int data;
extern int mmap_amount;
extern int min_freespace;
extern char use_dir_size;
extern char switches[30];
extern char maxstars;
extern char file_dl_count;
extern char botscript_path[KV_PATH_MAX];

struct cscript_rec {
    char cmd[21];
    char path[51];
    int when; // 1 pre, 2 post, 0 anything else
    cscript_rec *next;
};
extern cscript_rec *cscript_head;

struct port_range {
    uint32_t low;
    uint32_t high; // 0: the single port `low`
};
#define MAX_PORT_RANGES 50
extern port_range pasv_ports[MAX_PORT_RANGES];
extern port_range active_ports[MAX_PORT_RANGES];
extern int pasv_port_index, active_port_index;

extern int total_sim_downloads, total_sim_uploads;
extern int enable_ipv6, rfc2428response;
extern int ftps;
extern int disable_logintime_update;
extern time_t logintime;

// Connection addresses (descriptor 0).
extern struct sockaddr_storage his_addr;
extern struct sockaddr_storage ctrl_addr;
extern in_port_t default_data_port; // control port - 1, host order

// Login state.
extern int logged_in;
extern int userid;
extern int groupid; // the user's primary gid once switched
extern char home[KV_PATH_MAX];
extern char currentdir[KV_PATH_MAX];

// Transfer state read by the out-of-band handler and the logout routine.
// What this session moved (files and bytes), and the free space of the file
// system last measured, in 1,024,000-byte "MB": the transfer code counts,
// the cookies, STAT and the last-online record read.
extern int dl_this_call;
extern uint64_t dlbytes_this_call;
extern int ul_this_call;
extern uint64_t ulbytes_this_call;
extern float free_space;
extern int connection_adduser; // the session added a user (last-online record)

// What the data connection is doing now (transflag): the session end, the
// commands that arrive during a transfer and the signal handlers ask.
enum transfer_kind { xfer_idle = 0, xfer_download = 1, xfer_upload = 2, xfer_listing = 3 };

// The one transfer a session runs at a time. Each transfer (and listing)
// starts from xfer_begin(), so no transfer can see the figures of the one
// before it; only the restart point, which REST sets before the command and
// the grammar clears after it, carries into the transfer.
struct transfer_state {
    int transflag;         // a transfer_kind
    int64_t byte_count;    // bytes moved by this transfer
    int64_t file_size;     // size announced for it, -1 unknown
    int64_t restart_point; // REST offset, 0 none
    uint64_t filecrc;      // running CRC register of an upload; 0 = no CRC
    int calc_crc;          // this upload computes a CRC
    // The file an upload writes, to tell whether it is still the one under
    // its name (another session may have deleted or moved it); 0 when none.
    uint64_t file_dev;
    uint64_t file_ino;
    // A STOR created its file, but the data connection is not up yet: the
    // file goes again if the session ends meanwhile.
    int created_unconnected;
    // A resume or append writes into a file that was complete and paid for:
    // the size it had then, since only the bytes it grows by are new. -1
    // for a new or truncated file.
    int64_t prior_size = -1;
    // TYPE A download resumed by REST: the file character before the
    // restart position as the encoder saw it, '\r' when the CR of a CR LF
    // pair was sent already, so the LF that follows goes out alone.
    char ascii_last;
    // A download's price, held from its credit test on (taken from the
    // credits of credit section held_section) until the download is
    // settled, when what was not sent goes back.
    int64_t held_kb;
    int held_section;
    // The transfer's settlement has begun: it runs once, whatever ends the
    // session meanwhile.
    int settled;
    // The file a STOR writes and its directory, and the file a RETR sends.
    char storepath[KV_PATH_MAX];
    char dirpath[KV_PATH_MAX];
    char receivepath[KV_PATH_MAX];
    double seconds;   // how long the data moved, whole seconds
    int added_dupe;   // this upload added a dupefile record
    int dl_free;      // this download costs no credits
    int16_t dl_ratio; // the user's ratio of the download's stat section
    // ABOR was answered (426 and 226 sent) during this transfer: outer
    // frames unwind without a reply of their own.
    int aborted;
    // A notice for the client found before the data connection was opened:
    // a reply string (number and one text argument) sent as a continuation
    // line under the code of whatever reply comes next, so that it never
    // stands as a final reply of its own nor breaks a multi-line reply. 0:
    // none.
    int notice;
    std::string notice_arg;
};
extern transfer_state xfer;
// Zeroes the transfer state, keeping the restart point.
void xfer_begin();

// Per command line (see the command reader).
extern int commandret;
extern int yyerrorcalled;

// Built-in locations; overridable at build time so tests never touch them.
#ifndef KV_DEFAULT_CONFIG
#define KV_DEFAULT_CONFIG "/etc/korvex.conf"
#endif
#ifndef KV_DEFAULT_ROOT
#define KV_DEFAULT_ROOT "/korvex"
#endif
#define KV_DEFAULT_DATAPATH KV_DEFAULT_ROOT "/ftp-data"
