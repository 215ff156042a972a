#include "system/posix_bundle.hpp"

#include "text.hpp"

#include <stdexcept>

namespace zarv::system::posix_bundle {

namespace {

std::string to_text(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path from_text(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A POSIX path taken apart: its root ("/", or "//" exactly as POSIX keeps
// it) and its names, with empty names and "." dropped.
struct PosixPath {
    std::string root;
    std::vector<std::string> parts;
};

PosixPath split(const std::string& path) {
    PosixPath result;
    std::size_t slashes = path.find_first_not_of('/');
    if (slashes == std::string::npos) slashes = path.size();
    if (slashes == 2) result.root = "//";
    else if (slashes > 0) result.root = "/";
    for (const std::string& part : text::split(path, "/")) {
        if (!part.empty() && part != ".") result.parts.push_back(part);
    }
    return result;
}

// The ancestor at `index` (0: the folder that holds the file), then `name`.
// Throws std::out_of_range when the path has no such ancestor.
std::filesystem::path ancestor_join(const std::filesystem::path& program, std::size_t index,
                                    const std::string& name) {
    PosixPath path = split(to_text(program));
    if (index >= path.parts.size()) {
        throw std::out_of_range(text::quoted(to_text(program)) + " has no folder " +
                                std::to_string(index + 1) + " levels up");
    }
    std::string out = path.root;
    for (std::size_t i = 0; i + 1 + index < path.parts.size(); ++i) {
        if (i > 0) out += '/';
        out += path.parts[i];
    }
    if (!name.empty()) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += name;
    } else if (out.empty()) {
        out = ".";
    }
    return from_text(out);
}

}  // namespace

std::filesystem::path bin_dir(const std::filesystem::path& program) {
    // The program's own folder; the root is its own folder.
    PosixPath path = split(to_text(program));
    if (path.parts.empty()) return from_text((path.root.empty() ? "" : path.root) + "bin");
    return ancestor_join(program, 0, "bin");
}

std::filesystem::path bundled_app(const std::filesystem::path& program) {
    return ancestor_join(program, 3, "");
}

std::vector<std::string> bundled_app_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> argv{"open", "-n", "-a", to_text(bundled_app(program)), "--args"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace zarv::system::posix_bundle
