/*
 * Builds an agent session's environment and finds agent programs without running anything.
 * `inherited` copies chosen host entries through `pick`, which looks each name up with `find`.
 * `utf8_ctype` then edits that copy in place. `find_cli` resolves a command by testing candidate
 * paths with `is_executable_file`, walking only the absolute folders of the search path.
 */
#include "system/posix_env.hpp"

#include "text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zarv::system::posix_env {

namespace {

// Linear scan that returns the first entry whose name matches exactly. The pointer aims into
// `env`, so it dangles once the vector grows, as with `emplace_back`.
const std::string* find(const Environ& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (key == name) return &value;
    }
    return nullptr;
}

template <typename Names>
Environ pick(const Environ& environ, const Names& names) {
    Environ result;
    for (const auto& name : names) {
        const std::string* value = find(environ, name);
        if (value == nullptr) continue;
        // A name listed twice in `names` yields one entry. For example, {"PATH", "PATH"} gives a
        // single PATH, which keeps names unique in the result.
        bool listed_twice = std::any_of(result.begin(), result.end(),
                                        [&](const auto& entry) { return entry.first == name; });
        if (!listed_twice) result.emplace_back(std::string(name), *value);
    }
    return result;
}

// The search path when PATH is unset: the system's default path.
std::string default_path() {
#ifdef _CS_PATH
    // `confstr` reports the size including the terminating null. 0 means no value and 1 means an
    // empty one, so both fall through to the fixed path.
    std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size > 1) {
        std::string buffer(size, '\0');
        ::confstr(_CS_PATH, buffer.data(), size);
        // Drops the terminating null that `confstr` wrote into the last byte.
        buffer.resize(size - 1);
        return buffer;
    }
#endif
    return "/bin:/usr/bin";
}

// An executable file: it exists, is not a folder, and may be run.
bool is_executable_file(const std::string& path) {
    // `stat` follows links, so a link to a program counts as that program.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    // Adds a slash only when missing: "/usr/bin" and "/usr/bin/" both give "/usr/bin/git".
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

}  // namespace

Environ inherited(const Environ& environ, std::span<const std::string_view> names) {
    return pick(environ, names);
}

Environ inherited(const Environ& environ, const std::vector<std::string>& names) {
    return pick(environ, names);
}

void utf8_ctype(Environ& env) {
    const std::string* lc_all = find(env, "LC_ALL");
    // LC_ALL overrides every category, so its value decides the character set by itself.
    if (lc_all != nullptr && !lc_all->empty()) return;

    std::string locale;
    const std::string* lc_ctype = find(env, "LC_CTYPE");
    const std::string* lang = find(env, "LANG");
    if (lc_ctype != nullptr && !lc_ctype->empty()) {
        locale = *lc_ctype;
    } else if (lang != nullptr && !lang->empty()) {
        locale = *lang;
    }
    // Normalises the spelling so "en_US.UTF-8" becomes "en_us.utf8" and matches. An empty locale,
    // with neither variable set, never matches and gets the default.
    locale = text::lower(locale);
    std::erase(locale, '-');
    if (locale.find("utf8") != std::string::npos) return;

    // An existing LC_CTYPE is overwritten in place rather than appended, so the name stays unique.
    for (auto& [key, value] : env) {
        if (key == "LC_CTYPE") {
            value = std::string(UTF8_CTYPE);
            return;
        }
    }
    env.emplace_back("LC_CTYPE", std::string(UTF8_CTYPE));
}

std::string program_name(std::string_view name) { return std::string(name); }

std::optional<std::string> find_cli(std::string_view command, const Search& search) {
    if (command.empty()) return std::nullopt;
    std::string cmd(command);
    // A command with a slash is tested as given, relative ones against the current folder, with no
    // search.
    if (cmd.find('/') != std::string::npos) {
        if (is_executable_file(cmd)) return cmd;
        return std::nullopt;
    }

    std::string path;
    // `search.path` wins over PATH, and PATH over the system default. An empty path means nothing
    // is searched.
    if (search.path) {
        path = *search.path;
    } else if (const char* env_path = std::getenv("PATH")) {
        path = env_path;
    } else {
        path = default_path();
    }
    if (path.empty()) return std::nullopt;

    std::vector<std::string> seen;
    for (const std::string& folder : text::split(path, ":")) {
        // Empty and relative entries name the current folder, which may be a
        // project holding a planted program: never searched.
        if (folder.empty() || folder.front() != '/') continue;
        // Repeats are skipped by exact text, so "/bin" and "/bin/" are each still tried.
        if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        std::string candidate = join(folder, cmd);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string cli_missing_reason(std::string_view /*adapter*/, std::string_view label,
                               std::string_view /*command*/, const Search& /*search*/) {
    return std::string(label) + " was not found.";
}

}  // namespace zarv::system::posix_env
