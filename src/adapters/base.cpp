#include "adapters/base.hpp"

#include "system.hpp"
#include "text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::base {

namespace fs = std::filesystem;

// ---- helpers -------------------------------------------------------------------------

namespace detail {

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
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= s.size()) throw std::invalid_argument("No escaped character");
            word += s[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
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
            i = j + 1;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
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
    std::vector<std::string> lines = text::splitlines(text::strip(run.out));
    if (run.returncode == 0 && !lines.empty()) return text::strip(lines.front());
    return "unknown";
}

namespace {

// The parts of a slash-separated path, without empty and "." parts.
std::vector<std::string> parts_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        i = j + 1;
    }
    return parts;
}

// How many links one resolution may follow before it counts as a loop.
constexpr int MAX_LINKS = 40;

}  // namespace

std::optional<fs::path> lenient_real_path(const fs::path& path) {
    std::string text = path.string();
    if (text.empty() || text.front() != '/') {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        text = cwd.string() + "/" + text;
    }
    std::deque<std::string> pending;
    for (auto& part : parts_of(text)) pending.push_back(std::move(part));
    std::string result;  // empty: the root
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            std::size_t slash = result.rfind('/');
            result.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        std::string candidate = result + "/" + part;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            // A part that is no link, or does not exist (yet), stays as written.
            result = std::move(candidate);
            continue;
        }
        if (++links > MAX_LINKS) return std::nullopt;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n;
        for (;;) {
            n = ::readlink(candidate.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) < target.size()) break;
            target.resize(target.size() * 2);
        }
        if (n < 0) {
            result = std::move(candidate);
            continue;
        }
        target.resize(static_cast<std::size_t>(n));
        if (!target.empty() && target.front() == '/') result.clear();
        std::vector<std::string> link_parts = parts_of(target);
        pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
    }
    return fs::path(result.empty() ? std::string("/") : result);
}

std::optional<double> mtime(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto since_epoch = std::chrono::file_clock::to_sys(t).time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace detail

// ---- the interface's default operations ---------------------------------------------

std::vector<std::string> Adapter::command() const {
    const char* value = std::getenv(std::string(command_env()).c_str());
    std::string stripped = value ? text::strip(value) : std::string();
    if (!stripped.empty()) return detail::shell_split(stripped);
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
    const std::string& p = path.native();
    const std::string& b = base.native();
    bool p_absolute = !p.empty() && p.front() == '/';
    bool b_absolute = !b.empty() && b.front() == '/';
    if (p_absolute != b_absolute) return false;
    std::vector<std::string> path_parts = detail::parts_of(p);
    std::vector<std::string> base_parts = detail::parts_of(b);
    if (base_parts.size() > path_parts.size()) return false;
    return std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
}

bool is_under(const std::optional<fs::path>& path, const fs::path& root) {
    if (!path || path->empty()) return false;
    std::optional<fs::path> resolved = detail::lenient_real_path(root);
    if (lies_under(*path, root)) return true;
    return resolved && lies_under(*path, *resolved);
}

std::string named(const std::optional<std::string>& conversation) {
    if (!conversation) throw AdapterError("A resume names its conversation; none was given.");
    return *conversation;
}

std::vector<fs::path> newest_first(const std::vector<fs::path>& paths) {
    std::vector<std::pair<double, fs::path>> keyed;
    keyed.reserve(paths.size());
    for (const auto& p : paths) keyed.emplace_back(detail::mtime(p).value_or(0.0), p);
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
        if (t && *t >= since) out.push_back(p);
    }
    return out;
}

}  // namespace zarv::adapters::base
