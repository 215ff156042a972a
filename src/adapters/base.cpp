/*
 * Shared code for the agent adapters: helpers that split an override command like a shell, run a
 * version query under a time limit, break paths into comparable parts and read modification times,
 * then the Adapter defaults and the path and time rules built on them. command() feeds the other
 * defaults: version() appends --version to its words and hands them to version_of, while
 * available() and missing_reason() use only its first word. Nothing is cached, so every call reads
 * the environment and the files again.
 */
#include "adapters/base.hpp"

#include "paths.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

namespace zarv::adapters::base {

namespace fs = std::filesystem;

// ---- helpers -------------------------------------------------------------------------

namespace detail {

// A single left-to-right scan; in_word records that a word has started even if it is still empty,
// so quotes alone make a word. Example: a '' "b c" gives ["a", "", "b c"].
std::vector<std::string> shell_split(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (blank(c)) {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string is valid but unspecified, so it is cleared before the next word
            // collects into it.
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            // Outside quotes a backslash takes the next character literally, blank or quote
            // included; a trailing backslash throws.
            if (i + 1 >= s.size()) throw std::invalid_argument("No escaped character");
            word += s[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            // Single quotes take everything up to the next single quote literally, backslashes
            // included.
            std::size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos) throw std::invalid_argument("No closing quotation");
            word.append(s.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (;;) {
                if (j >= s.size()) throw std::invalid_argument("No closing quotation");
                if (s[j] == '"') break;
                if (s[j] == '\\') {
                    if (j + 1 >= s.size()) throw std::invalid_argument("No escaped character");
                    if (s[j + 1] == '"' || s[j + 1] == '\\') {
                        word += s[j + 1];
                        j += 2;
                        continue;
                    }
                }
                word += s[j++];
            }
            in_word = true;
            // Skips the closing double quote.
            i = j + 1;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    // Flushes the last word, since the text need not end in a blank.
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> version_of(const std::vector<std::string>& argv, double timeout) {
    system::RunOptions options;
    options.capture = true;
    options.text = true;
    system::CompletedRun run;
    try {
        run = system::run_bounded(argv, timeout, std::nullopt, options);
    } catch (const system::TimeoutExpired&) {
        return std::nullopt;
    } catch (const std::system_error&) {
        // The program cannot be started at all.
        return std::nullopt;
    }
    // Stripping first keeps leading blank lines from making the first line empty.
    std::vector<std::string> lines = text::splitlines(text::strip(run.out));
    // A nonzero exit gives "unknown" even when something was printed.
    if (run.returncode == 0 && !lines.empty()) return text::strip(lines.front());
    return "unknown";
}

namespace {

// The parts of a slash-separated path, without empty and "." parts.
std::vector<std::string> parts_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The <= bound visits the part after the last separator; a trailing separator just yields an
    // empty part that is dropped. Example: /a//./b/ keeps only a and b.
    while (i <= path.size()) {
        std::size_t j = i;
        while (j < path.size() && !system::is_path_separator(path[j])) ++j;
        std::string part = path.substr(i, j - i);
        // Kept parts pass through path_part_key, so all comparisons use its form.
        if (!part.empty() && part != ".") parts.push_back(system::path_part_key(part));
        i = j + 1;
    }
    return parts;
}

}  // namespace

std::optional<double> mtime(const fs::path& path) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable file into nothing instead of an
    // exception.
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // Converted from the file clock to the system clock so the result shares the epoch of the
    // since values it is compared with.
    auto since_epoch = std::chrono::file_clock::to_sys(t).time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace detail

// ---- the interface's default operations ---------------------------------------------

std::vector<std::string> Adapter::command() const {
    const char* value = std::getenv(std::string(command_env()).c_str());
    // An unset variable gives a null pointer, treated like a blank value.
    std::string stripped = value ? text::strip(value) : std::string();
    if (!stripped.empty()) return detail::shell_split(stripped);
    // The default command is one word and is not split.
    return {std::string(default_command())};
}

std::optional<std::string> Adapter::version() const {
    std::vector<std::string> argv = command();
    argv.push_back("--version");
    return detail::version_of(argv, VERSION_TIMEOUT);
}

bool Adapter::available() const { return system::find_cli(command().front()).has_value(); }

std::string Adapter::missing_reason() const {
    return system::cli_missing_reason(name(), label(), command().front());
}

// ---- shared rules ----------------------------------------------------------------------

bool lies_under(const fs::path& path, const fs::path& base) {
    const std::string p = path.string();
    // Roots are checked separately because parts_of drops separators, so /a and a would otherwise
    // give the same parts.
    const std::string b = base.string();
    // Rooted or not, and on the same drive or share where paths have those.
    if (path.has_root_directory() != base.has_root_directory()) return false;
    if (system::path_part_key(path.root_name().string()) != system::path_part_key(base.root_name().string()))
        return false;
    std::vector<std::string> path_parts = detail::parts_of(p);
    std::vector<std::string> base_parts = detail::parts_of(b);
    // The size check stops std::equal from reading past path_parts. Example: base /srv/app matches
    // /srv/app/x but not /srv/apple, whose second part differs.
    if (base_parts.size() > path_parts.size()) return false;
    return std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
}

bool is_under(const std::optional<fs::path>& path, const fs::path& root) {
    if (!path || path->empty()) return false;
    std::optional<fs::path> resolved = paths::real_path(root);
    if (lies_under(*path, root)) return true;
    // A real_path failure leaves only the comparison against root as given.
    return resolved && lies_under(*path, *resolved);
}

std::string named(const std::optional<std::string>& conversation) {
    if (!conversation) throw AdapterError("A resume names its conversation; none was given.");
    return *conversation;
}

std::vector<fs::path> newest_first(const std::vector<fs::path>& paths) {
    std::vector<std::pair<double, fs::path>> keyed;
    keyed.reserve(paths.size());
    // Each path's time is read once here rather than at every comparison; unreadable paths get 0.0
    // and sort last.
    for (const auto& p : paths) keyed.emplace_back(detail::mtime(p).value_or(0.0), p);
    // Descending and stable: times a=5, b unreadable, c=5 give a, c, b.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& [key, p] : keyed) out.push_back(std::move(p));
    return out;
}

std::vector<fs::path> changed_since(const std::vector<fs::path>& paths, double since) {
    std::vector<fs::path> out;
    for (const auto& p : paths) {
        auto t = detail::mtime(p);
        // The bound is inclusive: a time equal to since is kept.
        if (t && *t >= since) out.push_back(p);
    }
    return out;
}

}  // namespace zarv::adapters::base
