// The two stream filters between the Windows pseudo console and a session's
// output: text reads become UTF-8 bytes without split characters, and the
// pseudo console's own start question is answered once and removed.
//
// Plain code with no system calls, so it builds and is tested everywhere.
// Each filter belongs to one session's reader thread; neither is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarv::conpty_session {

// The answer written to the start question: ESC [ ? 1 ; 2 c.
inline constexpr std::string_view DA1_ANSWER = "\x1b[?1;2c";
// The start question is looked for only at output offsets below this.
inline constexpr std::uint64_t START_SCAN_LIMIT = 1024;

// Turns the pseudo console's text reads (UTF-16 code units) into UTF-8
// bytes, holding a first surrogate half that ends a read until the next.
class Utf8Output {
public:
    Utf8Output() = default;

    std::string feed(std::u16string_view text);
    // What is held: empty, or EF BF BD for a lone first half.
    std::string flush();

private:
    std::u16string held_;
};

// Finds the pseudo console's start question (ESC [ c or ESC [ 0 c) among the
// output's leading control sequences, cuts it out and asks for DA1_ANSWER.
class StartQuestion {
public:
    StartQuestion() = default;

    // The output to deliver and the answer to write (DA1_ANSWER or none).
    // Takes the read by value so that, once the search is over, it passes
    // through without a copy.
    std::pair<std::string, std::optional<std::string>> feed(std::string data);
    // The carried unfinished sequence; ends the search.
    std::string flush();

    bool active = true;

private:
    std::string carry_;
    std::uint64_t seen_ = 0;
};

namespace detail {

// The carry window: an unfinished sequence is carried only when shorter.
inline constexpr std::size_t CARRY_WINDOW = 64;

// UTF-8 of UTF-16 text; every unpaired surrogate becomes U+FFFD.
std::string utf8(std::u16string_view text);

}  // namespace detail

}  // namespace zarv::conpty_session
