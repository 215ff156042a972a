// agy's files in project folders: the command guard's hook in each session
// folder's ".agents/hooks.json", named in the repository's exclude file, and
// the clean-up of the ".agents/mcp_config.json" entries that older versions
// wrote.  These files are the project's: the system never writes one that
// git tracks, that lies behind a link or that does not hold a JSON object.

#include "adapters/agy.hpp"

#include "adapters/agy_settings.hpp"
#include "adapters/files.hpp"
#include "adapters/agent_assets.hpp"
#include "git/git.hpp"
#include "json_text.hpp"
#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::agy {

namespace fs = std::filesystem;
using base::AdapterError;
using detail::Json;

namespace {

using files::folder_of;

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The whole file as bytes; nothing when it does not exist.  Other failures
// are the system's errors.
std::optional<std::string> read_bytes(const fs::path& path) { return files::read_bytes(path, /*regular_only=*/true); }

// Rewrites the file in place (no temporary file), creating it when missing.
void rewrite_in_place(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    try {
        write_all(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

// Nothing when `target` (= `root` / `relative`) is where its name says, with
// no link on the way below `root` and none in its own place.  The project
// module's rule for the same; that module is built on the adapters, so it
// cannot be called from here.
bool behind_a_link(const fs::path& root, std::string_view relative) {
    std::optional<fs::path> real_root = paths::real_path(root);
    std::optional<fs::path> real_target = paths::real_path(root / std::string(relative));
    if (!real_root || !real_target) return true;
    return *real_target != *real_root / std::string(relative);
}

// The last component of `command` by this system's path rules; separators
// at the end are ignored.
std::string last_component(std::string_view command) {
    while (command.size() > 1 && command.back() == '/') command.remove_suffix(1);
    std::size_t cut = command.rfind('/');
    return std::string(cut == std::string_view::npos ? command : command.substr(cut + 1));
}

// An older version's folder entry: an object whose "command" is a text
// naming exactly "zarv-mcp" in any folder.
bool is_old_folder_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    return last_component(command->get_ref<const std::string&>()) == agy_settings::MCP_SERVER_COMMAND;
}

std::string error_text(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
    return e.what();
}

}  // namespace

namespace detail {

// ---- reading and writing project files --------------------------------------------------------

Json guard_spec() {
    Json hook = Json::object();
    hook["command"] = system::agy_hook_line(agent_assets::own_command("zarv.guard", {"agy"}));
    hook["timeout"] = 10;
    Json matcher = Json::object();
    matcher["matcher"] = "run_command";
    matcher["hooks"] = Json::array({hook});
    Json spec = Json::object();
    spec["PreToolUse"] = Json::array({matcher});
    return spec;
}

Json read_ours(const fs::path& root, std::string_view relative) {
    const fs::path target = root / std::string(relative);
    if (behind_a_link(root, relative)) throw NotOurs();
    git::CompletedRun listed;
    try {
        git::RunOptions options;
        options.cwd = root;
        options.check = false;
        listed = git::run({"ls-files", "--", std::string(relative)}, options);
    } catch (const git::GitError& e) {
        std::throw_with_nested(AdapterError("Could not check " + std::string(relative) + ": " + e.what()));
    } catch (const std::system_error& e) {
        std::throw_with_nested(AdapterError("Could not check " + std::string(relative) + ": " + error_text(e)));
    }
    if (!text::strip(listed.out).empty()) throw NotOurs();

    std::optional<std::string> raw;
    try {
        raw = read_bytes(target);
    } catch (const std::system_error&) {
        throw NotOurs();
    }
    if (!raw) return Json::object();
    // A byte-order mark is not JSON (the parser would skip it silently).
    if (!text::valid_utf8(*raw) || text::starts_with(*raw, "\xEF\xBB\xBF")) throw NotOurs();
    Json data;
    try {
        data = json_text::read(*raw);
    } catch (const json_text::ReadError&) {
        throw NotOurs();
    }
    if (!data.is_object()) throw NotOurs();
    return data;
}

void write_json(const fs::path& target, const Json& data) {
    const fs::path folder = folder_of(target);
    fs::create_directories(folder);
    system::TempFile temp = system::mkstemp(folder, ".zarv-", ".tmp");
    try {
        write_all(temp.fd, json_text::file_text(data), temp.path);
        int fd = temp.fd;
        temp.fd = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), temp.path.string());
        system::replace(temp.path, target);
    } catch (...) {
        if (temp.fd >= 0) ::close(temp.fd);
        ::unlink(temp.path.c_str());
        throw;
    }
}

bool merge_into(const fs::path& root, std::string_view relative, const std::function<bool(Json&)>& merge) {
    Json data = read_ours(root, relative);
    if (!merge(data)) return false;
    const fs::path target = root / std::string(relative);
    try {
        write_json(target, data);
        exclude(root, relative);
    } catch (const git::GitError& e) {
        std::throw_with_nested(AdapterError("Could not write " + target.string() + ": " + e.what()));
    } catch (const std::system_error& e) {
        std::throw_with_nested(AdapterError("Could not write " + target.string() + ": " + error_text(e)));
    }
    return true;
}

GuardResult place_guard(const fs::path& root) {
    try {
        bool written = merge_into(root, HOOKS_FILE, [](Json& data) {
            Json spec = guard_spec();
            const std::string key(GUARD_NAME);
            auto it = data.find(key);
            // Compared as JSON values: member order does not matter.
            if (it != data.end() && nlohmann::json(*it) == nlohmann::json(spec)) return false;
            data[key] = std::move(spec);  // an old value keeps its place; a new one goes last
            return true;
        });
        return written ? GuardResult::Written : GuardResult::AlreadyRight;
    } catch (const NotOurs&) {
        return GuardResult::NotOurs;
    }
}

// ---- the exclude file -------------------------------------------------------------------------

fs::path exclude_path(const fs::path& root) {
    git::RunOptions options;
    options.cwd = root;
    git::CompletedRun run = git::run({"rev-parse", "--git-path", "info/exclude"}, options);
    // An absolute answer (a worktree's) replaces the root when joined.
    return root / text::strip(run.out);
}

std::vector<std::string> byte_lines(std::string_view data) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n' && data[i] != '\r') continue;
        lines.emplace_back(data.substr(start, i - start));
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < data.size()) lines.emplace_back(data.substr(start));
    return lines;
}

