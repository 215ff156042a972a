// Lets code that relies on a POSIX-only mechanism with no Windows counterpart
// yet build on Windows and refuse at the point of use: such code brings in the
// facility only when WINDOWS is false, and each function that needs it calls
// not_on_windows first when WINDOWS is true.
#pragma once

#include <stdexcept>
#include <string_view>

namespace zarv::stopgap {

// True exactly in a Windows build.
#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif

// A POSIX mechanism zarv has no Windows replacement for yet.
class NotOnWindowsYet : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Always throws NotOnWindowsYet: "<what> is not supported on Windows yet.".
// It tests nothing itself; callers call it only when WINDOWS is true.
[[noreturn]] void not_on_windows(std::string_view what);

}  // namespace zarv::stopgap
