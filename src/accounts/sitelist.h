// The in-memory line list that the passwd and group libraries share: every
// line of the file in order (also lines that do not parse, so a rewrite
// never loses what someone else put into the file), a cursor, the open mode
// and the link(2) lock. `Name` is the entry's name field.
#pragma once
#include "accounts/sitefile.h"
#include "process/signals.h"

#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// Text that would break the line structure of the file.
inline bool site_field_ok(const std::string &s) {
    return s.find_first_of(":\n\r", 0) == std::string::npos && s.find('\0') == std::string::npos;
}

template <class Entry, std::string Entry::*Name> class site_list {
public:
    using line_reader = bool (*)(FILE *, std::string &);
    using line_parser = bool (*)(std::string_view, Entry &);
    using line_writer = std::string (*)(const std::string &); // a whole line, newline included

    bool is_open() const { return open_count_ > 0; }
    int mode() const { return mode_; }
    bool held() const { return locked_ && lock_pid_ == getpid(); }

    // Frees the list and closes the file.
    void clear() {
        nodes_.clear();
        cursor_ = nodes_.end();
        changed_ = false;
        if (file_) fclose(file_);
        file_ = nullptr;
        open_count_ = 0;
    }

    int lock(const char *path) {
        if (held()) return 1;
        lock_pid_ = getpid();
        if (!link_lock(path)) return 0;
        locked_ = true;
        return 1;
    }

    // Closes without writing, then removes our lock.
    int unlock(const char *path) {
        if (is_open()) {
            mode_ = 0;
            if (!close(path, nullptr, nullptr)) return 0;
        }
        if (!locked_) return 0;
        locked_ = false;
        if (lock_pid_ != getpid()) return 0;
        return link_unlock(path);
    }

    // Reads the whole file as root.
    int open(const char *path, int mode, line_reader read_line, line_parser parse) {
        clear();
        {
            root_section root;
            file_ = fopen(path, mode == 2 ? "r+e" : "re");
        }
        if (!file_) return 0;
        std::string line;
        while (read_line(file_, line)) {
            node n;
            n.line = line;
            n.has_line = true;
            n.parsed = parse(line, n.entry);
            nodes_.push_back(std::move(n));
        }
        if (ferror(file_)) {
            clear();
            return 0;
        }
        cursor_ = nodes_.end();
        open_count_++;
        mode_ = mode;
        return 1;
    }

    // Writes the list back when it was opened read-write and changed:
    // changed nodes through format, unchanged ones as read; each line
    // through write.
    int close(const char *path, std::string (*format)(const Entry &), line_writer write) {
        if (!is_open()) {
            errno = EINVAL;
            return 0;
        }
        if (locked_ && lock_pid_ != getpid()) {
            open_count_ = 0;
            locked_ = false;
            errno = EACCES;
            return 0;
        }
        if (mode_ != 2 || !changed_ || !format) {
            clear();
            return 1;
        }
        // Changes are written only under our own lock.
        if (!locked_) {
            clear();
            errno = EACCES;
            return 0;
        }
        std::string text;
        for (const node &n : nodes_) {
            std::string line = n.changed || !n.has_line ? format(n.entry) : n.line + "\n";
            text += write ? write(line) : line;
        }
        bool ok = rewrite_with_backup(path, file_, text) != 0;
        clear();
        return ok ? 1 : 0;
    }

    // The first parsed entry that pred accepts; it becomes the cursor.
    template <class Pred> Entry *locate(Pred pred) {
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->parsed && pred(it->entry)) {
                cursor_ = it;
                return &it->entry;
            }
        }
        errno = ENOENT;
        return nullptr;
    }

    int update(const Entry &e) {
        if (!is_open() || mode_ != 2) {
            errno = EINVAL;
            return 0;
        }
        changed_ = true;
        if (Entry *old = locate([&](const Entry &x) { return x.*Name == e.*Name; })) {
            *old = e;
            cursor_->changed = true;
            return 1;
        }
        node n;
        n.parsed = true;
        n.changed = true;
        n.entry = e;
        nodes_.push_back(std::move(n));
        return 1;
    }

    // Replaces the entry named `old` in place (its line keeps its position).
    int rename(const char *old, const Entry &e) {
        if (!is_open() || mode_ != 2 || !old) {
            errno = EINVAL;
            return 0;
        }
        if (e.*Name != old && locate([&](const Entry &x) { return x.*Name == e.*Name; })) {
            errno = EEXIST;
            return 0;
        }
        if (!locate([&](const Entry &x) { return x.*Name == old; })) return 0;
        cursor_->entry = e;
        cursor_->changed = true;
        changed_ = true;
        return 1;
    }

    int remove(const char *name) {
        if (!is_open() || mode_ != 2 || !name) {
            errno = EINVAL;
            return 0;
        }
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->parsed && it->entry.*Name == name) {
                if (cursor_ == it) cursor_ = nodes_.end();
                nodes_.erase(it);
                changed_ = true;
                return 1;
            }
        }
        errno = ENOENT;
        return 0;
    }

    int rewind() {
        if (!is_open()) {
            errno = EINVAL;
            return 0;
        }
        cursor_ = nodes_.end();
        return 1;
    }

    const Entry *next() {
        auto it = cursor_ == nodes_.end() ? nodes_.begin() : std::next(cursor_);
        while (it != nodes_.end() && !it->parsed) ++it;
        cursor_ = it;
        return it == nodes_.end() ? nullptr : &it->entry;
    }

    std::vector<const Entry *> entries() const {
        std::vector<const Entry *> out;
        for (const node &n : nodes_)
            if (n.parsed) out.push_back(&n.entry);
        return out;
    }

private:
    struct node {
        std::string line; // as read, without newline (empty for added nodes)
        bool has_line = false;
        bool parsed = false;
        bool changed = false;
        Entry entry;
    };
    std::list<node> nodes_;
    typename std::list<node>::iterator cursor_ = nodes_.end();
    bool changed_ = false;
    int open_count_ = 0;
    int mode_ = 0;
    FILE *file_ = nullptr;
    bool locked_ = false;
    pid_t lock_pid_ = 0;
};
