/*
 * Builds the text that agent programs run as hooks and recognises agy's tool-server entry. Every
 * word goes through `detail::sh_quote` and words are joined by blanks, so one `claude_hook_line`
 * serves all three programs. agy's variant appends a fallback answer. `names_variable` backs both
 * JSON flavours of `is_agy_mcp_entry`, and `printed_tuple` only formats the refusal in
 * `agy_mcp_server_value`.
 */
#include "system/posix_hooks.hpp"

#include "text.hpp"

#include <stdexcept>

namespace zarv::system::posix_hooks {

namespace {

bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Any other character, such as a blank, an apostrophe or '$', forces quoting.
    return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// The further words as a message prints a fixed list: ('a', 'b') and ('a',).
std::string printed_tuple(const std::vector<std::string>& words) {
    std::string out = "(";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quoted(words[i]);
    }
    // A single word gets a trailing comma, as in ('a',), so it still reads as a list.
    if (words.size() == 1) out += ",";
    return out + ")";
}

template <typename Json>
bool names_variable(std::string_view command, const Json& args) {
    // Null, object or text args are never this entry.
    if (command != SHELL || !args.is_array()) return false;
    for (const auto& element : args) {
        // A substring match, so any script text that mentions the variable counts.
        if (element.is_string() &&
            element.template get_ref<const std::string&>().find(MCP_SERVER_ENV) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace detail {

std::string sh_quote(std::string_view word) {
    // An empty word must print as '' or it would vanish from the line.
    if (word.empty()) return "''";
    bool safe = true;
    for (char c : word) safe = safe && is_safe(c);
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // An apostrophe cannot sit inside single quotes: the quote closes, the apostrophe goes in
        // double quotes, and the quote reopens. For example, it's becomes 'it'"'"'s'.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

}  // namespace detail

std::string claude_hook_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line += ' ';
        line += detail::sh_quote(argv[i]);
    }
    return line;
}

std::string codex_hook_line(const std::vector<std::string>& argv) { return claude_hook_line(argv); }

std::string agy_hook_line(const std::vector<std::string>& argv) {
    // The redirection binds to the guard command. The echo runs whenever that command ends
    // non-zero.
    return claude_hook_line(argv) + " 2>/dev/null || echo '{\"decision\": \"ask\"}'";
}

std::string claude_project_key(std::string_view resolved) { return std::string(resolved); }

nlohmann::ordered_json agy_mcp_entry() {
    nlohmann::ordered_json entry;
    entry["command"] = std::string(SHELL);
    entry["args"] = nlohmann::ordered_json::array({"-c", std::string(MCP_SCRIPT)});
    return entry;
}

std::string agy_mcp_server_value(std::string_view path, const std::vector<std::string>& args) {
    if (!args.empty()) {
        throw std::invalid_argument("agy's MCP server on macOS takes no arguments: " + printed_tuple(args));
    }
    return std::string(path);
}

bool is_agy_mcp_entry(std::string_view command, const nlohmann::ordered_json& args) {
    return names_variable(command, args);
}

bool is_agy_mcp_entry(std::string_view command, const nlohmann::json& args) {
    return names_variable(command, args);
}

}  // namespace zarv::system::posix_hooks
