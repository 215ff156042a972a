// Where the installed program keeps its commands and desktop app on Windows:
// <install>\resources\host\zarv-host.exe, <install>\bin\zarv.cmd and
// <install>\zarv.exe.  Plain computations on the path's text by the Windows
// rules, so a Windows path gives a Windows path on any system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::system::windows_bundle {

// The agent programs start the tool server as the host program followed by
// the word "mcp" (Windows has no zarv-mcp link).
inline constexpr bool MCP_BY_WORD = true;
// The file name of the zarv command in the folder bin_dir gives.
inline constexpr std::string_view ZARV_COMMAND = "zarv.cmd";

// The folder that holds the zarv command: <install>\bin, the install folder
// being two levels above the host program's folder.  Throws
// std::out_of_range when the path has too few folders.
std::filesystem::path bin_dir(const std::filesystem::path& program);

// The desktop app: <install>\zarv.exe.  Throws std::out_of_range like bin_dir.
std::filesystem::path bundled_app(const std::filesystem::path& program);

// The argv that opens the desktop app with `args`: the app, then `args`.
std::vector<std::string> bundled_app_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace zarv::system::windows_bundle
