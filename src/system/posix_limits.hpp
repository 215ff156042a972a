// The caps on agents' text that reaches a command line, on macOS (and Linux):
// these systems take the command lines they are given, so there are none.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarv::system::posix_limits {

// Each cap is a count of command_chars, or absent for no cap.
inline constexpr std::optional<std::int64_t> CARD_CHARS = std::nullopt;
inline constexpr std::optional<std::int64_t> NOTE_CHARS = std::nullopt;
inline constexpr std::optional<std::int64_t> CONFLICT_PATHS_CHARS = std::nullopt;

// The length of `text` as the command line holds it: its code points
// (invalid UTF-8 counted after decoding with replacement).
std::int64_t command_chars(std::string_view text);

}  // namespace zarv::system::posix_limits
