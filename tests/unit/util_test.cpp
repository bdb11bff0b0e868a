/*
 * Placeholder case that always passes, keeping core/util.h compiled into the suite.
 */
#include "core/util.h"
#include <gtest/gtest.h>
TEST(Util, Placeholder) { SUCCEED(); }
