// The caps on agents' text that reaches a command line, on Windows, where a
// process starts with one command line of at most 32,767 UTF-16 units.  Plain
// code that loads and answers on any system.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarv::system::windows_limits {

// The most a card's name and body may count together.
inline constexpr std::optional<std::int64_t> CARD_CHARS = 12000;
// The most a retry's or send-back's note, or QA's findings, may count.
inline constexpr std::optional<std::int64_t> NOTE_CHARS = 8000;
// The most a conflict note's list of paths may count.
inline constexpr std::optional<std::int64_t> CONFLICT_PATHS_CHARS = 2000;
// The command-line limit in UTF-16 units, the final NUL included.
inline constexpr std::int64_t COMMAND_LINE_LIMIT = 32767;
// The headroom the caps leave under the limit in the longest agent command.
inline constexpr std::int64_t MARGIN = 4000;

// An agent command line over the limit; nothing was started.
class CommandTooLong : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The length of `text` written as the inside of one quoted argument at the
// end of a command line (quotes escaped, backslashes before a quote or the
// end doubled), in UTF-16 units.
std::int64_t command_chars(std::string_view text);

// The length of the command line `"program" arguments`, the final NUL
// included.  `arguments` is the argument part, already quoted by the caller.
std::int64_t command_line_length(std::string_view program, std::string_view arguments);

// Why this command cannot start, in plain words; absent when it fits.
std::optional<std::string> command_line_error(std::string_view program, std::string_view arguments);

// Throws CommandTooLong with command_line_error's text when there is one.
void check_command(std::string_view program, std::string_view arguments);

namespace detail {
// The UTF-16 code units of `text`: two for a character outside the Basic
// Multilingual Plane, one for any other (after decoding with replacement).
std::int64_t units(std::string_view text);
}  // namespace detail

}  // namespace zarv::system::windows_limits
