/*
 * Checks that not_on_windows throws NotOnWindowsYet, which is also a std::runtime_error, with the
 * mechanism's name followed by " is not supported on Windows yet." It also checks that WINDOWS
 * follows the _WIN32 build.
 */
#include "system/stopgap.hpp"

#include <gtest/gtest.h>

namespace zarv::stopgap {
namespace {

TEST(Stopgap, RefusesWithTheNameOfTheMechanism) {
    for (const char* what : {"Process groups", "A PTY", "Signalling a process group"}) {
        try {
            not_on_windows(what);
            ADD_FAILURE() << what;
        } catch (const NotOnWindowsYet& e) {
            EXPECT_EQ(std::string(e.what()), std::string(what) + " is not supported on Windows yet.");
            EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
        }
    }
#ifdef _WIN32
    EXPECT_TRUE(WINDOWS);
#else
    EXPECT_FALSE(WINDOWS);
#endif
}

}  // namespace
}  // namespace zarv::stopgap
