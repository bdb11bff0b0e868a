// Tests share one process when unit_tests runs as a whole: every test starts
// from a session that nobody has logged in to, whatever the test before it
// left behind.
#include "ipc_keys.h"
#include "process/globals.h"
#include "process/signals.h"
#include "process/util.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// A test that sets no datapath of its own logs nowhere: the built-in one
// may be a real site's, whose error.log is no place for a test's lines.
std::string no_site() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "./unit_tests";
    return path.substr(0, path.rfind('/') + 1) + "no-site-here";
}

class session_reset : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override { remove_stale_unit_ipc(); }
    void OnTestEnd(const ::testing::TestInfo&) override { remove_own_unit_ipc(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { remove_own_unit_ipc(); }
    void OnTestStart(const ::testing::TestInfo&) override {
        static const std::string nowhere = no_site();
        kv_strncpy(datapath, nowhere.c_str(), sizeof datapath);
        if (geteuid() != getuid()) (void)!seteuid(getuid());
        userid = 0;
        logged_in = 0;
        delaying = 0;
        xfer.transflag = 0;
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new session_reset);
    return true;
}();

} // namespace
