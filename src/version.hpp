// The program's version text, shown by the command line, stated by the tool
// server and carried by the host's messages.
#pragma once

#include <string_view>

namespace zarv {

inline constexpr std::string_view VERSION = "0.8.6";

}  // namespace zarv
