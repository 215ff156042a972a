// File text: the text rule, the JSON-size measure and the file read.
#include "review/review.hpp"

#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zarv::review {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    // Takes ownership of `fd` at once; a negative value is kept but never closed.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that exactly one object closes the descriptor; a copy would close it a
    // second time.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Appends the members of `from` to `into`, in their order.
void extend(Json& into, const Json& from) {
    // Assigning by key overwrites any member of `into` with the same key, so in file_text the
    // "path" member set earlier keeps its value unless `from` also carries one.
    for (const auto& [key, value] : from.items()) into[key] = value;
}

}  // namespace

// Counts newline bytes, plus one for a last line that has no newline at its end: "a\nb" gives 1 +
// 1 = 2, "a\n" gives 1, and an empty view gives 0.
std::size_t line_count(std::string_view data) {
    std::size_t lines = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
    if (!data.empty() && data.back() != '\n') ++lines;
    return lines;
}

// The checks run in a fixed order: binary, then the byte and line limits, then the escaped size.
// `size` is reported as passed in, so it can differ from data.size() when the caller read only
// part of the file.
Json text_reply(std::string_view data, std::int64_t size) {
    Json reply = Json::object();
    // Only the first BINARY_PROBE bytes are searched, so a NUL that comes later does not mark the
    // data as binary.
    if (data.substr(0, BINARY_PROBE).find('\0') != std::string_view::npos) {
        reply["kind"] = "binary";
        reply["size"] = size;
        return reply;
    }
    std::size_t lines = line_count(data);
    // read_text reads at most TEXT_BYTES + 1 bytes, so a longer file arrives here with exactly
    // that many bytes and is reported too_large without being read in full.
    if (data.size() > TEXT_BYTES || lines > TEXT_LINES) {
        reply["kind"] = "too_large";
        reply["size"] = size;
        return reply;
    }
    std::string text = text::to_valid_utf8(data);
    // Small in bytes can still be large once escaped: control characters
    // and replaced bytes take six characters each.
    if (detail::json_text_size(text) > REPLY_CAP) {
        reply["kind"] = "too_large";
        reply["size"] = size;
        return reply;
    }
    reply["kind"] = "text";
    reply["text"] = std::move(text);
    reply["size"] = size;
    // The line count comes from the raw bytes, before any UTF-8 replacement.
    reply["lines"] = lines;
    return reply;
}

// A path that fails `checked` or is not listed raises ReviewError(NOT_A_FILE). Otherwise the reply
// carries "path" and one of: "missing", the file's text reply, or, for a link, "target" plus the
// text read through it, "link_folder" or "link_outside".
Json file_text(const fs::path& root, std::string_view path) {
    std::string rel = detail::checked(path, NOT_A_FILE);
    if (rel.empty() || !detail::is_listed_file(root, rel)) throw ReviewError(NOT_A_FILE);
    // The root with its links resolved, so the link's target is judged against the root's real
    // location.
    fs::path real_root = paths::resolve(root).path;
    fs::path full = root / fs::path(rel);

    // The entry itself is examined, so a symlink is reported as Kind::link and not as the file it
    // points to.
    std::optional<system::FileInfo> info = detail::lstat_inside(root, rel);
    Json reply = Json::object();
    if (!info) {
        reply["kind"] = "missing";
        reply["path"] = rel;
        return reply;
    }
    reply["path"] = rel;
    if (info->kind != system::FileInfo::Kind::link) {
        extend(reply, detail::read_text(full));
        return reply;
    }

    std::string target_text;
    {
        std::error_code ec;
        // The stored target text is reported even when it points outside the root; a failed link
        // read throws with the link's path as the message.
        fs::path stored = system::read_link(full, ec);
        if (ec) throw std::system_error(ec, full.string());
        target_text = text::to_valid_utf8(stored.string());
    }
    reply["target"] = target_text;
    // The value is used below as a path relative to real_root; having none means the target is
    // outside.
    std::optional<std::string> target = detail::inside(real_root, full);
    if (!target) {
        reply["kind"] = "link_outside";
        return reply;
    }
    std::error_code ec;
    // The error code is not checked: a failed check counts as "not a folder" and falls through to
    // the listed-file test.
    if (fs::is_directory(full, ec)) {
        // Nothing is read through a link to a folder.
        reply["kind"] = "link_folder";
        reply["folder"] = *target;
        return reply;
    }
    // A link whose target is inside the root is read only when that target is itself a listed
    // file; any other target is reported like one outside.
    if (detail::is_listed_file(root, *target)) {
        extend(reply, detail::read_text(real_root / fs::path(*target)));
        return reply;
    }
    reply["kind"] = "link_outside";
    return reply;
}

