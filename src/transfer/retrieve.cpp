#include "transfer/retrieve.h"

#include "accounts/membership.h"
#include "accounts/owner.h"
#include "accounts/passwd.h"
#include "accounts/price.h"
#include "accounts/rights.h"
#include "accounts/userlock.h"
#include "accounts/userrec.h"
#include "accounts/usertext.h"
#include "db/online_shm.h"
#include "process/config.h"
#include "process/globals.h"
#include "process/log.h"
#include "process/popen.h"
#include "process/realpath.h"
#include "process/signals.h"
#include "process/strnames.h"
#include "process/sys/unique_fd.h"
#include "process/util.h"
#include "process/wildcard.h"
#include "session/access.h"
#include "session/online.h"
#include "session/own_account.h"
#include "transfer/dataconn.h"
#include "transfer/sendloops.h"
#include "transfer/xferlog.h"
#include "transfer/xferslot.h"
#include "wire/reply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int usemmap = 1;

// Files below this size are always free.
constexpr int64_t kFreeBelowBytes = 50;
// Only transfers of more than this many bytes are charged and counted.
constexpr int64_t kChargeAboveBytes = 1023;

int64_t credits_needed_kb(int64_t size, int64_t restart) {
    int64_t left = size - restart;
    return left > 0 ? left / 1024 : 0;
}

uint64_t download_cost_kb(uint64_t bytes, long mult) {
    if (mult < 0) mult = 0;
    unsigned __int128 kb = static_cast<unsigned __int128>(mult) * bytes / 1024;
    return kb > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(kb);
}

creditloss_rule find_creditloss(const char *path) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("creditloss", &cur)) {
        if (!acl_arg(e, 3)) break;
        if (!compare(acl_arg(e, 2), path, 1)) continue;
        // The first line whose glob matches decides, and only for the users
        // its rights admit.
        if (!has_access("creditloss", 1, 3, e)) break;
        const char *leech = acl_arg(e, 1);
        return {true, strtol(acl_arg(e, 0), nullptr, 10), !strcasecmp(leech, "no")};
    }
    return {false, 1, false};
}

