/*
 * Measures how long agent text becomes on a Windows command line, in UTF-16 units, and turns an
 * over-long command into a message or a CommandTooLong exception. command_line_length counts the
 * quoted program, the separating space, the arguments and the final NUL; command_line_error
 * compares that with COMMAND_LINE_LIMIT, and check_command throws its text.
 */
#include "system/windows_limits.hpp"

#include "text.hpp"

namespace zarv::system::windows_limits {

namespace {

// 40123 -> "40,123"; 999 -> "999".
std::string with_thousands(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that starts a group of three counted from the right:
        // "1234567" has 7 digits, so commas go before i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

}  // namespace

namespace detail {

std::int64_t units(std::string_view text) {
    std::int64_t count = 0;
    // A character above U+FFFF is a surrogate pair in UTF-16, so it counts 2.
    for (char32_t cp : text::decode(text)) count += cp > 0xFFFF ? 2 : 1;
    return count;
}

}  // namespace detail

std::int64_t command_chars(std::string_view text) {
    // Written as the inside of a quoted argument at the end of the line: a
    // double quote gains a backslash and doubles the backslashes before it;
    // backslashes before the closing quote double too.
    std::int64_t count = 0;
    std::int64_t backslashes = 0;
    for (char32_t cp : text::decode(text)) {
        if (cp == U'\\') {
            ++backslashes;
            continue;
        }
        // Trace of a, backslash, quote: a counts 1; the backslash is held; the quote counts 2·1+2
        // = 4 (two backslashes, one escaping backslash, the quote), 5 in all.
        if (cp == U'"') {
            count += 2 * backslashes + 2;
        } else {
            count += backslashes + (cp > 0xFFFF ? 2 : 1);
        }
        backslashes = 0;
    }
    // Backslashes still held at the end stand before the closing quote and double: "x\" counts 1 +
    // 2 = 3.
    return count + 2 * backslashes;
}

std::int64_t command_line_length(std::string_view program, std::string_view arguments) {
    // Opening quote, program, closing quote and space, arguments, NUL: program "git" and arguments
    // "status" give 1+3+2+6+1 = 13.
    return 1 + detail::units(program) + 2 + detail::units(arguments) + 1;
}

std::optional<std::string> command_line_error(std::string_view program, std::string_view arguments) {
    std::int64_t length = command_line_length(program, arguments);
    if (length <= COMMAND_LINE_LIMIT) return std::nullopt;
    return "The command that starts this agent is " + with_thousands(length) +
           " characters long; Windows allows at most " + with_thousands(COMMAND_LINE_LIMIT) +
           ". Shorten the card or the note, or move the project to a folder with a shorter path.";
}

void check_command(std::string_view program, std::string_view arguments) {
    if (auto error = command_line_error(program, arguments)) throw CommandTooLong(*error);
}

}  // namespace zarv::system::windows_limits
