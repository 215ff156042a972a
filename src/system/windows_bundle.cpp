#include "system/windows_bundle.hpp"

#include "system/windows_hooks.hpp"
#include "text.hpp"

#include <stdexcept>

namespace zarv::system::windows_bundle {

namespace {

using windows_hooks::detail::WindowsPath;

// A Windows path travels in a path value as its text: on Windows the value
// reads it natively, elsewhere it is a name that holds backslashes.
std::string to_text(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path from_text(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The install folder: the ancestor at index 2 (index 0 being the folder that
// holds the host program), then `name`, in the Windows form.
std::filesystem::path in_install(const std::filesystem::path& program, const std::string& name) {
    constexpr std::size_t index = 2;
    WindowsPath path = windows_hooks::detail::split_windows_path(to_text(program));
    if (index >= path.parts.size()) {
        throw std::out_of_range(text::quoted(to_text(program)) + " has no folder " +
                                std::to_string(index + 1) + " levels up");
    }
    path.parts.resize(path.parts.size() - 1 - index);
    path.parts.push_back(name);
    return from_text(path.text());
}

}  // namespace

std::filesystem::path bin_dir(const std::filesystem::path& program) { return in_install(program, "bin"); }

std::filesystem::path bundled_app(const std::filesystem::path& program) {
    return in_install(program, "zarv.exe");
}

std::vector<std::string> bundled_app_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> argv{to_text(bundled_app(program))};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace zarv::system::windows_bundle
