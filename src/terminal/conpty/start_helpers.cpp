#include "terminal/conpty/start_helpers.hpp"

#include <filesystem>
#include <system_error>

namespace zarv::conpty_session {

namespace fs = std::filesystem;

namespace {

// The separator between the entries of a search path on the running system.
constexpr char PATH_LIST_SEPARATOR = fs::path::preferred_separator == '\\' ? ';' : ':';

// The extension of the last path component: from its last dot on, unless
// only dots stand before that dot (then there is none).
bool has_extension(const fs::path& program) {
    const std::string name = program.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    return name.find_first_not_of('.') < dot;
}

bool upper_is_path(const std::string& name) {
    if (name.size() != 4) return false;
    static constexpr char PATH[] = "PATH";
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
        if (c != PATH[i]) return false;
    }
    return true;
}

}  // namespace

std::string command_line(const std::vector<std::string>& argv) {
    std::string out;
    bool first = true;
    for (const std::string& arg : argv) {
        if (!first) out.push_back(' ');
        first = false;
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) out.push_back('"');
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                // The runtime reads 2n backslashes and a quote as n backslashes
                // and the end of a quoted part; 2n+1 and a quote as a literal one.
                out.append(backslashes * 2 + 1, '\\');
                out.push_back('"');
                backslashes = 0;
            } else {
                out.append(backslashes, '\\');
                out.push_back(c);
                backslashes = 0;
            }
        }
        out.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) out.push_back('"');
    }
    return out;
}

std::string environment_block(const Environment& env) {
    std::string out;
    for (const auto& [name, value] : env) {
        out.append(name).push_back('=');
        out.append(value).push_back('\0');
    }
    return out;
}

std::optional<std::string> find_program(const std::string& program, const Environment& env, const std::string& cwd) {
    const fs::path given(program);
    std::vector<std::string> names;
    if (!has_extension(given)) names.push_back(program + ".exe");
    names.push_back(program);

    // A bare name is looked for along the search path only: the working
    // folder is the agent's worktree, where a planted file could stand in
    // for the program.  A name with a folder part is taken from `cwd`.
    std::vector<std::string> folders;
    if (given.has_parent_path()) {
        folders.push_back(cwd);
    } else {
        const std::string* search = nullptr;
        for (const auto& [name, value] : env) {
            if (upper_is_path(name)) {
                search = &value;
                break;
            }
        }
        if (search != nullptr) {
            std::size_t i = 0;
            while (i <= search->size()) {
                std::size_t sep = search->find(PATH_LIST_SEPARATOR, i);
                if (sep == std::string::npos) sep = search->size();
                if (sep > i) folders.push_back(search->substr(i, sep - i));
                i = sep + 1;
            }
        }
    }

    for (const std::string& folder : folders) {
        for (const std::string& name : names) {
            const fs::path candidate = fs::path(folder) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate.string();
        }
    }
    return std::nullopt;
}

}  // namespace zarv::conpty_session
