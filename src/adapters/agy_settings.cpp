/*
 * Reads and edits agy's global settings file and its tool-server file, each found from an explicit
 * path, then an environment variable, then a default under the home folder. Every change goes
 * through edit. It takes the Locked lock beside the settings file, reads the raw bytes and parses
 * them into an ordered object, then runs the caller's change and passes the result to atomic_write
 * together with the bytes it read. If the file no longer holds those bytes just before the move,
 * edit starts over, up to EDIT_ATTEMPTS times. ensure_mcp_entry and clean_settings are the two
 * callers of edit, while session_settings only builds text.
 */
#include "adapters/agy_settings.hpp"

#include "adapters/files.hpp"
#include "adapters/agent_assets.hpp"
#include "json_text.hpp"
#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace zarv::adapters::agy_settings {

namespace fs = std::filesystem;
using detail::Json;

namespace {

// How many times an edit is made again when agy rewrote the file between
// our read and our move.
constexpr int EDIT_ATTEMPTS = 5;

using files::folder_of;
using files::home_dir;

// An unset variable and an empty one both give an empty path, which the callers read as "not set".
fs::path from_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value) return fs::path(value);
    return {};
}

std::string error_text(const std::system_error& e) { return e.code().message(); }

// An AgySettingsError "<what> <path>: <error>" with the system's error as
// its cause; called inside its handler.
[[noreturn]] void fail_nested(const std::string& what, const fs::path& path, const std::system_error& e) {
    // std::throw_with_nested attaches the exception being handled as the cause, so this only works
    // inside a catch block.
    std::throw_with_nested(AgySettingsError(what + " " + path.string() + ": " + error_text(e)));
}

// The file's bytes, or nothing when it does not exist.  "Could not read"
// for every other failure, the file not being a regular one included.
std::optional<std::string> read_raw(const fs::path& path) {
    // fail_nested never returns, so the catch needs no return after it.
    try {
        return files::read_bytes(path, /*regular_only=*/true);
    } catch (const std::system_error& e) {
        fail_nested("Could not read", path, e);
    }
}

Json parse_object(const fs::path& path, const std::optional<std::string>& raw) {
    return files::parse_object<AgySettingsError>(raw, path);
}

// The last component of a command, with "/" and "\" both taken as
// separators and separators at the end ignored.
std::string last_component_any(std::string_view command) {
    while (!command.empty() && (command.back() == '/' || command.back() == '\\')) command.remove_suffix(1);
    // Example: "C:\tools\zarv-mcp.exe/" loses its final "/" and is cut at the last "\" to give
    // "zarv-mcp.exe". A command made only of separators becomes empty.
    std::size_t cut = command.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? command : command.substr(cut + 1));
}

// The components of a path as written: empty and "." parts dropped, a
// leading "/" kept as a component of its own.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    // Example: "/a//./b" gives ["/", "a", "b"], while "a/b" gives ["a", "b"] with no root part.
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    for (const std::string& part : text::split(path, "/"))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

}  // namespace

// ---- where the files are ---------------------------------------------------------------------

fs::path settings_path(const std::optional<fs::path>& path) {
    // The explicit argument wins over the variable, and the variable wins over the default.
    if (path) return *path;
    if (fs::path value = from_env(SETTINGS_ENV); !value.empty()) return value;
    return home_dir() / ".gemini" / "antigravity-cli" / "settings.json";
}

fs::path mcp_config_path(const std::optional<fs::path>& path) {
    if (path) return *path;
    if (fs::path value = from_env(MCP_CONFIG_ENV); !value.empty()) return value;
    return home_dir() / ".gemini" / "config" / "mcp_config.json";
}

