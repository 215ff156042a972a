// The agent programs' own status reports (the private OSC 7501 sequence) read
// out of a session's raw output, the answer to their probe, and the test that
// tells terminal reports in client input apart from typing.
//
// Pure: bytes in, records out; no threads, no clock, no input or output.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv::program_status {

// The only states accepted, compared exactly.
inline constexpr std::array<std::string_view, 4> STATES = {"idle", "working", "blocked", "done"};
// The states that end an agent's turn.
inline constexpr std::array<std::string_view, 2> TURN_ENDED = {"done", "idle"};
// The terminal's answer to a probe: ESC ] 7501 ; ? ESC backslash.
inline constexpr std::string_view PROBE_ANSWER = "\x1b]7501;?\x1b\\";
// The longest unfinished sequence kept from one chunk to the next.
inline constexpr std::size_t CARRY_MAX = 4096;

// True when `state` is one of STATES / TURN_ENDED.
bool is_state(std::string_view state);
bool is_turn_ended(std::string_view state);

struct Status {
    std::string state;                // one of STATES
    std::optional<std::string> kind;  // the optional kind field

    bool operator==(const Status&) const = default;
};

// What one chunk held.
struct Feed {
    std::vector<Status> states;  // in stream order
    bool probe = false;          // at least one probe completed in the chunk

    bool operator==(const Feed&) const = default;
};

// Reads one session's output stream; a sequence split across chunks is held
// until complete.  Fed from one thread only; not locked.
class StatusReader {
public:
    StatusReader() = default;

    Feed feed(std::string_view data);

private:
    std::string carry_;
};

// True exactly when the whole input is one or more terminal or mouse
// reports back to back (input with which the user typed no text).
bool is_terminal_report(std::string_view data);

namespace detail {

// The introducer: ESC ] 7501 ;
inline constexpr std::string_view START = "\x1b]7501;";

// The bytes to carry after a chunk `buf` whose last complete sequence ended
// at `end` (0 when there was none).
std::string tail(std::string_view buf, std::size_t end);

// The status that a sequence body names, or none.
std::optional<Status> parse(std::string_view body);

}  // namespace detail

}  // namespace zarv::program_status
