/*
 * Checks how bin_dir, bundled_app and bundled_app_command derive paths from the host program's
 * path. bin_dir is the program's own folder plus bin. bundled_app climbs three folders above that
 * folder. Paths come back normalised, so doubled slashes and dot components drop out, and too few
 * folders raise std::out_of_range. bundled_app_command puts the app into an open invocation,
 * followed by the caller's arguments.
 */
#include "system/posix_bundle.hpp"

#include <gtest/gtest.h>

namespace zarv::system::posix_bundle {
namespace {

TEST(PosixBundle, FindsTheCommandsAndTheAppAroundTheHostProgram) {
    struct Case {
        std::string program;
        std::string bin;
        std::string app;
    };
    // The last case traces the climb: from the folder Contents/Resources/host, three steps up
    // leave nothing, so the app is the current folder, written as a dot.
    const Case cases[] = {
        {"/Applications/zarv.app/Contents/Resources/host/zarv-host",
         "/Applications/zarv.app/Contents/Resources/host/bin", "/Applications/zarv.app"},
        {"/Users/A B/it's/zarv.app/Contents/Resources/host/zarv-host",
         "/Users/A B/it's/zarv.app/Contents/Resources/host/bin", "/Users/A B/it's/zarv.app"},
        {"/x//zarv.app/./Contents/Resources/host/zarv-host", "/x/zarv.app/Contents/Resources/host/bin",
         "/x/zarv.app"},
        {"zarv.app/Contents/Resources/host/zarv-host", "zarv.app/Contents/Resources/host/bin", "zarv.app"},
        {"Contents/Resources/host/zarv-host", "Contents/Resources/host/bin", "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bin_dir(c.program).string(), c.bin) << c.program;
        EXPECT_EQ(bundled_app(c.program).string(), c.app) << c.program;
    }
}

TEST(PosixBundle, TooFewFoldersForTheAppIsAnError) {
    // None of these has three folders above the program's own folder, so both functions throw. For
    // host/zarv-host only host sits above the program.
    for (const char* program : {"/Resources/host/zarv-host", "host/zarv-host", "zarv-host", "/"}) {
        EXPECT_THROW(bundled_app(program), std::out_of_range) << program;
        EXPECT_THROW(bundled_app_command(program, {}), std::out_of_range) << program;
    }
    // The commands' folder needs only the program's own folder.
    EXPECT_EQ(bin_dir("zarv-host").string(), "bin");
    EXPECT_EQ(bin_dir("/zarv-host").string(), "/bin");
}

TEST(PosixBundle, OpensTheAppThroughOpenWithItsArguments) {
    const std::string program = "/Apps/zarv.app/Contents/Resources/host/zarv-host";
    EXPECT_EQ(bundled_app_command(program, {}),
              (std::vector<std::string>{"open", "-n", "-a", "/Apps/zarv.app", "--args"}));
    // Arguments follow --args unchanged and unquoted, including one with a blank and an empty one,
    // because each stays its own argv element.
    EXPECT_EQ(bundled_app_command(program, {"/work/my project", "--config", ""}),
              (std::vector<std::string>{"open", "-n", "-a", "/Apps/zarv.app", "--args", "/work/my project",
                                        "--config", ""}));
}

}  // namespace
}  // namespace zarv::system::posix_bundle
