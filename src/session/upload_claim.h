// Which files running uploads hold, and the one rule every session follows
// for them: testing that no live session uploads a file and acting on it
// (claiming it for an upload, removing it, moving it) are one step under the
// site lock. The claim is what other sessions see: the own slot shows the
// file from before the file is touched until the upload is settled.
//
// The slot keeps 255 characters of the path. The whole path of a longer one
// is kept beside the table, in "<datapath>/uploads/<pid>", for as long as the
// claim lasts, so that busy tests compare whole paths; a slot whose cut path
// has no such record holds no upload. Only a claim makes a path busy: once it
// is given up, the status that still names the upload until the session's
// next command holds nothing.
#pragma once
#include <string>
#include <sys/stat.h>

// Whether a live session is uploading into path.
bool upload_running_at(const char *path);

// Claims path for this session's upload, unless a live session uploads it
// already; released when the object goes.
class upload_claim {
public:
    explicit upload_claim(const char *path);
    ~upload_claim();
    upload_claim(const upload_claim&) = delete;
    upload_claim& operator=(const upload_claim&) = delete;
    bool held() const { return held_; }
    // Without the claim: the site lock stayed busy (nothing was tested), or
    // the side record of a long path could not be written.
    bool busy() const { return busy_; }
    // Without the claim: the user of the session that holds the file.
    const std::string& uploader() const { return uploader_; }

private:
    bool held_ = false;
    bool busy_ = false;
    std::string uploader_;
    char saved_[256] = {};
};

// At the session end (which runs no destructors): the side record goes.
void upload_claim_session_end();

// unlink(path) unless path is a regular file a live session uploads (EBUSY)
// or the site lock stays busy (EAGAIN).
// st receives what was there when it went; the file's paid record goes
// with its last name. 0, or -1 with errno.
int unlink_unless_uploading(const char *path, struct stat *st);
// rename_noreplace(from, to) unless it would take a running upload away:
// the file `busy_path` names (none when null), or with `dir` an upload
// anywhere below `from`. 0, or -1 with errno (EBUSY, EAGAIN for a busy site
// lock, or what rename gave, EXDEV and EEXIST among them).
int rename_unless_uploading(const char *from, const char *to, const char *busy_path, bool dir);