// The exclude file is read and written as bytes: a file in another encoding
// must not stop a session start or the host's clean-up.
void exclude(const fs::path& root, std::string_view relative) {
    const fs::path path = exclude_path(root);
    std::vector<std::string> lines = byte_lines(read_bytes(path).value_or(""));
    if (std::find(lines.begin(), lines.end(), relative) != lines.end()) return;
    fs::create_directories(folder_of(path));
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    out += std::string(relative) + "\n";
    rewrite_in_place(path, out);
}

void unexclude(const fs::path& root, std::string_view relative) {
    const fs::path path = exclude_path(root);
    std::optional<std::string> raw = read_bytes(path);
    if (!raw) return;
    std::vector<std::string> lines = byte_lines(*raw);
    if (std::find(lines.begin(), lines.end(), relative) == lines.end()) return;
    std::string out;
    for (const std::string& line : lines)
        if (line != relative) out += line + "\n";
    rewrite_in_place(path, out);
}

// ---- older versions' folder tool-server files ----------------------------------------------------

std::optional<std::string> without_zarvs_server(const fs::path& folder) {
    const fs::path target = folder / std::string(MCP_CONFIG_FILE);
    std::error_code ec;
    if (!fs::exists(target, ec)) return std::nullopt;
    Json data = read_ours(folder, MCP_CONFIG_FILE);
    auto servers = data.find(std::string(MCP_SERVERS_KEY));
    if (servers == data.end() || !servers->is_object()) return std::nullopt;
    const std::string name(agent_assets::MCP_SERVER_NAME);
    auto entry = servers->find(name);
    if (entry == servers->end() || !is_old_folder_entry(*entry)) return std::nullopt;
    servers->erase(name);
    if (servers->empty()) data.erase(std::string(MCP_SERVERS_KEY));
    try {
        if (!data.empty()) {
            write_json(target, data);
        } else {
            if (::unlink(target.c_str()) != 0 && errno != ENOENT)
                throw std::system_error(errno, std::generic_category(), target.string());
            // Only an empty folder goes; one that still holds the hook file stays.
            ::rmdir(folder_of(target).c_str());
        }
    } catch (const std::system_error& e) {
        std::throw_with_nested(AdapterError("Could not write " + target.string() + ": " + error_text(e)));
    }
    return "Removed zarv's MCP server from " + target.string();
}

}  // namespace detail

bool install_guard(const fs::path& root) { return detail::place_guard(root) == detail::GuardResult::Written; }

std::vector<std::string> clean_folder_mcp(const fs::path& root) {
    std::vector<std::string> lines;
    std::vector<fs::path> folders{root};
    // Whether some folder may still hold the file without our knowing.
    bool unknown = false;
    const fs::path worktrees = root / ".zarv" / "worktrees";
    std::error_code ec;
    if (fs::is_directory(worktrees, ec)) {
        std::vector<fs::path> entries;
        fs::directory_iterator it(worktrees, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec)) entries.push_back(it->path());
        }
        if (ec) {
            lines.push_back("Could not list " + worktrees.string() + ": " + ec.message());
            unknown = true;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
        folders.insert(folders.end(), entries.begin(), entries.end());
    }

    bool removed_any = false;
    for (const fs::path& folder : folders) {
        try {
            if (std::optional<std::string> line = detail::without_zarvs_server(folder)) {
                lines.push_back(std::move(*line));
                removed_any = true;
            }
        } catch (const detail::NotOurs&) {
            // The project's own file: passed over without a word.
        } catch (const std::exception& e) {
            lines.push_back("Could not clean " + (folder / std::string(MCP_CONFIG_FILE)).string() + ": " + e.what());
            removed_any = true;
        }
    }

    if (removed_any && !unknown) {
        bool still_there = false;
        for (const fs::path& folder : folders) {
            std::error_code exists_ec;
            // A file that cannot be looked at counts as present.
            bool exists = fs::exists(folder / std::string(MCP_CONFIG_FILE), exists_ec);
            if (exists || exists_ec) still_there = true;
        }
        if (!still_there) {
            try {
                detail::unexclude(root, MCP_CONFIG_FILE);
            } catch (const std::exception& e) {
                lines.push_back(std::string("Could not update .git/info/exclude: ") + error_text(e));
            }
        }
    }
    return lines;
}

}  // namespace zarv::adapters::agy
