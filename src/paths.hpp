// Where a path really leads: its symbolic links followed as the file system
// has them now.  The resolution is lenient, so a path to something that does
// not exist yet (a file about to be written, a dangling link) still resolves.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace zarv::paths {

// The most links one resolution reads, as the system's own resolution has
// it; a path that needs more counts as a loop of links.
inline constexpr std::size_t MAX_LINKS = 40;

// How far the links of a path could be followed.
struct Resolution {
    // Absolute.  When a loop of links stopped the resolution (or the
    // MAX_LINKS + 1st link read), the part before the looping link resolved,
    // then that link and the rest as written, with "." and ".." folded by
    // their names.
    std::filesystem::path path;
    bool looped = false;

    bool operator==(const Resolution&) const = default;
};

// `path` made absolute against the current folder (the root when that cannot
// be read) with every symbolic link on the way followed, its last part
// included.  Parts that do not exist stay as written, so a dangling link is
// followed to its target text; "." parts go, and ".." goes up from what the
// parts before it resolved to.  Each link is read once per call, and a call
// reads at most MAX_LINKS of them: a real loop, or a chain of more links,
// stops the resolution.
Resolution resolve(const std::filesystem::path& path);

// The resolved path; nothing when links loop.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

namespace detail {
// Reads one path part: nothing when it is no link (or nothing is there),
// else the link's target as written, or an empty path when the link's text
// cannot be read.  The path library's reader serves until the operating
// system's layer registers one that knows its system's other links (Windows
// junctions).
using LinkReader = std::optional<std::filesystem::path> (*)(const std::filesystem::path& path);
void set_link_reader(LinkReader reader);
}  // namespace detail

}  // namespace zarv::paths
