// What every tool shares: the session's identity from its environment and
// the test whether agent text still fits the command line of the next agent.
#include "tools/tools.hpp"

#include "system/system.hpp"

#include <cstdlib>
#include <system_error>

namespace zarv::tools {

namespace {

// The value of `name`, absent when unset or empty.
std::optional<std::string> variable(const std::optional<Env>& env, std::string_view name) {
    // When a map is given, only the map is consulted; the process environment is not read even for
    // keys the map lacks.
    if (env) {
        auto it = env->find(std::string(name));
        if (it == env->end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    // An empty process variable counts as unset, the same as an empty entry in the map.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// A path written in its normal form: repeated separators are one, "." parts
// and a trailing separator go; ".." parts stay as they are.
std::string normal_form(const std::string& path) {
    std::string out;
    std::size_t i = 0;
    // Exactly two leading slashes are kept as "//", since POSIX leaves their meaning to the
    // system; three or more collapse to one "/". Examples: "//a" stays "//a" and "///a" becomes
    // "/a".
    if (path.starts_with("//") && !path.starts_with("///")) {
        out = "//";
        i = 2;
    } else if (path.starts_with("/")) {
        out = "/";
    }
    // Counts the kept parts so that a "/" goes only between parts; a leading slash is already in
    // `out`. Example: "/a//./b/" becomes "/a/b".
    std::size_t parts = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + i, end - i);
        if (!part.empty() && part != ".") {
            if (parts++ > 0) out += '/';
            out += part;
        }
        i = end + 1;
    }
    // A path with no kept parts, such as "" or "./.", becomes ".".
    return out.empty() ? "." : out;
}

}  // namespace

// The root is returned exactly as the variable gives it; normal_form is applied only to the path
// shown in the error message.
fs::path resolve_project_root(const std::optional<Env>& env) {
    auto value = variable(env, PROJECT_ROOT_ENV);
    if (!value)
        throw ToolError(std::string(PROJECT_ROOT_ENV) + " is not set. Sessions must be launched by the zarv host.");
    fs::path root(*value);
    fs::path database = db::db_path(root);
    std::error_code ec;
    // A database path that is missing, is a directory, or cannot be examined (the error code
    // absorbs the failure) all count as no database.
    if (!fs::is_regular_file(database, ec))
        throw ToolError("No zarv database at " + normal_form(database.string()) + ". Run 'zarv start' first.");
    return root;
}

std::int64_t resolve_task_id(const std::optional<Env>& env) {
    auto value = variable(env, TASK_ID_ENV);
    if (!value)
        throw ToolError(std::string(TASK_ID_ENV) + " is not set: complete_task is for worker sessions only.");
    try {
        // The parse error is rethrown as a ToolError with the original error nested inside it.
        return db::parse_task_id(*value);
    } catch (const db::ZarvDataError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
}

// An explicit role variable wins; without one, a task id marks a worker, and otherwise the caller
// is ZUZ.
std::string role(const std::optional<Env>& env) {
    if (auto value = variable(env, ROLE_ENV)) return *value;
    if (variable(env, TASK_ID_ENV)) return "worker";
    return std::string(db::ZUZ_ROLE);
}

namespace detail {

// Puts a comma before every group of three digits counted from the right. Example: 1234567 gives
// "1,234,567", and -1000 gives "-1,000".
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

// With no cap the text always fits. Otherwise the counts of all texts are summed and compared with
// the cap; a sum equal to the cap still fits.
std::optional<std::string> over_cap(std::optional<std::int64_t> cap, std::string_view what,
                                    const std::vector<std::string_view>& texts,
                                    const std::function<std::int64_t(std::string_view)>& count) {
    if (!cap) return std::nullopt;
    std::int64_t length = 0;
    for (std::string_view text : texts) length += count(text);
    if (length <= *cap) return std::nullopt;
    return "On Windows " + std::string(what) + " at most " + grouped(*cap) +
           " characters, since the text goes into the command that starts an agent and Windows limits "
           "that command to 32,767; this one has " +
           grouped(length) + " (a \" counts as two).";
}

}  // namespace detail

std::optional<std::string> over_cap(std::optional<std::int64_t> cap, std::string_view what,
                                    std::initializer_list<std::string_view> texts) {
    // Counts each text with system::caps::command_chars.
    return detail::over_cap(cap, what, std::vector<std::string_view>(texts), system::caps::command_chars);
}

std::optional<std::string> over_cap(std::optional<std::int64_t> cap, std::string_view what,
                                    const std::vector<std::string>& texts) {
    // The views point into `texts`, which lives for the whole call.
    return detail::over_cap(cap, what, std::vector<std::string_view>(texts.begin(), texts.end()),
                            system::caps::command_chars);
}

}  // namespace zarv::tools
