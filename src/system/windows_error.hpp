// The operating-system error of the Windows layer.  It carries either a
// Windows error code (category windows_category()) or a C runtime error
// number (std::generic_category()), a message of its own and, where one
// belongs to it, a file name.  The message is held apart from the file name
// because callers show the message on its own.  Built only for Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zarv::system::windows {

// Windows error codes; message() is the system's text for the code.
const std::error_category& windows_category();

class OSError : public std::system_error {
public:
    OSError(std::error_code code, std::string message, std::optional<std::filesystem::path> filename = std::nullopt);
    // The error of Windows error code `code`, with the system's text.
    static OSError from_windows(std::uint32_t code, std::optional<std::filesystem::path> filename = std::nullopt);
    // The error of C runtime error number `err`, with `message` (the C
    // runtime's text when empty).
    static OSError from_errno(int err, std::string message = {},
                              std::optional<std::filesystem::path> filename = std::nullopt);

    const char* what() const noexcept override { return what_.c_str(); }
    // The message alone, without the file name.
    const std::string& message() const { return message_; }
    const std::optional<std::filesystem::path>& filename() const { return filename_; }
    // The Windows error code, when the error carries one.
    std::optional<std::uint32_t> winerror() const;

private:
    std::string message_;
    std::optional<std::filesystem::path> filename_;
    std::string what_;
};

// Windows' text for error code `code`, in UTF-8, without the closing line
// break; "Windows error <code>" when the system has none.
std::string windows_message(std::uint32_t code);

// UTF-8 to UTF-16 and back, undecodable input replaced.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace zarv::system::windows
