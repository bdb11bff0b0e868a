// Tests share one process when unit_tests runs as a whole: every test starts
// from a session that nobody has logged in to, whatever the test before it
// left behind.
#include "process/globals.h"
#include "process/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class session_reset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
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
