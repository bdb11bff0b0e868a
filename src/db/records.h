// Records of the site databases in the logs directory. Bots, statistics and
// cleaning tools of the site read and rewrite these files too, so every
// layout is fixed to the byte: native little-endian, no header, text fields
// NUL padded and read at most to their width. Times are unsigned 32-bit
// counts of seconds, good until 2106.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

// The status of a directory log record; a value above dirlog_deleted marks
// a damaged file.
enum dirlog_status : uint16_t { dirlog_new = 0, dirlog_nuked = 1, dirlog_unnuked = 2, dirlog_deleted = 3 };

struct __attribute__((packed)) dirlog_rec {
    uint16_t status;   // a dirlog_status
    uint8_t pad0[2];
    uint32_t time;     // site time
    uint16_t uid;
    uint16_t gid;
    uint16_t files;
    uint8_t pad1[2];
    uint64_t bytes;
    char dirname[255]; // the key: full session path, NUL terminated
    uint8_t pad2[1];
    uint8_t reserved[8];
};
static_assert(std::is_trivially_copyable_v<dirlog_rec>);
static_assert(sizeof(dirlog_rec) == 288);

// The one rule for a directory whose path does not fit a record's name
// (254 characters and the NUL): it is not logged. A cut name would be the
// key of no real directory (never found again by its path, so never
// marked deleted, and shared by every path it is the start of). Writers
// skip such a path, lookups find no record of it, and readers pass over a
// record whose name fills the whole field.
inline bool dirlog_keeps(std::string_view dirpath) {
    return !dirpath.empty() && dirpath.size() < sizeof(dirlog_rec::dirname);
}
inline bool dirlog_keeps(const dirlog_rec& r) { return memchr(r.dirname, 0, sizeof r.dirname) != nullptr; }
static_assert(offsetof(dirlog_rec, status) == 0);
static_assert(offsetof(dirlog_rec, pad0) == 2);
static_assert(offsetof(dirlog_rec, time) == 4);
static_assert(offsetof(dirlog_rec, uid) == 8);
static_assert(offsetof(dirlog_rec, gid) == 10);
static_assert(offsetof(dirlog_rec, files) == 12);
static_assert(offsetof(dirlog_rec, pad1) == 14);
static_assert(offsetof(dirlog_rec, bytes) == 16);
static_assert(offsetof(dirlog_rec, dirname) == 24);
static_assert(offsetof(dirlog_rec, pad2) == 279);
static_assert(offsetof(dirlog_rec, reserved) == 280);

struct __attribute__((packed)) nukelog_rec {
    uint16_t status; // 0 nuked, 1 unnuked
    uint8_t pad0[2];
    uint32_t time;   // site time
    char nuker[12];  // the name fields and the reason may fill their width without a NUL
    char unnuker[12];
    char nukee[12];
    uint16_t mult;
    uint8_t pad1[2];
    float bytes;     // MiB
    char reason[60];
    char dirname[255];
    uint8_t pad2[9];
};
static_assert(std::is_trivially_copyable_v<nukelog_rec>);
static_assert(sizeof(nukelog_rec) == 376);
static_assert(offsetof(nukelog_rec, status) == 0);
static_assert(offsetof(nukelog_rec, pad0) == 2);
static_assert(offsetof(nukelog_rec, time) == 4);
static_assert(offsetof(nukelog_rec, nuker) == 8);
static_assert(offsetof(nukelog_rec, unnuker) == 20);
static_assert(offsetof(nukelog_rec, nukee) == 32);
static_assert(offsetof(nukelog_rec, mult) == 44);
static_assert(offsetof(nukelog_rec, pad1) == 46);
static_assert(offsetof(nukelog_rec, bytes) == 48);
static_assert(offsetof(nukelog_rec, reason) == 52);
static_assert(offsetof(nukelog_rec, dirname) == 112);
static_assert(offsetof(nukelog_rec, pad2) == 367);

