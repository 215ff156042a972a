// The launcher's argument list of a Windows session: this program's own
// path, "launch", the job name, "--" and the agent's words unchanged.
#include "terminal/conpty/launcher_argv.hpp"

#include "adapters/agent_assets.hpp"

#include <gtest/gtest.h>

namespace zarv::conpty_session {
namespace {

TEST(LauncherArgv, IsTheProgramsLaunchEntryWithTheJobAndTheAgentsWordsUnchanged) {
    const std::u8string own = agent_assets::own_program().u8string();
    const std::string program(own.begin(), own.end());
    EXPECT_EQ(launcher_argv("J", {"claude", "--resume", "x"}),
              (std::vector<std::string>{program, "launch", "J", "--", "claude", "--resume", "x"}));
    // A further "--", blanks and empty words pass as they are.
    EXPECT_EQ(launcher_argv("Local\\zarv-1-00ff-7", {"a b", "--", ""}),
              (std::vector<std::string>{program, "launch", "Local\\zarv-1-00ff-7", "--", "a b", "--", ""}));
    EXPECT_EQ(launcher_argv("J", {}), (std::vector<std::string>{program, "launch", "J", "--"}));
}

}  // namespace
}  // namespace zarv::conpty_session
