// Codex's rollout files: one per session, three folder levels (year, month,
// day) below `sessions` beside the settings file.  The first line names the
// session's working folder and id; nothing else is read, and only files
// changed since the time asked about are opened at all.

#include "adapters/codex.hpp"

#include "json_text.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::codex {

namespace fs = std::filesystem;

namespace {

// The folders directly inside each of `folders` (links to folders count).
std::vector<fs::path> subfolders(const std::vector<fs::path>& folders) {
    std::vector<fs::path> out;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec)) out.push_back(it->path());
        }
    }
    return out;
}

bool is_rollout_name(const std::string& name) {
    constexpr std::string_view prefix = "rollout-";
    constexpr std::string_view suffix = ".jsonl";
    return name.size() >= prefix.size() + suffix.size() && text::starts_with(name, prefix) &&
           text::ends_with(name, suffix);
}

// Every rollout file exactly three folder levels below `sessions`.
std::vector<fs::path> rollout_files(const fs::path& sessions) {
    std::vector<fs::path> days = subfolders(subfolders(subfolders({sessions})));
    std::vector<fs::path> files;
    for (const fs::path& day : days) {
        std::error_code ec;
        for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec))
            if (is_rollout_name(it->path().filename().string())) files.push_back(it->path());
    }
    // The listing order of a folder is arbitrary; a fixed one keeps files of
    // equal times in a stable order from tick to tick.
    std::sort(files.begin(), files.end());
    return files;
}

// The first line of a file (up to its first LF, CR LF or CR, without it);
// nothing when the file cannot be opened or read.
std::optional<std::string> first_line(const fs::path& path) {
    // Non-blocking, so a FIFO in Codex's folder cannot stall the host's tick.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string line;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        std::string_view piece(buf, static_cast<std::size_t>(n));
        std::size_t end = piece.find_first_of("\r\n");
        if (end != std::string_view::npos) {
            line.append(piece.substr(0, end));
            break;
        }
        line.append(piece);
    }
    ::close(fd);
    return line;
}

// The working folder and id that a rollout file's first line names; nothing
// when the file is unreadable or its first line is not the expected record.
struct Meta {
    std::optional<std::string> cwd;
    std::optional<std::string> id;
};
std::optional<Meta> read_meta(const fs::path& path) {
    std::optional<std::string> line = first_line(path);
    if (!line || !text::valid_utf8(*line)) return std::nullopt;
    // A byte-order mark is not JSON; the file is malformed like any other.
    if (text::starts_with(*line, "\xEF\xBB\xBF")) return std::nullopt;
    nlohmann::json record;
    try {
        record = json_text::read_plain(*line);
    } catch (const json_text::ReadError&) {
        return std::nullopt;
    }
    if (!record.is_object()) return std::nullopt;
    nlohmann::json payload = nlohmann::json::object();
    if (auto it = record.find("payload"); it != record.end()) payload = *it;
    if (!payload.is_object()) return std::nullopt;
    Meta meta;
    // Codex writes texts here; any other value names no folder and no id.
    if (auto it = payload.find("cwd"); it != payload.end() && it->is_string()) meta.cwd = it->get<std::string>();
    if (auto it = payload.find("id"); it != payload.end() && it->is_string()) meta.id = it->get<std::string>();
    return meta;
}

}  // namespace

namespace detail {

fs::path sessions_dir() { return config_path().parent_path() / "sessions"; }

std::vector<std::pair<fs::path, std::optional<std::string>>> sessions_under(const fs::path& root, double since) {
    std::vector<std::pair<fs::path, std::optional<std::string>>> found;
    for (const fs::path& file : base::newest_first(base::changed_since(rollout_files(sessions_dir()), since))) {
        std::optional<Meta> meta = read_meta(file);
        if (!meta || !meta->cwd || meta->cwd->empty()) continue;
        if (!base::is_under(fs::path(*meta->cwd), root)) continue;
        std::optional<std::string> id;
        if (meta->id && !meta->id->empty()) id = meta->id;
        found.emplace_back(file, std::move(id));
    }
    return found;
}

}  // namespace detail

std::optional<std::string> CodexAdapter::conversation_of(const fs::path& cwd, double since) const {
    try {
        auto found = detail::sessions_under(cwd, since);
        if (found.empty()) return std::nullopt;
        return found.front().second;
    } catch (...) {
        // The host asks again on its next tick.
        return std::nullopt;
    }
}

std::int64_t CodexAdapter::forget_under(const fs::path& root, double since) const {
    std::int64_t count = 0;
    for (const auto& [file, id] : detail::sessions_under(root, since)) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), file.string());
        ++count;
    }
    return count;
}

}  // namespace zarv::adapters::codex
