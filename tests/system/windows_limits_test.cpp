#include "system/windows_limits.hpp"

#include <gtest/gtest.h>

namespace zarv::system::windows_limits {
namespace {

TEST(WindowsLimitsCommandChars, CountsTheTextAsTheEndOfAQuotedArgument) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 0},
        {"say \"hi\"", 10},       // each double quote gains a backslash
        {"C:\\Tool\\", 9},        // 8 characters, the final backslash doubled
        {"a\\b", 3},              // a backslash before a letter stays single
        {"a\\\\\"b", 8},          // two backslashes before a quote: 2n + 2
        {"\U0001F600", 2},        // outside the Basic Multilingual Plane
        {"\t \t", 3},             // tabs and blanks count one
        {"\\\\\\", 6},            // a run at the end doubles
        {"\\\\x\\", 5},           // only the run at the end doubles
        {"x\\\"y\"", 8},          // 1 + (2*1 + 2) + 1 + 2
        {"\"", 2},
        {"\xC3\xA7\xC5\x9F\xC4\x9F \xE2\x9C\x93", 5},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(command_chars(text), count) << text;
}

TEST(WindowsLimitsCommandLine, LengthIsQuotedProgramBlankArgumentsAndNul) {
    EXPECT_EQ(command_line_length("C:\\zarv\\zlx.exe", "a b"), 22);  // 15-character program
    EXPECT_EQ(command_line_length("C:\\z.exe", ""), 12);
    // The program goes between the quotes unescaped; units count UTF-16.
    EXPECT_EQ(command_line_length("C:\\a\"\\", "\U0001F600"), 1 + 6 + 2 + 2 + 1);
}

TEST(WindowsLimitsCommandLine, RefusesALineOverTheLimit) {
    const std::string program = "C:\\Program Files\\zarv\\resources\\launcher.exe";
    const std::int64_t fixed = command_line_length(program, "");
    const std::string fits(static_cast<std::size_t>(COMMAND_LINE_LIMIT - fixed), 'x');
    ASSERT_EQ(command_line_length(program, fits), 32767);
    EXPECT_EQ(command_line_error(program, fits), std::nullopt);
    EXPECT_NO_THROW(check_command(program, fits));

    const std::string over = fits + "x";
    const std::string message =
        "The command that starts this agent is 32,768 characters long; Windows allows at most 32,767. "
        "Shorten the card or the note, or move the project to a folder with a shorter path.";
    EXPECT_EQ(command_line_error(program, over), message);
    try {
        check_command(program, over);
        FAIL() << "no refusal";
    } catch (const CommandTooLong& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
    }

    // A character outside the Basic Multilingual Plane takes two units.
    const std::string wide = fits.substr(1) + "\U0001F600";
    EXPECT_TRUE(command_line_error(program, wide).has_value());
}

TEST(WindowsLimitsCommandLine, WritesLengthsWithThousandsSeparators) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {40123, "40,123"}, {100000, "100,000"}, {1234567, "1,234,567"}, {32768, "32,768"}};
    for (const auto& [length, shown] : cases) {
        const std::string args(static_cast<std::size_t>(length - 4 - 1), 'a');
        auto error = command_line_error("p", args);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->substr(0, error->find(" characters")),
                  std::string("The command that starts this agent is ") + shown);
    }
}

}  // namespace
}  // namespace zarv::system::windows_limits
