// Where the installed program keeps its commands and desktop app on macOS:
// zarv.app/Contents/Resources/host/zarv-host, with the commands in host/bin.
// Plain computations on the path's text: nothing is looked up on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::system::posix_bundle {

// The agent programs start the tool server through the zarv-mcp link, not as
// the host program followed by the word "mcp".
inline constexpr bool MCP_BY_WORD = false;
// The file name of the zarv command in the folder bin_dir gives.
inline constexpr std::string_view ZARV_COMMAND = "zarv";

// The folder that holds the zarv command: "bin" in the host program's folder.
std::filesystem::path bin_dir(const std::filesystem::path& program);

// The desktop app: the zarv.app folder three levels above the host program's
// folder.  Throws std::out_of_range when the path has too few folders.
std::filesystem::path bundled_app(const std::filesystem::path& program);

// The argv that opens the desktop app with `args`:
// open -n -a <app> --args <args...>.
std::vector<std::string> bundled_app_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace zarv::system::posix_bundle
