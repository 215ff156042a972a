#include "system/windows_env.hpp"

#include "text.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

namespace zarv::system::windows_env {

namespace {

// PATHEXT when the environment has none.
constexpr std::string_view DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC";

bool is_sep(char c) { return c == '\\' || c == '/'; }

template <typename Names>
Environ pick(const Environ& environ, const Names& names) {
    std::map<std::string, std::string> wanted;  // upper-case name -> name as listed
    for (const auto& name : names) wanted[text::upper(name)] = std::string(name);

    Environ result;
    for (const auto& [key, value] : environ) {
        auto it = wanted.find(text::upper(key));
        if (it == wanted.end()) continue;
        auto same = std::find_if(result.begin(), result.end(),
                                 [&](const auto& entry) { return entry.first == it->second; });
        if (same != result.end()) {
            same->second = value;
        } else {
            result.emplace_back(it->second, value);
        }
    }
    return result;
}

// The folder part and the file part of a path, split at its last separator
// (or after a drive's colon).
std::pair<std::string, std::string> split_last(std::string_view path) {
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_sep(path[i - 1])) {
            cut = i;
            break;
        }
    }
    if (cut == std::string_view::npos) {
        if (path.size() >= 2 && path[1] == ':') cut = 2;
        else return {"", std::string(path)};
    }
    std::string head(path.substr(0, cut));
    std::string tail(path.substr(cut));
    // Drop the separators that end the folder part, unless it is all separators.
    std::size_t end = head.size();
    while (end > 0 && is_sep(head[end - 1])) --end;
    if (end > 0 && !(end == 2 && head[1] == ':')) head.resize(end);
    return {head, tail};
}

std::string join(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    bool bare_drive = joined.size() == 2 && joined[1] == ':';
    if (!joined.empty() && !is_sep(joined.back()) && !bare_drive) joined += '\\';
    joined += name;
    return joined;
}

// The same folder as another entry of the search path would be searched twice.
std::string folder_key(std::string_view folder) {
    std::string key = text::lower(folder);
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string extension_of(std::string_view path) {
    std::string name = split_last(path).second;
    std::size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return "";
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < first) return "";
    return name.substr(dot);
}

// The platform's executable search: a command with a folder part is looked
// for there, a bare one in each folder of PATH in turn; in each folder the
// command is tried with every PATHEXT extension, and as given (first when its
// own extension is one of them, else last).  The current folder is not
// searched: a program planted in a project must not stand in for an
// installed agent.
std::optional<std::string> search_executable(std::string_view command, const Search& search) {
    if (command.empty()) return std::nullopt;
    auto [folder, file] = split_last(command);
    if (file.empty()) return std::nullopt;

    std::vector<std::string> folders;
    if (!folder.empty()) {
        folders.push_back(folder);
    } else {
        std::string path;
        if (search.path) {
            path = *search.path;
        } else if (const char* env_path = std::getenv("PATH")) {
            path = env_path;
        }
        for (std::string& entry : text::split(path, ";")) {
            if (!entry.empty()) folders.push_back(std::move(entry));
        }
    }

    std::string pathext_text;
    if (search.pathext) {
        pathext_text = *search.pathext;
    } else if (const char* env_pathext = std::getenv("PATHEXT"); env_pathext && *env_pathext) {
        pathext_text = env_pathext;
    } else {
        pathext_text = DEFAULT_PATHEXT;
    }
    std::vector<std::string> extensions;
    for (const std::string& ext : text::split(pathext_text, ";")) {
        if (!ext.empty()) extensions.push_back(text::lower(ext));
    }

    std::vector<std::string> names;
    for (const std::string& ext : extensions) names.push_back(file + ext);
    std::string own = text::lower(extension_of(file));
    bool own_listed = !own.empty() && std::find(extensions.begin(), extensions.end(), own) != extensions.end();
    if (own_listed) names.insert(names.begin(), file);
    else names.push_back(file);

    const auto& is_file = search.is_file ? search.is_file : std::function<bool(const std::string&)>(file_exists);
    std::vector<std::string> seen;
    for (const std::string& dir : folders) {
        std::string key = folder_key(dir);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        for (const std::string& name : names) {
            std::string candidate = join(dir, name);
            if (is_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> installer(std::string_view adapter) {
    for (const auto& [key, hint] : INSTALLERS) {
        if (key == adapter) return hint;
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

bool is_exe(std::string_view path) { return text::ascii_lower(extension_of(path)) == ".exe"; }

}  // namespace detail

Environ inherited(const Environ& environ, std::span<const std::string_view> names) {
    return pick(environ, names);
}

Environ inherited(const Environ& environ, const std::vector<std::string>& names) {
    return pick(environ, names);
}

void utf8_ctype(Environ& /*env*/) {}

std::string program_name(std::string_view name) { return std::string(name) + ".exe"; }

std::optional<std::string> find_cli(std::string_view command, const Search& search) {
    std::string sought(command);
    if (!detail::is_exe(sought)) sought += ".exe";
    std::optional<std::string> candidate = search_executable(sought, search);
    if (candidate && detail::is_exe(*candidate)) return candidate;
    return std::nullopt;
}

std::string cli_missing_reason(std::string_view adapter, std::string_view label,
                               std::string_view command, const Search& search) {
    std::string hint;
    if (auto how = installer(adapter)) {
        hint = " Install it with " + std::string(*how) + ", then quit and reopen zarv.";
    }
    std::optional<std::string> found = search_executable(command, search);
    if (found && !detail::is_exe(*found)) {
        return std::string(label) + " is installed as " + split_last(*found).second +
               ", which zarv cannot start." + hint;
    }
    return std::string(label) + " was not found." + hint;
}

}  // namespace zarv::system::windows_env
