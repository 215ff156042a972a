/*
 * Builds command-line text for three shells from argument lists: Claude's line comes straight from
 * the POSIX builder, Codex's is a PowerShell call with every word single-quoted, and agy's is a
 * cmd line whose program path is split by split_windows_path and quoted by folder. The cmd-based
 * builders require each further word to pass is_word, and otherwise throw invalid_argument with
 * the words printed by printed_words. split_windows_path also backs claude_project_key and
 * names_variable, which recognises an existing agy entry by its command's file name and its string
 * arguments.
 */
#include "system/windows_hooks.hpp"

#include "system/posix_hooks.hpp"
#include "text.hpp"

#include <algorithm>
#include <stdexcept>

namespace zarv::system::windows_hooks {

namespace {


// Each word goes through text::quoted, joined by ", " between open and close. With tuple set, a
// single word gets a trailing comma before close, so {"x"} prints as ( quoted x , ); zero words
// print as just open and close.
std::string printed_words(const std::vector<std::string>& words, char open, char close, bool tuple) {
    std::string out(1, open);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quoted(words[i]);
    }
    if (tuple && words.size() == 1) out += ",";
    return out + close;
}

// Templated so that the ordered_json and json overloads of is_agy_mcp_entry share one body.
template <typename Json>
bool names_variable(std::string_view command, const Json& args) {
    // The command's last path part is lowercased, so any folder and any case match:
    // C:\Windows\System32\CMD.EXE gives "cmd.exe".
    std::string name = text::lower(detail::split_windows_path(command).name());
    if (name != "cmd" && name != "cmd.exe") return false;
    // A null or missing args value is not an array and so never matches; only string elements are
    // searched, and a substring hit anywhere counts.
    if (!args.is_array()) return false;
    for (const auto& element : args) {
        if (element.is_string() &&
            element.template get_ref<const std::string&>().find(MCP_SERVER_ENV) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace detail {

// ASCII only, so any byte of a multi-byte UTF-8 character fails, and an empty word fails too.
bool is_word(std::string_view word) {
    if (word.empty()) return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

// The result is the word in single quotes with each quote character doubled, so it's becomes
// 'it''s'.
std::string ps_quote(std::string_view word) {
    // Works on the bytes so that text that is not valid UTF-8 passes through
    // unchanged: the typographic quotes are E2 80 98 to E2 80 9B.
    std::string out = "'";
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c == '\'') {
            out += "''";
            continue;
        }
        // The test i + 2 < size guarantees that both continuation bytes exist before they are
        // read.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < word.size() &&
            static_cast<unsigned char>(word[i + 1]) == 0x80) {
            auto last = static_cast<unsigned char>(word[i + 2]);
            if (last >= 0x98 && last <= 0x9B) {
                std::string quote(word.substr(i, 3));
                // The whole three-byte sequence is written twice, and i += 2 together with the
                // loop's own increment steps past it.
                out += quote + quote;
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out + "'";
}

// Forward slashes become backslashes first, so every later test only looks for '\'.
WindowsPath split_windows_path(std::string_view path) {
    std::string norm(path);
    std::replace(norm.begin(), norm.end(), '/', '\\');

    std::string drive;
    std::string root;
    std::string_view rest = norm;
    if (norm.size() >= 2 && norm[0] == '\\' && norm[1] == '\\') {
        // A network share (\\server\share) or a device (\\?\C:).
        std::string prefix = text::ascii_lower(norm.substr(0, 8));
        // For \\?\UNC\server\share the search starts after the 8-character prefix, so the drive
        // keeps server and share; otherwise it starts after the leading two backslashes. Example:
        // \\server\share\dir\f has separators at 8 and 14, giving drive \\server\share, rest dir\f
        // and anchor \\server\share\.
        std::size_t start = prefix == "\\\\?\\unc\\" ? 8 : 2;
        std::size_t index = norm.find('\\', start);
        std::size_t index2 = index == std::string::npos ? std::string::npos : norm.find('\\', index + 1);
        // Without a second separator, as in \\server, the whole text is the drive and nothing is
        // left for the parts.
        if (index2 == std::string::npos) {
            drive = norm;
            rest = {};
        } else {
            drive = norm.substr(0, index2);
            rest = std::string_view(norm).substr(index2 + 1);
        }
        root = "\\";
    } else if (!norm.empty() && norm[0] == '\\') {
        root = "\\";
        rest = std::string_view(norm).substr(1);
    } else if (norm.size() >= 2 && norm[1] == ':') {
        drive = norm.substr(0, 2);
        if (norm.size() >= 3 && norm[2] == '\\') {
            root = "\\";
            rest = std::string_view(norm).substr(3);
        } else {
            rest = std::string_view(norm).substr(2);
        }
    }

    WindowsPath result;
    result.anchor = drive + root;
    // Empty pieces from doubled separators and "." are dropped; ".." is kept as it stands.
    for (const std::string& part : text::split(rest, "\\")) {
        if (!part.empty() && part != ".") result.parts.push_back(part);
    }
    return result;
}

std::string WindowsPath::text(char sep) const {
    // With no anchor and no parts the result is "." rather than empty text.
    if (anchor.empty() && parts.empty()) return ".";
    std::string out = anchor;
    std::replace(out.begin(), out.end(), '\\', sep);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::string WindowsPath::name() const { return parts.empty() ? std::string() : parts.back(); }

}  // namespace detail

std::string claude_hook_line(const std::vector<std::string>& argv) {
    return posix_hooks::claude_hook_line(argv);
}

std::string codex_hook_line(const std::vector<std::string>& argv) {
    // PowerShell's call operator is needed to run a quoted path as a command, e.g. &
    // 'C:\x\zarv.exe' 'hook'.
    std::string line = "& ";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line += ' ';
        line += detail::ps_quote(argv[i]);
    }
    return line + "; exit $LASTEXITCODE";
}

std::string cmd_program(std::string_view path) {
    detail::WindowsPath split = detail::split_windows_path(path);
    // A path with no folder comes out as text() gives it, e.g. C:\zarv.exe unchanged; an empty
    // path gives ".".
    if (split.parts.size() <= 1) return split.text();
    std::string folders;
    for (std::size_t i = 0; i + 1 < split.parts.size(); ++i) {
        if (i > 0) folders += '\\';
        folders += split.parts[i];
    }
    // Example: C:\bin\zarv.exe has parts {bin, zarv.exe} and becomes C:\"bin"\zarv.exe; a relative
    // a\b\c gives "a\b"\c, since its anchor is empty.
    return split.anchor + "\"" + folders + "\"\\" + split.parts.back();
}

std::string agy_hook_line(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("agy's hook needs the program to run");
    // Only the words after the program are checked; the program path is quoted by cmd_program
    // instead.
    std::vector<std::string> words(argv.begin() + 1, argv.end());
    if (!std::all_of(words.begin(), words.end(), detail::is_word)) {
        throw std::invalid_argument("agy's hook takes plain words after the program: " +
                                    printed_words(words, '[', ']', false));
    }
    std::string line = cmd_program(argv.front());
    for (const std::string& word : words) line += " " + word;
    // 2>nul drops the program's error output, and || runs the fallback when the program cannot
    // start or exits nonzero.
    return line + " 2>nul || " + std::string(ASK_FALLBACK);
}

std::string claude_project_key(std::string_view resolved) {
    return detail::split_windows_path(resolved).text('/');
}

nlohmann::ordered_json agy_mcp_entry() {
    nlohmann::ordered_json entry;
    entry["command"] = std::string(SHELL);
    entry["args"] = nlohmann::ordered_json::array({"/d", "/c", std::string(MCP_SCRIPT)});
    return entry;
}

std::string agy_mcp_server_value(std::string_view path, const std::vector<std::string>& args) {
    if (!std::all_of(args.begin(), args.end(), detail::is_word)) {
        throw std::invalid_argument("agy's MCP server takes plain words after the program: " +
                                    printed_words(args, '(', ')', true));
    }
    // The path is wrapped in double quotes with no escaping inside; example: C:\A B\z.exe with
    // {mcp} gives "C:\A B\z.exe" mcp.
    std::string value = "\"" + std::string(path) + "\"";
    for (const std::string& word : args) value += " " + word;
    return value;
}

bool is_agy_mcp_entry(std::string_view command, const nlohmann::ordered_json& args) {
    return names_variable(command, args);
}

bool is_agy_mcp_entry(std::string_view command, const nlohmann::json& args) {
    return names_variable(command, args);
}

}  // namespace zarv::system::windows_hooks
