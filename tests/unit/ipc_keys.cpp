/*
 * Hands out per-process System V keys and keeps, beside the test binary, one registry file per pid
 * listing them, so a later run can remove what a killed run left.
 */
#include "ipc_keys.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Keys this process handed out, consumed by remove_own_unit_ipc.
std::vector<key_t> own_keys;

std::string registry_dir() {
    char exe[4096];
    // readlink does not NUL-terminate, so n is used as the length; if it fails a relative fallback
    // name is used.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "./unit_tests";
    // With no slash in the path, rfind gives npos and npos + 1 wraps to 0, leaving just
    // "unit-ipc".
    return path.substr(0, path.rfind('/') + 1) + "unit-ipc";
}

std::string registry_file(pid_t pid) { return registry_dir() + "/" + std::to_string(pid); }

// kill with signal 0 only probes that the pid exists; a reused pid running a different executable
// counts as gone.
bool same_binary_runs(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    char mine[4096], theirs[4096];
    ssize_t a = readlink("/proc/self/exe", mine, sizeof mine);
    ssize_t b = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), theirs, sizeof theirs);
    return a > 0 && a == b && std::string(mine, static_cast<size_t>(a)) == std::string(theirs, static_cast<size_t>(b));
}

} // namespace

key_t unit_ipc_key() {
    static unsigned n;
    // The pid is masked to 22 bits and shifted by 4, and n's low three bits are shifted by 1, so
    // bit 0 stays clear for key + 1 and eight keys come before repeating; pid 1000 with n = 0
    // gives 0x60003E80, then 0x60003E82.
    key_t key = static_cast<key_t>(0x60000000u | ((static_cast<unsigned>(getpid()) & 0x3FFFFFu) << 4) | ((n++ & 7u) << 1));
    mkdir(registry_dir().c_str(), 0755);
    // The key is recorded before it is returned, so it is written down before anything exists
    // under it.
    std::ofstream(registry_file(getpid()), std::ios::app) << key << "\n";
    own_keys.push_back(key);
    return key;
}

void remove_unit_ipc(key_t key) {
    for (key_t k : {key, key + 1}) {
        // Size 0 and flags 0 only look up an existing segment.
        int id = shmget(k, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    int s = semget(key, 0, 0);
    if (s >= 0) semctl(s, 0, IPC_RMID);
}

void remove_own_unit_ipc() {
    for (key_t k : own_keys) remove_unit_ipc(k);
    if (!own_keys.empty()) unlink(registry_file(getpid()).c_str());
    own_keys.clear();
}

void remove_stale_unit_ipc() {
    std::string dir = registry_dir();
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        // Entries such as "." and ".." parse to 0 and are skipped, as are this process and live
        // runs of the same binary.
        pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0 || pid == getpid() || same_binary_runs(pid)) continue;
        std::string file = dir + "/" + e->d_name;
        std::ifstream in(file);
        for (long key; in >> key;) remove_unit_ipc(static_cast<key_t>(key));
        unlink(file.c_str());
    }
    closedir(d);
}