namespace detail {

std::size_t json_text_size(std::string_view text) {
    std::size_t size = 2;  // the quotes
    for (char32_t cp : text::decode(text)) {
        // The slash counts as one printable character, and U+007F falls into the six-character
        // case.
        if (cp == U'"' || cp == U'\\' || cp == U'\b' || cp == U'\t' || cp == U'\n' || cp == U'\f' || cp == U'\r')
            size += 2;
        else if (cp >= 0x20 && cp <= 0x7E)
            size += 1;
        else if (cp <= 0xFFFF)
            size += 6;
        else
            size += 12;
    }
    return size;
}

// Assumes ", " between items and ": " after each key. For example, [1, "a"] gives 2 + 2 + 1 + 3 =
// 8, the length of `[1, "a"]`.
std::size_t json_size(const Json& value) {
    if (value.is_string()) return json_text_size(value.get_ref<const std::string&>());
    if (value.is_array()) {
        if (value.empty()) return 2;
        std::size_t size = 2 + 2 * (value.size() - 1);
        for (const auto& item : value) size += json_size(item);
        return size;
    }
    if (value.is_object()) {
        if (value.empty()) return 2;
        std::size_t size = 2 + 2 * (value.size() - 1);
        for (const auto& [key, item] : value.items()) size += json_text_size(key) + 2 + json_size(item);
        return size;
    }
    // Numbers, booleans and null are measured by dumping them.
    return json_text::dump(value).size();
}

std::optional<std::string> read_descriptor(int fd, std::size_t max_bytes) {
    // Owned from the first line, so the descriptor is closed on every exit, including the throws
    // for fstat and read.
    Descriptor owned(fd);
    std::optional<system::FileInfo> st = system::file_info(fd);
    if (!st) throw std::system_error(errno, std::generic_category(), "fstat");
    if (st->kind != system::FileInfo::Kind::regular) return std::nullopt;
    std::string data(max_bytes, '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked, so the loop continues until max_bytes are read or
    // end of file; EINTR is retried.
    while (got < max_bytes) {
        ssize_t n = ::read(fd, data.data() + got, max_bytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Shrinks the buffer to the bytes actually read; a 10-byte file gives a 10-byte string
    // whatever max_bytes is.
    data.resize(got);
    return data;
}

Json read_text(const fs::path& resolved) {
    // A missing file gives {"kind": "missing"}; any existing entry that is not regular raises
    // NOT_A_FILE.
    std::optional<system::FileInfo> st = system::file_info(resolved, true);
    if (!st) {
        Json missing = Json::object();
        missing["kind"] = "missing";
        return missing;
    }
    if (st->kind != system::FileInfo::Kind::regular) throw ReviewError(NOT_A_FILE);
    // The file is opened without following a final link and without
    // blocking, and checked again on the open descriptor: a file swapped for
    // a link or a named pipe since the look above is refused, never read.
    int fd;
    try {
        fd = system::open_regular(resolved);
    } catch (const std::system_error& e) {
        // An open that refuses to follow a final link fails with ELOOP, which is turned into
        // NOT_A_FILE; every other error is rethrown unchanged.
        if (e.code().value() == ELOOP) throw ReviewError(NOT_A_FILE);
        throw;
    }
    // One byte past the limit lets text_reply tell a file of exactly TEXT_BYTES from a longer one.
    std::optional<std::string> data = read_descriptor(fd, TEXT_BYTES + 1);
    if (!data) throw ReviewError(NOT_A_FILE);
    // The reported size comes from the earlier stat, not from the number of bytes read.
    return text_reply(*data, static_cast<std::int64_t>(st->size));
}

}  // namespace detail

}  // namespace zarv::review