namespace detail {

// ---- reading, locking, writing ---------------------------------------------------------------

Json load(const fs::path& path) { return parse_object(path, read_raw(path)); }

// Keeps system::FileLock out of the header; the lock file sits in the settings file's folder.
struct Locked::Impl {
    system::FileLock lock;
    explicit Impl(fs::path path) : lock(std::move(path)) {}
};

Locked::Locked(const fs::path& settings) : impl_(nullptr) {
    const fs::path folder = folder_of(settings);
    try {
        // The folder is made first so the lock can be taken even before agy has ever written its
        // settings.
        fs::create_directories(folder);
        auto impl = std::make_unique<Impl>(folder / std::string(LOCK_FILENAME));
        impl->lock.acquire(/*wait=*/true);
        // impl_ is set only after the lock is held; on failure the unique_ptr frees Impl and no
        // object exists to destroy.
        impl_ = impl.release();
    } catch (const std::system_error& e) {
        fail_nested("Could not lock", settings, e);
    }
}

Locked::~Locked() { delete impl_; }

bool atomic_write(const fs::path& path, const Json& data, const std::optional<std::optional<std::string>>& before) {
    auto fail = [&](const std::system_error& e) { fail_nested("Could not write", path, e); };
    // A settings file kept as a link (dotfile managers do this) is replaced
    // where it leads; replacing the link itself would cut the user's own
    // file off from agy.
    fs::path target = path;
    fs::path temp;
    try {
        std::error_code ec;
        // An error from is_symlink reads as "not a link", so the path itself is replaced. A link
        // whose real path cannot be found is refused with ELOOP.
        if (fs::is_symlink(path, ec)) {
            std::optional<fs::path> real = paths::real_path(path);
            if (!real) throw std::system_error(ELOOP, std::generic_category(), path.string());
            target = *real;
        }
        // The temporary file is made beside the real target, not beside the link, so the final
        // move stays within the target's folder.
        temp = files::write_temporary(folder_of(target), ".settings-", json_text::file_text(data));
    } catch (const std::system_error& e) {
        fail(e);
    }
    try {
        // The outer optional says whether to check at all. An inner nullopt means "there was no
        // file", so a file that agy created meanwhile also counts as a change. Any exception from
        // read_raw falls to the catch-all below, which still removes the temporary file.
        if (before && read_raw(path) != *before) {
            system::remove_file(temp);
            return false;
        }
        system::replace(temp, target);
    } catch (const std::system_error& e) {
        // The temporary file goes before the error is reported, so none is left behind.
        system::remove_file(temp);
        fail(e);
    } catch (...) {
        system::remove_file(temp);
        throw;
    }
    return true;
}

bool edit(const fs::path& path, const fs::path& settings, const std::function<bool(Json&)>& change) {
    Locked lock(settings);
    // Each attempt reads afresh and reruns `change` on the new content, so `change` must give the
    // same result when called again.
    for (int attempt = 1; attempt <= EDIT_ATTEMPTS; ++attempt) {
        std::optional<std::string> raw = read_raw(path);
        Json data = parse_object(path, raw);
        // Nothing to change means no write; the lock ends with `lock`.
        if (!change(data)) return false;
        // make_optional wraps even a missing file's nullopt, so the check is made in that case
        // too.
        if (atomic_write(path, data, std::make_optional(raw))) return true;
    }
    throw AgySettingsError("Could not write " + path.string() +
                           ": the file kept changing while zarv edited it; it is left as it is.");
}

// ---- the tool-server entry ----------------------------------------------------------------------

bool is_zarvs(const Json& entry) {
    if (!entry.is_object()) return false;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    const std::string& text = command->get_ref<const std::string&>();
    // Lower-cased and with ".exe" accepted: "/usr/bin/ZARV-MCP" matches. Anything else is left to
    // system::is_agy_mcp_entry, with missing "args" passed as null.
    std::string name = text::lower(last_component_any(text));
    const std::string own(MCP_SERVER_COMMAND);
    if (name == own || name == own + ".exe") return true;
    auto args = entry.find("args");
    return system::is_agy_mcp_entry(text, args == entry.end() ? Json() : *args);
}

Json* servers(const fs::path& target, Json& data) {
    auto it = data.find("mcpServers");
    // A null value counts as absent, so ensure_mcp_entry may fill it in.
    if (it == data.end() || it->is_null()) return nullptr;
    if (!it->is_object()) throw AgySettingsError(target.string() + ": 'mcpServers' is not an object.");
    return &*it;
}

bool check_entry(const fs::path& target, Json& data) {
    const Json* list = servers(target, data);
    const Json* entry = nullptr;
    if (list) {
        auto it = list->find(std::string(agent_assets::MCP_SERVER_NAME));
        if (it != list->end()) entry = &*it;
    }
    // Compared as unordered objects: the members' order does not matter.
    if (entry && nlohmann::json(*entry) == nlohmann::json(mcp_entry())) return true;
    // No list, no entry, a null entry or any earlier system entry all mean the entry may be
    // overwritten.
    if (!entry || entry->is_null() || is_zarvs(*entry)) return false;
    throw AgySettingsError(target.string() +
                           " already has a server named \"zarv\" that is not zarv's; zarv leaves it alone.");
}

}  // namespace detail

nlohmann::ordered_json mcp_entry() { return system::agy_mcp_entry(); }

bool ensure_mcp_entry(const std::optional<fs::path>& path) {
    const fs::path target = mcp_config_path(path);
    std::error_code ec;
    // A first check without the lock lets an entry that is already right skip the lock and the
    // write. An error from exists is treated as "missing", so edit reads the file and reports any
    // problem.
    if (fs::exists(target, ec)) {
        Json data = detail::load(target);
        if (detail::check_entry(target, data)) return false;
    }
    // The lock is the one beside the default settings file, even when `path` points elsewhere.
    // check_entry runs again under the lock because the file may have changed since the first
    // look.
    return detail::edit(target, settings_path(), [&](Json& data) {
        if (detail::check_entry(target, data)) return false;
        Json& list = data["mcpServers"];  // a null one is replaced where it stands; a new one goes last
        if (list.is_null()) list = Json::object();
        list[std::string(agent_assets::MCP_SERVER_NAME)] = mcp_entry();
        return true;
    });
}