static const char *base_name(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// The credit test, and the price of the whole download held from it on:
// parallel downloads of one account cannot spend the same credits twice.
// What was not sent goes back when the download is settled.
enum class price_hold { held, not_enough, busy, account_gone };
static price_hold hold_download_price(int section, int64_t needed, uint64_t price) {
    bool tested = false, enough = false;
    int64_t kb = static_cast<int64_t>(price > INT64_MAX ? INT64_MAX : price);
    owner_result r = update_owner(std::string(field(uf.name)), [&](user_rec& u) {
        tested = true;
        int64_t& credits = u.sections[section].credits;
        enough = needed <= credits;
        if (!enough || kb == 0) return false;
        credits = add_credits(credits, -kb);
        return true;
    }, false); // the settlement writes for good: a hold lost in a crash went with its download
    // A price that cannot be held is never a free download: the settlement
    // could fail the same way.
    if (r == owner_result::not_locked || r == owner_result::not_written) return price_hold::busy;
    if (r == owner_result::written) {
        xfer.held_kb = kb;
        xfer.held_section = section;
    }
    // An account that went since the session began pays nothing: its
    // download is refused, never made free. An anonymous account owes
    // nothing; its test is made on the record in memory.
    if (!tested && own_account_gone()) return price_hold::account_gone;
    if (!tested) enough = needed <= uf.sections[section].credits;
    return enough ? price_hold::held : price_hold::not_enough;
}

static int section_ratio(const char *path) {
    int r = uf.sections[get_section(path)].ratio;
    return r == -1 ? uf.sections[0].ratio : r;
}

// TYPE A downloads may be limited by size and name.
static bool ascii_allowed(const char *file, int64_t size) {
    acl_entry *cur = nullptr;
    acl_entry *e = getaclentry("ascii_downloads", &cur);
    const char *max = acl_arg(e, 0);
    if (!max) return true;
    if (!*max || !is_numeric(max)) return false;
    long long limit = strtoll(max, nullptr, 10);
    if (limit != 0 && size > limit) return false;
    for (int i = 1; i < 50 && acl_arg(e, i); ++i)
        if (match(file, acl_arg(e, i))) return true;
    return false;
}

static bool free_file(const char *file) {
    acl_entry *cur = nullptr;
    while (acl_entry *e = getaclentry("freefile", &cur)) {
        if (!acl_arg(e, 1)) break;
        if (match(file, acl_arg(e, 0))) return has_access("freefile", 1, 1, e);
    }
    return false;
}

// Positions the file at the REST offset. In TYPE A the offset counts what
// went over the wire: a LF is sent as CR LF unless the file holds the CR
// already, and an offset between the two means the CR was received.
bool restart_seek(int file) {
    if (type != TYPE_A) {
        // Past the end there is nothing to send: refused as in TYPE A, not
        // left to the transfer to wait for data that never comes.
        struct stat st;
        if (fstat(file, &st) != 0) return false;
        if (xfer.restart_point > st.st_size) {
            errno = ESPIPE;
            return false;
        }
        return lseek(file, static_cast<off_t>(xfer.restart_point), SEEK_SET) >= 0;
    }
    char buf[4096];
    int64_t count = 0;
    char prev = 0;
    while (count < xfer.restart_point) {
        ssize_t r = read(file, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = ESPIPE;
            return false;
        }
        ssize_t i = 0;
        bool inside_pair = false;
        for (; i < r && count < xfer.restart_point; ++i) {
            int width = buf[i] == '\n' && prev != '\r' ? 2 : 1;
            if (count + width > xfer.restart_point) {
                inside_pair = true;
                break;
            }
            count += width;
            prev = buf[i];
        }
        if (lseek(file, i - r, SEEK_CUR) < 0) return false;
        if (inside_pair) {
            prev = '\r';
            break;
        }
    }
    xfer.ascii_last = prev;
    return true;
}

static bool seek_restart(int file, const char *name) {
    if (restart_seek(file)) return true;
    send_pending_notice(550);
    perror_reply(550, name);
    return false;
}

// The checks before any byte moves; the open file, or an invalid one after
// the refusal reply.
static kv::unique_fd open_checked(const char *name, struct stat *st) {
    if (check_tagline()) {
        stringreply(550, str::tagline_needed, 0);
        return {};
    }
    if (!check_gpath(xfer.receivepath) || !check_home(xfer.receivepath)) {
        stringreply(553, str::path_permission_denied, 0, name);
        return {};
    }
    if (!rights_check("download", xfer.receivepath, 1)) {
        stringreply(553, str::download_denied, 0, name);
        return {};
    }
    if (!check_noretrieve(base_name(xfer.receivepath))) {
        stringreply(553, str::download_forbidden, 0, name);
        error_log("WARNING: %.23s tried to retrieve (%s)", uf.name, name);
        return {};
    }
    // O_NONBLOCK: a FIFO must not hang the session in open().
    errno = 0;
    kv::unique_fd file(::open(xfer.receivepath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.ok()) {
        if (!errno) errno = EIO;
        perror_reply(550, name);
        return {};
    }
    if (fstat(file.get(), st) != 0 || !S_ISREG(st->st_mode)) {
        stringreply(550, str::not_plain_file, 0, name);
        return {};
    }
    fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Every download of a file bumps its group id; the last two digits count up
// to 99 and stop there.
static void count_download(int file, const struct stat& st) {
    gid_t next = st.st_gid + 1;
    if (next % 100 == 0) return;
    root_section root;
    (void)fchown(file, static_cast<uid_t>(-1), next);
}

int retrieve(const char *name) {
    xfer_begin();
    slot_zero_bytes();
    kv_real_path(name, xfer.receivepath, 1);
    struct stat st;
    kv::unique_fd file = open_checked(name, &st);
    if (!file.ok()) return 1;
    const char *fname = base_name(xfer.receivepath);
    if (type == TYPE_A && !ascii_allowed(fname, st.st_size)) {
        stringreply(550, str::ascii_download_refused, 0);
        return 1;
    }
    xfer.dl_free = free_file(fname);
    if (load_userfile(std::string(field(uf.name)).c_str()) != 0) {
        if (own_account_gone()) end_session_account_gone("a download");
        // The download goes on with the record in memory; the client hears
        // of it with the next reply.
        xfer.notice = str::userfile_read_failed;
        xfer.notice_arg = std::string(field(uf.name));
    }
    xfer.dl_ratio = static_cast<int16_t>(section_ratio(xfer.receivepath));
    creditloss_rule loss = find_creditloss(xfer.receivepath);
    if (loss.applies) {
        if (xfer.dl_ratio == 0 && loss.leech_no) {
            send_pending_notice(553);
            stringreply(553, str::download_denied, 0, name);
            return 1;
        }
        if (loss.mult == 0) xfer.dl_free = 1;
    }
    if (xfer.restart_point && !seek_restart(file.get(), name)) return 1;
    if (!xfer.dl_free && st.st_size >= kFreeBelowBytes && xfer.dl_ratio != 0) {
        int c = get_credit_section(xfer.receivepath);
        // Where the file was positioned, not the REST figure: in TYPE A that
        // counts network characters, two for each LF, and would ask too little.
        int64_t from = xfer.restart_point ? static_cast<int64_t>(lseek(file.get(), 0, SEEK_CUR)) : 0;
        uint64_t price = download_cost_kb(static_cast<uint64_t>(st.st_size > from ? st.st_size - from : 0),
                                          loss.applies ? loss.mult : 1);
        price_hold hold = hold_download_price(c, credits_needed_kb(st.st_size, from), price);
        if (hold == price_hold::account_gone) end_session_account_gone("a download");
        if (hold == price_hold::busy) {
            send_pending_notice(450);
            stringreply(450, str::download_price_busy, 0);
            return 1;
        }
        if (hold == price_hold::not_enough) {
            send_pending_notice(550);
            stringreply(550, str::not_enough_credits, 0);
            return 1;
        }
    }
    int sock = dataconn(name, st.st_size, "w", 1);
    xfer.notice = 0;
    if (sock < 0) {
        substract_creds(); // nothing was sent: the held price goes back
        return 1;
    }
    struct timeval start;
    gettimeofday(&start, nullptr);
    slot_set_tstart(start);
    slot_set_txfer(start);
    int mmap_ok = !xfer.restart_point && st.st_mode == (S_IFREG | 0644);
    size_t bufsize = 2 * static_cast<size_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
    int rc = send_data(file.get(), sock, bufsize, st.st_size, mmap_ok);
    dataconn_close(sock);

    struct timeval end;
    gettimeofday(&end, nullptr);
    xfer.seconds = static_cast<double>(end.tv_sec - start.tv_sec);
    deltay = 1;
    deltax = elapsed_tenths(start, end);
    set_environ_speed(calc_time(PID));
    if (!xfer.restart_point && file_dl_count) count_download(file.get(), st);
    if (xfer.byte_count > 0) {
        if (log_outbound_xfers)
            xferlog_write(xfer.seconds, static_cast<uint64_t>(xfer.byte_count), xferlog_path(xfer.receivepath, '?').c_str(), 'o');
    }
    substract_creds();
    if (rc == 0) show_stats(0);
    slot_set_tstart(end);
    gettimeofday(&end, nullptr);
    slot_set_txfer(end);
    deltay = 0;
    data = pdata = -1;
    xfer.transflag = xfer_idle;
    return 0;
}

void substract_creds() {
    // Once per download: a settlement cut short by an end from inside it
    // leaves the held price charged (logged), never charges again.
    if (xfer.settled) {
        if (xfer.held_kb)
            error_log("Err: the settlement of the download of %s was cut short: %lldK held in %d stays charged",
                      xfer.receivepath, static_cast<long long>(xfer.held_kb), xfer.held_section);
        xfer.held_kb = 0;
        return;
    }
    // Only transfers of more than kChargeAboveBytes are charged and counted;
    // a held price goes back in any case.
    bool counted = xfer.byte_count > kChargeAboveBytes;
    if (!counted && xfer.held_kb == 0) return;
    xfer.settled = 1;
    settlement running;
    if (xfer.seconds < 1) xfer.seconds = 1;
    if (xfer.seconds > 100000) xfer.seconds = 100000;
    uint64_t bytes = counted ? static_cast<uint64_t>(xfer.byte_count) : 0;
    if (counted) {
        if (!xfer.restart_point && rights_check("dirlog", xfer.receivepath, 1)) ++dl_this_call;
        dlbytes_this_call += bytes;
    }

    // The account that made the download is charged: not another one given
    // its name since the login.
    std::string name = settling_account(std::string(field(uf.name)), pw.pw_uid,
                                        std::string("the download of ") + xfer.receivepath);
    bool gone = name.empty();
    if (gone) name = field(uf.name);
    bool nostats = rights_check("nostats", xfer.receivepath, 1);
    int stat_section = get_section(xfer.receivepath), credit_section = get_credit_section(xfer.receivepath);
    uint64_t kb = bytes / 1024, secs = static_cast<uint64_t>(xfer.seconds);
    creditloss_rule loss = find_creditloss(xfer.receivepath);
    uint64_t cost = !xfer.dl_free && xfer.dl_ratio != 0 ? download_cost_kb(bytes, loss.applies ? loss.mult : 1) : 0;
    int64_t held = xfer.held_kb;
    owner_result r = gone ? owner_result::skipped : update_owner(name, [&](user_rec& u) {
        if (!account_has_uid(name, pw.pw_uid)) return gone = true, false;
        if (counted && !nostats) {
            section_block& s = u.sections[stat_section];
            for (int c : {ALLDN, WKDN, DAYDN, MONTHDN}) {
                if (!xfer.restart_point) s.xfer[c].files = add_u32(s.xfer[c].files, 1);
                s.xfer[c].kbytes = add_u64(s.xfer[c].kbytes, kb);
                s.xfer[c].seconds = add_u64(s.xfer[c].seconds, secs);
            }
        }
        int64_t& back = u.sections[xfer.held_section].credits;
        back = add_credits(back, held);
        int64_t& credits = u.sections[credit_section].credits;
        credits = add_credits(credits, -static_cast<int64_t>(cost > INT64_MAX ? INT64_MAX : cost));
        return true;
    });
    xfer.held_kb = 0; // given back with the charge, or kept as the charge below
    // An account file gone since the price was held (renamed or purged).
    bool missing = gone || (r == owner_result::skipped && !isuser(name.c_str()));
    if (missing || r == owner_result::not_locked || r == owner_result::not_written)
        // Never lost in silence: what was owed, for the site to book by hand.
        // The held price was taken under the lock and stays taken: a
        // settlement that cannot be booked never makes a download free.
        error_log("Err: userfile of %s %s, download of %s not accounted: %d file(s), "
                  "%lluK, %llus in stat section %d%s; %lluK credits in credit section %d, %lldK held in %d "
                  "stays charged",
                  name.c_str(),
                  missing                           ? "is missing"
                  : r == owner_result::not_locked ? "could not be locked and loaded"
                                                  : "could not be written",
                  xfer.receivepath, counted && !xfer.restart_point ? 1 : 0, static_cast<unsigned long long>(kb),
                  static_cast<unsigned long long>(secs), stat_section, nostats ? " (nostats)" : "",
                  static_cast<unsigned long long>(cost), credit_section, static_cast<long long>(held),
                  xfer.held_section);
}
