// Makes the process's three standard streams carry UTF-8 text.  Entry points
// that talk through pipes (the command line, the tool server, the command
// guard) call use_utf8 before anything else.
//
// On POSIX systems the standard streams pass the program's bytes through
// unchanged, so they carry UTF-8 already and nothing changes.  On Windows a
// descriptor in the C runtime's text mode or a console in the locale's code
// page would not; the Windows layer adapts those streams to detail::Stream
// and the same switch applies.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarv::stdio {

// Switches standard input, output and error to UTF-8, in that order; input
// also reads bytes that are not valid UTF-8 as U+FFFD from then on.  A stream
// already in UTF-8 is left entirely alone; a stream that is absent or refuses
// the switch is passed over.  Reports nothing; calling it again changes
// nothing.
void use_utf8();

namespace detail {

// How a stream treats input that is not valid UTF-8.
enum class Errors { Strict, Replace };

// A stream's refusal of the switch, which use_utf8 passes over: the stream
// has no way to change its encoding, cannot change it now (it has been read
// from), or refuses the name.  Any other failure reaches the caller.
class SwitchRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One standard stream as the switch sees it.
class Stream {
public:
    virtual ~Stream() = default;
    // The stream's encoding name; empty when it has none.
    virtual std::string encoding() const = 0;
    // Switches the encoding and, when `errors` is given, the error handling
    // in the same step.  Throws SwitchRefused when the stream refuses.
    virtual void reconfigure(std::string_view encoding, std::optional<Errors> errors) = 0;
};

// The switch itself over input, output and error; a null stream is absent.
void switch_to_utf8(Stream* input, Stream* output, Stream* error);

// Whether an encoding name counts as UTF-8 already: "utf-8" or "utf8" in any
// case, nothing else.
bool is_utf8_name(std::string_view encoding);

// The process's own standard streams, input, output and error; an entry is
// null when the process has no such stream (its descriptor is not open).
std::array<std::unique_ptr<Stream>, 3> standard_streams();

}  // namespace detail

}  // namespace zarv::stdio
