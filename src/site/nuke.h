// Nuking and unnuking: the state of one nuke, the owners of its files
// (nukees) and the steps shared by SITE NUKE and SITE UNNUKE.
#pragma once
#include "process/globals.h"

#include <cstdint>
#include <string>
#include <vector>

struct user_rec;

// One owner of files in the nuked directory, in the order its first file was met.
struct nukee {
    std::string name;       // passwd name of the files' uid, else "UNKNOWN"
    uint64_t size = 0;      // all its files' bytes: what the nuke took
    // Its files that earned their price, with what each was paid for
    // (paid_size()): the penalty and the upload counters go by these, so a
    // file that earned nothing costs nothing beyond its nuke's count.
    uint64_t bytes = 0;
    uint32_t files = 0;
    uint32_t day_files = 0, week_files = 0, month_files = 0;
    uint64_t day_bytes = 0, week_bytes = 0, month_bytes = 0;
    int32_t ratio = 0;      // the ratio that prices the penalty
    bool charged = false;   // the account was changed
};

struct nuke_context {
    std::string path;          // the resolved directory
    std::vector<nukee> nukees;
    int32_t charged = 0;       // nukees whose accounts were changed
    int32_t files = 0;         // files met while measuring
    uint64_t charged_bytes = 0;
    int section = 0;           // stat section of the path
};

extern int nuke_flag;        // +1 nuke, -1 unnuke
extern int nuke_multiplier;  // of the last nuke, or of the last unnuke that found its marker
extern int connection_nuked; // this session nuked or unnuked a directory

// Largest multiplier any nuke accepts: it is stored in 16 bits.
#define NUKE_MULTIPLIER_LIMIT 65535
// Longest reason.
#define NUKE_REASON_MAX 128

int nuke(int code, char *text);
int unnuke(int code, char *text);