// ---- one session's settings -----------------------------------------------------------------------

std::string session_settings(const fs::path& cwd) {
    Json folders = Json::array();
    // The resolved folder comes first; the folder as passed is added only when its text differs,
    // so a folder that resolves to itself appears once.
    const std::string resolved = paths::resolve(cwd).path.string();
    folders.push_back(resolved);
    if (cwd.string() != resolved) folders.push_back(cwd.string());
    Json allow = Json::array();
    for (std::string_view entry : ALLOW_ENTRIES) allow.push_back(std::string(entry));
    Json value = Json::object();
    value["permissions"] = Json::object();
    value["permissions"]["allow"] = std::move(allow);
    value["trustedWorkspaces"] = std::move(folders);
    // ensure_ascii escapes any non-ASCII in folder names, keeping the value pure ASCII.
    return json_text::dump(value, json_text::Style::Compact, /*ensure_ascii=*/true);
}

// ---- cleaning the settings file ---------------------------------------------------------------------

bool in_worktrees(const fs::path& path) {
    std::vector<std::string> parts = components(path.string());
    // i + 1 < size keeps parts[i + 1] in range. Example: "/p/.zarv/worktrees/t1" gives true, while
    // "/p/worktrees/.zarv" gives false.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == WORKTREES_PARTS[0] && parts[i + 1] == WORKTREES_PARTS[1]) return true;
    return false;
}

bool is_zarvs_folder(std::string_view entry, const fs::path& projects_dir) {
    const fs::path path{std::string(entry)};
    // projects_dir is tried as given and as resolved, but the entry itself is never resolved.
    if (base::lies_under(path, projects_dir)) return true;
    if (base::lies_under(path, paths::resolve(projects_dir).path)) return true;
    if (in_worktrees(path)) return true;
    // Any component counts, e.g. "/tmp/zarv-selftest-x/sub".
    for (const std::string& part : components(path.string()))
        if (text::starts_with(part, SELFTEST_PREFIX)) return true;
    return false;
}

bool clean_settings(const fs::path& projects_dir, const std::optional<fs::path>& path) {
    const fs::path target = settings_path(path);
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, gives false before any lock is
    // taken.
    if (!fs::exists(target, ec)) return false;
    // Both the current and the older allow entries are removed.
    auto listed = [](const std::string& value) {
        for (std::string_view entry : ALLOW_ENTRIES)
            if (value == entry) return true;
        for (std::string_view entry : OLD_ALLOW_ENTRIES)
            if (value == entry) return true;
        return false;
    };
    // Here the edited file is itself the lock's settings file.
    return detail::edit(target, target, [&](Json& data) {
        bool changed = false;
        auto permissions = data.find("permissions");
        // A null "permissions" is left as it is; any other non-object is refused before anything
        // changes, so nothing is written.
        if (permissions != data.end() && !permissions->is_null() && !permissions->is_object())
            throw AgySettingsError(target.string() + ": 'permissions' is not an object.");
        // Only string items that are listed are dropped; every other item keeps its place and
        // order.
        if (permissions != data.end() && permissions->is_object() && !permissions->empty()) {
            auto allow = permissions->find("allow");
            if (allow != permissions->end() && !allow->is_null() && !allow->is_array())
                throw AgySettingsError(target.string() + ": 'permissions.allow' is not an array.");
            if (allow != permissions->end() && allow->is_array()) {
                Json kept = Json::array();
                for (const Json& item : *allow)
                    if (!(item.is_string() && listed(item.get_ref<const std::string&>()))) kept.push_back(item);
                // `changed` turns true only when something was removed, so a file with nothing to
                // remove is not rewritten.
                if (kept.size() < allow->size()) {
                    *allow = std::move(kept);
                    changed = true;
                }
            }
        }
        auto trusted = data.find("trustedWorkspaces");
        // The same rule as for "permissions": a null is left alone and any other non-array refuses
        // the whole edit.
        if (trusted != data.end() && !trusted->is_null() && !trusted->is_array())
            throw AgySettingsError(target.string() + ": 'trustedWorkspaces' is not an array.");
        if (trusted != data.end() && trusted->is_array()) {
            Json kept = Json::array();
            for (const Json& item : *trusted)
                if (!(item.is_string() && is_zarvs_folder(item.get_ref<const std::string&>(), projects_dir)))
                    kept.push_back(item);
            // An unchanged list leaves `changed` as it was, so removing nothing writes nothing.
            if (kept.size() < trusted->size()) {
                *trusted = std::move(kept);
                changed = true;
            }
        }
        return changed;
    });
}

}  // namespace zarv::adapters::agy_settings
