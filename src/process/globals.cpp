/*
 * Defines the session globals declared in process/globals.h with their start values, zero for any
 * not set. Also defines xfer_begin, which resets the transfer state before each transfer or
 * listing.
 */
#include "process/globals.h"

const char *version = "korvex 1.0.0 (build 2026-12) Linux";

char remotehost[64];
char remoteip[17];
char authuser[256] = "*";
int authenticated;
char hostname[64];
char datapath[KV_PATH_MAX] = KV_DEFAULT_DATAPATH;
char pwd_path[KV_PATH_MAX] = "/etc/passwd";
char grp_path[KV_PATH_MAX] = "/etc/group";
char rootpath[KV_PATH_MAX] = KV_DEFAULT_ROOT;
int zonecorr;
int timeout = 900, defaulttimeout = 900, maxtimeout = 7200;
int port_bouncer;
int get_ident = 1;
int logging;
int loglogins;
int log_incoming_xfers, log_outbound_xfers;
int resolve_dns = 1;
int debug;
int euro;
int type = TYPE_I, stru = STRU_F, mode = MODE_S;
int SECTION, CSECTION;
int data = -1;
int mmap_amount = 4;
int min_freespace;
char use_dir_size;
char switches[30];
char maxstars = 2;
char file_dl_count = 1;
char botscript_path[KV_PATH_MAX] = "/bin/botscript";
cscript_rec *cscript_head;
port_range pasv_ports[MAX_PORT_RANGES];
port_range active_ports[MAX_PORT_RANGES];
int pasv_port_index, active_port_index;
int total_sim_downloads = -1, total_sim_uploads = -1;
int enable_ipv6, rfc2428response;
int ftps;
int disable_logintime_update;
time_t logintime;

struct sockaddr_storage his_addr;
struct sockaddr_storage ctrl_addr;
in_port_t default_data_port;

int logged_in;
int userid;
int groupid;
char home[KV_PATH_MAX];
char currentdir[KV_PATH_MAX];

int dl_this_call;
uint64_t dlbytes_this_call;
int ul_this_call;
uint64_t ulbytes_this_call;
float free_space;
int connection_adduser;
transfer_state xfer;

// Value-initializing xfer zeroes every field except prior_size, which its initializer sets to -1,
// and empties notice_arg. Only the restart point is put back, so after REST 1000 the next transfer
// still sees restart_point 1000.
void xfer_begin() {
    int64_t rest = xfer.restart_point;
    xfer = transfer_state{};
    xfer.restart_point = rest;
}

int commandret;
int yyerrorcalled;
