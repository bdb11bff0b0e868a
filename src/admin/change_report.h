// What an account command tells about a change it is about to store. The
// reply lines and sysop.log lines that say a change was made must not go out
// when its file could not be written, so they wait for the outcome; lines
// that explain a refusal go out either way. Everything goes out in the order
// it was added, once the outcome is known.
#pragma once
#include <functional>
#include <utility>
#include <vector>

class change_report {
public:
    // Told whatever the outcome (a refusal, a warning).
    void say(std::function<void()> step) { steps_.emplace_back(false, std::move(step)); }
    // Told only when the change was stored.
    void claim(std::function<void()> step) { steps_.emplace_back(true, std::move(step)); }
    // A claim: one sysop.log line (level 2).
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Tells what the outcome allows, then forgets everything.
    void finish(bool stored);

private:
    std::vector<std::pair<bool, std::function<void()>>> steps_;
};