struct __attribute__((packed)) dupefile_rec {
    char name[256];     // last path component, at most 254 characters
    uint32_t time;      // site time; 0: a deleted entry
    char uploader[24];  // at most 23 characters
    uint8_t pad[4];
};
static_assert(std::is_trivially_copyable_v<dupefile_rec>);
static_assert(sizeof(dupefile_rec) == 288);
static_assert(offsetof(dupefile_rec, name) == 0);
static_assert(offsetof(dupefile_rec, time) == 256);
static_assert(offsetof(dupefile_rec, uploader) == 260);
static_assert(offsetof(dupefile_rec, pad) == 284);

struct __attribute__((packed)) oneliner_rec {
    char uname[24];
    char gname[24];
    char tagline[64];
    uint32_t timestamp; // plain time()
    char message[100];  // may fill the field without a NUL
};
static_assert(std::is_trivially_copyable_v<oneliner_rec>);
static_assert(sizeof(oneliner_rec) == 216);
static_assert(offsetof(oneliner_rec, uname) == 0);
static_assert(offsetof(oneliner_rec, gname) == 24);
static_assert(offsetof(oneliner_rec, tagline) == 48);
static_assert(offsetof(oneliner_rec, timestamp) == 112);
static_assert(offsetof(oneliner_rec, message) == 116);

struct __attribute__((packed)) laston_rec {
    char uname[24];
    char gname[24];
    char tagline[64];
    uint32_t logon;     // site time
    uint32_t logoff;    // site time
    uint32_t upload;    // bytes, low 32 bits
    uint32_t download;
    char stats[6];      // activity letters, no terminator
    uint8_t reserved[2];
};
static_assert(std::is_trivially_copyable_v<laston_rec>);
static_assert(sizeof(laston_rec) == 136);
static_assert(offsetof(laston_rec, uname) == 0);
static_assert(offsetof(laston_rec, gname) == 24);
static_assert(offsetof(laston_rec, tagline) == 48);
static_assert(offsetof(laston_rec, logon) == 112);
static_assert(offsetof(laston_rec, logoff) == 116);
static_assert(offsetof(laston_rec, upload) == 120);
static_assert(offsetof(laston_rec, download) == 124);
static_assert(offsetof(laston_rec, stats) == 128);
static_assert(offsetof(laston_rec, reserved) == 134);

// One encode/decode pair per record: the file bytes are the struct bytes.
template <class R> inline void record_encode(const R& r, char (&out)[sizeof(R)]) {
    static_assert(std::is_trivially_copyable_v<R>);
    std::memcpy(out, &r, sizeof r);
}
template <class R> inline R record_decode(const char *bytes) {
    static_assert(std::is_trivially_copyable_v<R>);
    R r;
    std::memcpy(&r, bytes, sizeof r);
    return r;
}

inline void encode(const dirlog_rec& r, char (&out)[sizeof(dirlog_rec)]) { record_encode(r, out); }
inline void encode(const nukelog_rec& r, char (&out)[sizeof(nukelog_rec)]) { record_encode(r, out); }
inline void encode(const dupefile_rec& r, char (&out)[sizeof(dupefile_rec)]) { record_encode(r, out); }
inline void encode(const oneliner_rec& r, char (&out)[sizeof(oneliner_rec)]) { record_encode(r, out); }
inline void encode(const laston_rec& r, char (&out)[sizeof(laston_rec)]) { record_encode(r, out); }
inline dirlog_rec decode_dirlog(const char *b) { return record_decode<dirlog_rec>(b); }
inline nukelog_rec decode_nukelog(const char *b) { return record_decode<nukelog_rec>(b); }
inline dupefile_rec decode_dupefile(const char *b) { return record_decode<dupefile_rec>(b); }
inline oneliner_rec decode_oneliner(const char *b) { return record_decode<oneliner_rec>(b); }
inline laston_rec decode_laston(const char *b) { return record_decode<laston_rec>(b); }
