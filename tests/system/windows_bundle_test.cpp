/*
 * Tests how the Windows bundle's paths come from the host program's path. The install folder lies
 * two folders above the program, and bin and zarv.exe are placed in it. Separators always come out
 * as backslashes, even when the input used slashes.
 */
#include "system/windows_bundle.hpp"

#include <gtest/gtest.h>

namespace zarv::system::windows_bundle {
namespace {

TEST(WindowsBundle, FindsTheInstallFolderTwoLevelsAboveTheHostProgramsFolder) {
    struct Case {
        std::string program;
        std::string bin;
        std::string app;
    };
    const Case cases[] = {
        {"C:\\Program Files\\zarv\\resources\\host\\zarv-host.exe", "C:\\Program Files\\zarv\\bin",
         "C:\\Program Files\\zarv\\zarv.exe"},
        {"C:/Users/A B/AppData/Local/zarv/resources/host/zarv-host.exe", "C:\\Users\\A B\\AppData\\Local\\zarv\\bin",
         "C:\\Users\\A B\\AppData\\Local\\zarv\\zarv.exe"},
        {"C:\\resources\\host\\zarv-host.exe", "C:\\bin", "C:\\zarv.exe"},
        {"\\\\srv\\apps\\zarv\\resources\\host\\zarv-host.exe", "\\\\srv\\apps\\zarv\\bin",
         "\\\\srv\\apps\\zarv\\zarv.exe"},
        {"resources\\host\\zarv-host.exe", "bin", "zarv.exe"},
    };
    // Worked example: for C:\resources\host\zarv-host.exe, dropping host and resources leaves C:\,
    // which gives C:\bin and C:\zarv.exe. A relative path has no anchor and gives a bare bin.
    for (const Case& c : cases) {
        EXPECT_EQ(bin_dir(c.program).string(), c.bin) << c.program;
        EXPECT_EQ(bundled_app(c.program).string(), c.app) << c.program;
        EXPECT_EQ(bundled_app_command(c.program, {"D:\\my project", "--config"}),
                  (std::vector<std::string>{c.app, "D:\\my project", "--config"}));
    }
    EXPECT_EQ(bundled_app_command("I:\\resources\\host\\zarv-host.exe", {}),
              std::vector<std::string>{"I:\\zarv.exe"});
}

// With fewer than two folders above the program there is no install folder, so both lookups throw
// std::out_of_range.
TEST(WindowsBundle, TooFewFoldersIsAnError) {
    for (const char* program : {"C:\\host\\zarv-host.exe", "C:\\zarv-host.exe", "host\\zarv-host.exe", "C:\\"}) {
        EXPECT_THROW(bin_dir(program), std::out_of_range) << program;
        EXPECT_THROW(bundled_app(program), std::out_of_range) << program;
    }
}

}  // namespace
}  // namespace zarv::system::windows_bundle
