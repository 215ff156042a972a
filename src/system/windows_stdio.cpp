// The Windows half of the UTF-8 standard streams: the C runtime's
// descriptors 0, 1 and 2 as the switch of stdio.hpp sees them.  A console
// carries the text of its code page, so the switch sets the console's input
// or output code page to UTF-8; any descriptor is put in binary mode, so the
// program's UTF-8 bytes pass unchanged (no line-end translation).  Reading
// stray bytes as U+FFFD is the readers' own step (text::to_valid_utf8).
#include "stdio.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace zarv::stdio::detail {

namespace {

class WindowsStream final : public Stream {
public:
    explicit WindowsStream(int fd) : fd_(fd) {}

    std::string encoding() const override {
        if (switched_) return "utf-8";
        HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
        DWORD mode = 0;
        if (h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
            UINT cp = fd_ == 0 ? ::GetConsoleCP() : ::GetConsoleOutputCP();
            return cp == CP_UTF8 ? std::string("utf-8") : "cp" + std::to_string(cp);
        }
        return {};  // a pipe or file: the descriptor's mode is not known until it is set
    }

    void reconfigure(std::string_view encoding, std::optional<Errors>) override {
        if (!is_utf8_name(encoding)) throw SwitchRefused("Only UTF-8 is supported here");
        HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
        DWORD mode = 0;
        if (h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
            BOOL ok = fd_ == 0 ? ::SetConsoleCP(CP_UTF8) : ::SetConsoleOutputCP(CP_UTF8);
            if (!ok) throw SwitchRefused("The console refused UTF-8");
        }
        if (::_setmode(fd_, _O_BINARY) < 0) throw SwitchRefused("The descriptor refused binary mode");
        switched_ = true;
    }

private:
    int fd_;
    bool switched_ = false;
};

}  // namespace

std::array<std::unique_ptr<Stream>, 3> standard_streams() {
    std::array<std::unique_ptr<Stream>, 3> streams;
    for (int fd = 0; fd < 3; ++fd) {
        if (::_get_osfhandle(fd) != -1) streams[static_cast<std::size_t>(fd)] = std::make_unique<WindowsStream>(fd);
    }
    return streams;
}

}  // namespace zarv::stdio::detail
