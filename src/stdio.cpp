#include "stdio.hpp"

#include "text.hpp"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace zarv::stdio {

namespace detail {

bool is_utf8_name(std::string_view encoding) {
    std::string name = text::lower(encoding);
    return name == "utf-8" || name == "utf8";
}

void switch_to_utf8(Stream* input, Stream* output, Stream* error) {
    // Input learns to read stray bytes as U+FFFD in the same step; output and
    // error keep their own error handling.
    const std::array<std::pair<Stream*, std::optional<Errors>>, 3> steps{{
        {input, Errors::Replace},
        {output, std::nullopt},
        {error, std::nullopt},
    }};
    for (const auto& [stream, errors] : steps) {
        if (stream == nullptr) continue;
        if (is_utf8_name(stream->encoding())) continue;
        try {
            stream->reconfigure("utf-8", errors);
        } catch (const SwitchRefused&) {
            // The stream keeps its current setting.
        }
    }
}

#ifndef _WIN32
namespace {

// A standard descriptor on a POSIX system: the C and C++ runtimes pass the
// program's bytes through unchanged, so it carries UTF-8 text as it is.
class PosixStream final : public Stream {
public:
    std::string encoding() const override { return "utf-8"; }
    void reconfigure(std::string_view, std::optional<Errors>) override {}
};

}  // namespace

std::array<std::unique_ptr<Stream>, 3> standard_streams() {
    std::array<std::unique_ptr<Stream>, 3> streams;
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) streams[fd] = std::make_unique<PosixStream>();
    }
    return streams;
}
#endif
// On Windows the Windows layer defines standard_streams for the C runtime's
// descriptors and the console.

}  // namespace detail

void use_utf8() {
    auto streams = detail::standard_streams();
    detail::switch_to_utf8(streams[0].get(), streams[1].get(), streams[2].get());
}

}  // namespace zarv::stdio
