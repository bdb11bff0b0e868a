// The rebuild list of the directory log (see dirlog_rebuild.h).
#include "db/dirlog_rebuild.h"

#include "db/dirlog.h"
#include "db/dirlog_cache.h"
#include "process/append.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The destructor hands every node back through free_dirlog.
dirlog_list::~dirlog_list() { free_dirlog(*this); }

// Copies field by field, the name as its whole fixed-size field, so a name that fills the field
// without a terminator comes over unchanged.
void dup_log(dirlog_rec *to, const dirlog_rec *from) {
    to->status = from->status;
    to->time = from->time;
    to->uid = from->uid;
    to->gid = from->gid;
    to->files = from->files;
    to->bytes = from->bytes;
    memcpy(to->dirname, from->dirname, sizeof to->dirname);
}

// Inserts a copy ahead of the first node whose time is not earlier, keeping the list in ascending
// time order; with times 5,7,7 a new 7 lands between 5 and the first 7. On a failed allocation it
// returns 1 and the list is untouched.
int storelog(const dirlog_rec& record, dirlog_list& list) {
    auto *node = new (std::nothrow) dirlog_node;
    if (!node) return 1;
    node->rec.reset(new (std::nothrow) dirlog_rec(record));
    if (!node->rec) {
        delete node;
        return 1;
    }
    dirlog_node *at = list.head;
    while (at && at->rec->time < record.time) at = at->next;
    // No node is as late as the record, so it becomes the tail, and also the head when the list
    // was empty.
    if (!at) {
        node->prev = list.tail;
        if (list.tail) list.tail->next = node;
        else list.head = node;
        list.tail = node;
        return 0;
    }
    node->next = at;
    node->prev = at->prev;
    if (at->prev) at->prev->next = node;
    else list.head = node;
    at->prev = node;
    return 0;
}

// The first node of the same name takes the record's fields but keeps its place, even when the new
// time differs; an unknown name is inserted in time order.
int update_log(const dirlog_rec& record, dirlog_list& list) {
    for (dirlog_node *n = list.head; n; n = n->next) {
        if (strncmp(n->rec->dirname, record.dirname, sizeof record.dirname) == 0) {
            dup_log(n->rec.get(), &record);
            return 0;
        }
    }
    return storelog(record, list);
}

// A missing file reads as an empty log. A trailing partial record just ends the loop without an
// error, and nodes stored before a failure stay in the list.
int read_dirlog(dirlog_list& list) {
    std::string name = dirlog_path();
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : 1;
    unique_file f(fdopen(fd, "rb"));
    if (!f) {
        close(fd);
        return 1;
    }
    dirlog_rec rec;
    while (fread(&rec, sizeof rec, 1, f.get()) == 1) {
        // The file may be edited by hand: a name that fills its field is
        // no directory's (dirlog_keeps), and is passed over.
        if (!dirlog_keeps(rec)) continue;
        if (storelog(rec, list)) return 1;
    }
    return ferror(f.get()) ? 1 : 0;
}

// Adds to *files and *bytes without zeroing them, so the caller starts them at zero. Symbolic
// links are not followed and count nothing, and .message files are skipped at every depth.
void get_dir_size(const char *path, int *files, uint64_t *bytes) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (dirent *e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, ".message")) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            get_dir_size((std::string(path) + "/" + e->d_name).c_str(), files, bytes);
        } else if (S_ISREG(st.st_mode)) {
            ++*files;
            *bytes += static_cast<uint64_t>(st.st_size);
        }
    }
    closedir(dir);
}

// The list goes to a side file that is renamed over the dirlog, so the file is either the old one
// or the whole new one. It takes the old file's mode masked by 07755, so 0664 becomes 0644.
int write_dirlog(const dirlog_list& list) {
    std::string name = dirlog_path();
    struct stat st;
    // Without a dirlog there is nothing to replace: the rebuild refuses
    // rather than create one.
    if (stat(name.c_str(), &st) != 0) return 1;
    std::string temp = name + ".lock";
    int fd = open_kept_file(temp, O_RDWR | O_CREAT | O_TRUNC, 0600, "dirlog").release();
    if (fd < 0) return 1;
    FILE *f = fdopen(fd, "w+b");
    if (!f) {
        close(fd);
        unlink(temp.c_str());
        return 1;
    }
    bool ok = true;
    for (const dirlog_node *n = list.head; n && ok; n = n->next) ok = fwrite(n->rec.get(), sizeof(dirlog_rec), 1, f) == 1;
    // A buffered write can still fail at the close; then the old file stays.
    if (fclose(f) != 0) ok = false;
    if (!ok || chmod(temp.c_str(), st.st_mode & 07755) != 0 || rename(temp.c_str(), name.c_str()) != 0) {
        unlink(temp.c_str());
        return 1;
    }
    return 0;
}

// Head and tail end null, so a later call or the destructor frees nothing twice.
void free_dirlog(dirlog_list& list) {
    dirlog_node *n = list.head;
    while (n) {
        dirlog_node *next = n->next;
        delete n;
        n = next;
    }
    list.head = list.tail = nullptr;
}
