// Claude Code's own files: the trust entries in its per-user state file and
// the transcript folders of its conversations.

#include "adapters/claude.hpp"

#include "adapters/files.hpp"
#include "json_text.hpp"
#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::adapters::claude {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using base::AdapterError;

namespace {

using files::home_dir;

// The whole file, or nothing when it does not exist; any other failure is
// the AdapterError that names `shown`.
std::optional<std::string> read_state(const fs::path& file, const fs::path& shown) {
    try {
        return files::read_bytes(file);
    } catch (const std::system_error& e) {
        throw AdapterError("Could not read " + shown.string() + ": " + e.code().message());
    }
}

// The state object of the file's text; AdapterErrors name `shown`.
Json parse_state(const std::optional<std::string>& raw, const fs::path& shown) {
    return files::parse_object<AdapterError>(raw, shown);
}

// Whether the file's content is still `raw`; a file that cannot be read now
// counts as changed, so the next round reports it.
bool unchanged(const fs::path& file, const std::optional<std::string>& raw) {
    try {
        return read_state(file, file) == raw;
    } catch (const AdapterError&) {
        return false;
    }
}

// The lines of a regular file, read as they are needed: a transcript may be
// long and only its first lines matter.  Ends quietly at a read error.
class Lines {
public:
    explicit Lines(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Lines() {
        if (fd_ >= 0) ::close(fd_);
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    // The next line without its "\n"; false at the end.
    bool next(std::string& line) {
        for (;;) {
            if (std::size_t end = buffer_.find('\n', start_); end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 1;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            if (fd_ < 0) break;
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                if (n < 0) buffer_.clear();  // a failed read gives nothing more
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        if (buffer_.empty()) return false;
        line = std::move(buffer_);
        buffer_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace

fs::path state_path() {
    if (const char* value = std::getenv(std::string(STATE_ENV).c_str()); value && *value) return fs::path(value);
    return home_dir() / ".claude.json";
}

fs::path projects_dir() {
    fs::path state = state_path();
    fs::path folder = state.has_parent_path() ? state.parent_path() : fs::path(".");
    return folder / ".claude" / "projects";
}

namespace detail {

void edit_state(const std::function<void(Json&)>& block, int attempts) {
    const fs::path shown = state_path();
    // A state file kept as a link (dotfile managers do this) is edited where
    // it points, so the link stays.
    fs::path file = shown;
    std::error_code ec;
    if (fs::is_symlink(shown, ec))
        if (std::optional<fs::path> target = paths::real_path(shown)) file = *target;

    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> raw = read_state(file, shown);
        Json data = parse_state(raw, shown);
        const nlohmann::json before(data);
        block(data);
        if (nlohmann::json(data) == before) return;

        fs::path temp = files::write_temporary(files::folder_of(file), ".claude-", json_text::file_text(data));
        try {
            // Claude Code rewrites this file itself; when it did so while the
            // edit was made, the edit is made again on its content so that
            // its change is not lost.
            if (attempt < attempts && !unchanged(file, raw)) {
                ::unlink(temp.c_str());
                continue;
            }
            system::replace(temp, file);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        return;
    }
}

Json& projects(Json& data) {
    auto it = data.find("projects");
    if (it == data.end()) {
        data["projects"] = Json::object();
        return data["projects"];
    }
    if (!it->is_object()) throw AdapterError(state_path().string() + ": 'projects' is not an object.");
    return *it;
}

void remove(const std::function<bool(const std::string&)>& matches) {
    std::error_code ec;
    if (!fs::exists(state_path(), ec)) return;
    edit_state([&](Json& data) {
        if (!data.contains("projects")) return;
        Json& entries = projects(data);
        std::vector<std::string> gone;
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (matches(it.key())) gone.push_back(it.key());
        for (const std::string& key : gone) entries.erase(key);
    });
}

std::optional<std::string> first_cwd(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!text::ends_with(name, ".jsonl")) continue;
        Lines lines(it->path());
        std::string line;
        while (lines.next(line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!text::valid_utf8(line)) break;
            Json value;
            try {
                value = json_text::read(line);
            } catch (const json_text::ReadError&) {
                break;  // a blank or broken line ends this transcript
            }
            if (!value.is_object()) break;
            auto cwd = value.find("cwd");
            if (cwd != value.end() && cwd->is_string()) return cwd->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace detail

// ---- the adapter's operations on these files ----------------------------------------------

bool ClaudeAdapter::trust(const fs::path& root) const {
    const std::string key = system::claude_project_key(paths::resolve(root).path.string());
    bool changed = false;
    detail::edit_state([&](Json& data) {
        changed = false;
        Json& entries = detail::projects(data);
        if (!entries.contains(key)) entries[key] = Json::object();
        Json& entry = entries[key];
        if (!entry.is_object())
            throw AdapterError(state_path().string() + ": the entry of " + key + " is not an object.");
        auto flag = entry.find("hasTrustDialogAccepted");
        if (flag != entry.end() && flag->is_boolean() && flag->get<bool>()) return;
        entry["hasTrustDialogAccepted"] = true;
        changed = true;
    });
    return changed;
}

void ClaudeAdapter::untrust_under(const fs::path& root) const {
    detail::remove([&](const std::string& key) { return base::is_under(fs::path(key), root); });
}

std::int64_t ClaudeAdapter::forget_under(const fs::path& root, double since) const {
    std::int64_t count = 0;
    try {
        std::vector<fs::path> entries;
        std::error_code ec;
        fs::directory_iterator it(projects_dir(), ec), end;
        for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& entry : base::changed_since(entries, since)) {
            if (!fs::is_directory(entry, ec)) continue;
            // A folder's name cannot tell /x/app from /x/app-v2 or /x/app_2,
            // so only the working folder its transcripts record decides.
            std::optional<std::string> cwd = detail::first_cwd(entry);
            if (!cwd || !base::is_under(fs::path(*cwd), root)) continue;
            // The removal never follows a link: a link to a folder stays.
            if (!fs::is_symlink(entry, ec)) fs::remove_all(entry, ec);
            ++count;
        }
    } catch (const std::exception&) {
        // The clean-up of a scratch project never fails its caller.
    }
    return count;
}

void ClaudeAdapter::before_spawn(const fs::path& root, const fs::path& /*cwd*/) const { trust(root); }

void ClaudeAdapter::untrust_worktree(const fs::path& /*path*/) const {}

}  // namespace zarv::adapters::claude
