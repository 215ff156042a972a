/*
 * Checks that POSIX puts no length cap on card, note or conflict-path text, and that command_chars
 * counts code points, not bytes or escape characters.
 */
#include "system/posix_limits.hpp"

#include <gtest/gtest.h>

namespace zarv::system::posix_limits {
namespace {

TEST(PosixLimits, HasNoCaps) {
    EXPECT_FALSE(CARD_CHARS.has_value());
    EXPECT_FALSE(NOTE_CHARS.has_value());
    EXPECT_FALSE(CONFLICT_PATHS_CHARS.has_value());
}

TEST(PosixLimits, CountsCodePoints) {
    // Quotes and backslashes each count once, as written, and each multibyte UTF-8 sequence counts
    // as one code point.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 0},
        {"say \"hi\"", 8},
        {"C:\\Tool\\", 8},
        {"a\\b", 3},
        {"a\\\\\"b", 5},
        {"\U0001F600", 1},
        {"\xC3\xA7\xC5\x9F\xC4\x9F \xE2\x9C\x93", 5},
        {"a\xFF" "b", 3},  // a stray byte counts as its replacement
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(command_chars(text), count) << text;
}

}  // namespace
}  // namespace zarv::system::posix_limits
