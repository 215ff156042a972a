// The self-test's records, files and lock, and its scheduling: which program
// version is tested when, and by which process.
#include "selftest/selftest.hpp"

#include "adapters/files.hpp"
#include "adapters/registry.hpp"
#include "adapters/agent_assets.hpp"
#include "host/host.hpp"
#include "json_text.hpp"
#include "text.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <typeinfo>
#include <unistd.h>

namespace zarv::selftest {

using adapters::base::Adapter;

// ---- records ---------------------------------------------------------------------------

std::string Result::status() const {
    // A passed result reads "passed" even when `inconclusive` is also set.
    if (passed) return "passed";
    return inconclusive ? "inconclusive" : "failed";
}

// ---- files -----------------------------------------------------------------------------

// One rule for the config folder, shared with the registry's usability check,
// which reads the same state file.
fs::path config_dir() { return adapters::detail::config_dir(); }

namespace detail {

// Each path is recomputed from config_dir at every call, so a changed config folder takes effect
// at once.
fs::path versions_path() { return config_dir() / "agent_versions.json"; }
fs::path state_path() { return config_dir() / "selftest" / "state.json"; }
fs::path marker(std::string_view name) { return config_dir() / "selftest" / ("queued-" + std::string(name)); }
fs::path lock_path() { return config_dir() / "selftest.lock"; }

namespace {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path) { return adapters::files::read_if_regular(path); }

using adapters::files::write_all;

}  // namespace

// Any read failure, invalid UTF-8, leading byte-order mark, parse error or non-object top level
// gives an empty object, so a damaged file reads as holding no records.
Json read_json(const fs::path& path) {
    std::optional<std::string> data = read_bytes(path);
    if (!data || !text::valid_utf8(*data)) return Json::object();
    // A byte-order mark is not part of JSON text, although the parser would
    // skip it.
    if (text::starts_with(*data, "\xEF\xBB\xBF")) return Json::object();
    try {
        Json value = json_text::read(*data);
        if (value.is_object()) return value;
    } catch (const json_text::ReadError&) {
    }
    return Json::object();
}

void write_json(const fs::path& path, const Json& data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // replace_extension swaps the last extension, so agent_versions.json is written first as
    // agent_versions.tmp, then moved over the target, and readers see either the old file or the
    // new one.
    fs::path temp = path;
    temp.replace_extension(".tmp");
    const std::string content = json_text::file_text(data);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + temp.string());
    try {
        write_all(fd, content, temp);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A failed close is also treated as an error, and only then is the file moved into place, so a
    // failed write never replaces the target.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + temp.string());
    system::replace(temp, path);
}

void set_state(std::string_view name, const Json& entry) {
    // This reads, changes and rewrites the whole file; a damaged file reads as empty, so it is
    // rewritten with only this entry.
    Json all = read_json(state_path());
    // An existing key keeps its place; a new one goes last.
    all[std::string(name)] = entry;
    write_json(state_path(), all);
}

}  // namespace detail

std::optional<std::string> verified(std::string_view name) {
    // No file, no key, or a value that is not a string all give none.
    Json all = detail::read_json(detail::versions_path());
    auto it = all.find(std::string(name));
    if (it == all.end()) return std::nullopt;
    // A value that is not a text can equal no version.
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void record(std::string_view name, const std::string& version) {
    Json all = detail::read_json(detail::versions_path());
    all[std::string(name)] = version;
    detail::write_json(detail::versions_path(), all);
}

bool needs_check(std::string_view name, const std::string& version) {
    // "unknown" always needs a check; any other version needs one unless it equals the verified
    // version, including when nothing is verified yet.
    if (version == "unknown") return true;
    return verified(name) != version;
}

Json state(std::string_view name) {
    Json all = detail::read_json(detail::state_path());
    auto it = all.find(std::string(name));
    // An entry that is not an object counts as no entry.
    if (it != all.end() && it->is_object()) return *it;
    return Json::object();
}

namespace {

// An entry's value as the banner writes it: a text as it stands, an absent
// value or null as "None", anything else as a message shows it.
std::string value_text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return "None";
    if (it->is_string()) return it->get<std::string>();
    return json_text::show(*it);
}

bool has_text(const Json& entry, const char* key, std::string_view value) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

// With no entry, or an entry for another version, the line says the test is starting; an entry
// whose status is none of the four known ones gives an empty string.
std::string banner_text(std::string_view label, const Json& current, std::string_view version) {
    const std::string head = std::string(label) + " " + std::string(version);
    if (!current.is_object() || !has_text(current, "version", version)) return head + ": self-test starting\u2026";
    if (has_text(current, "status", "running")) return head + ": self-test running\u2026";
    if (has_text(current, "status", "passed")) return head + " verified";
    if (has_text(current, "status", "inconclusive")) {
        return head + ": self-test inconclusive (" + std::string(label) + " service error) \u2014 log: " +
               value_text(current, "log");
    }
    if (has_text(current, "status", "failed")) {
        // Label "X" and version "1.2" give "X 1.2: step 3 failed (name) — log: path", with "None"
        // for any missing field.
        return head + ": step " + value_text(current, "step") + " failed (" + value_text(current, "name") +
               ") \u2014 log: " + value_text(current, "log");
    }
    return "";
}

// ---- the lock --------------------------------------------------------------------------

std::unique_ptr<system::FileLock> lock(bool block) {
    const fs::path path = detail::lock_path();
    // The folder is made first, so the lock file can be created on a fresh machine.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    auto held = std::make_unique<system::FileLock>(path);
    // A non-blocking attempt that finds the lock taken returns nullptr; the FileLock object made
    // here is discarded.
    if (!held->acquire(block)) return nullptr;
    return held;
}

bool running() { return system::lock_held(detail::lock_path()); }

// ---- scheduling ------------------------------------------------------------------------

namespace {

// Wanted before the status query: the version needs a check or, failing
// that, a test of it was asked for.
bool due(const Adapter& adapter, const std::string& version) {
    // needs_check runs first; the request marker is looked at only for a version that is already
    // verified.
    return needs_check(adapter.name(), version) || queued(adapter.name());
}

}  // namespace

namespace detail {

std::optional<std::string> wanted(const Adapter& adapter) {
    std::optional<std::string> version = adapter.version();
    if (!version) return std::nullopt;
    if (!due(adapter, *version)) return std::nullopt;
    // Only now, so a program that needs nothing never runs its status query.
    // A program that is not signed in would only wait on its sign-in screen
    // and fail.
    if (!adapter.status().connected) return std::nullopt;
    return version;
}

void launch_background() {
    // Each call starts one more process; a second process started while one is busy waits for the
    // lock in run_background.
    system::start_background(agent_assets::own_command("zarv.cli", {"selftest", "--background"}));
}

void end_stale_runs() {
    // Both callers call this only once they hold the lock, so any entry still marked "running"
    // belongs to no live run. The file is rewritten only when something changed.
    Json all = read_json(state_path());
    bool changed = false;
    for (auto& [name, entry] : all.items()) {
        (void)name;
        if (!entry.is_object() || !has_text(entry, "status", "running")) continue;
        entry["status"] = "inconclusive";
        entry["reason"] = "the run ended without a result";
        changed = true;
    }
    if (changed) write_json(state_path(), all);
}

}  // namespace detail

std::vector<std::pair<std::string, std::string>> start_if_needed() {
    try {
        // The lock is checked once, and that answer is used for every program and for the launch
        // decision.
        const bool busy = running();
        std::vector<std::pair<std::string, std::string>> mapping;
        for (const adapters::Registry::Entry& item : adapters::ADAPTERS) {
            const Adapter& adapter = *item.adapter;
            std::optional<std::string> version = adapter.version();
            if (!version) continue;
            Json entry = state(adapter.name());
            // A "running" entry for this version counts only while some process holds the lock.
            const bool under_test =
                busy && has_text(entry, "status", "running") && has_text(entry, "version", *version);
            // The status query runs only for a due version, because of the short-circuit in ||.
            if (under_test || (due(adapter, *version) && adapter.status().connected))
                mapping.emplace_back(std::string(adapter.name()), *version);
        }
        // No launch while the lock is held: the busy background loop scans all programs again on
        // each pass and picks up the new work.
        if (!mapping.empty() && !busy) detail::launch_background();
        return mapping;
    } catch (const std::system_error&) {
        // File-system errors included.
        return {};
    }
}

void queue(std::string_view name) {
    const fs::path path = detail::marker(name);
    fs::create_directories(path.parent_path());
    // Without O_TRUNC or O_EXCL, an existing marker is kept and the open still succeeds; the
    // marker is an empty file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    ::close(fd);
    // Launches even when the marker already existed or a run is going on.
    detail::launch_background();
}

bool queued(std::string_view name) {
    // Only its existence counts; a marker that cannot be examined counts as
    // none, like a missing one.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link used as a marker still counts.
    fs::file_status status = fs::symlink_status(detail::marker(name), ec);
    return !ec && fs::exists(status);
}

namespace {

Tester or_default(const Tester& tester) {
    // An empty Tester falls back to run_one with the default Limits.
    if (tester) return tester;
    return [](const Adapter& adapter, const std::string& version, const Echo& echo) {
        return detail::run_one(adapter, version, echo);
    };
}

}  // namespace

std::optional<std::vector<Result>> run(const Echo& echo, const std::optional<std::vector<std::string>>& names,
                                       const Tester& tester) {
    // A foreground run gives up at once when the lock is taken, instead of waiting for the
    // background run.
    std::unique_ptr<system::FileLock> held = lock(false);
    if (!held) return std::nullopt;
    const Tester test = or_default(tester);
    detail::end_stale_runs();
    std::vector<Result> results;
    for (const adapters::Registry::Entry& item : adapters::ADAPTERS) {
        const Adapter& adapter = *item.adapter;
        if (names) {
            bool named = false;
            // Names that match no adapter are ignored; request markers are not removed in this
            // path.
            for (const std::string& name : *names) named = named || name == adapter.name();
            if (!named) continue;
        }
        std::optional<std::string> version = adapter.version();
        if (version) results.push_back(test(adapter, *version, echo));
    }
    return results;
}

std::vector<Result> run_background(const Tester& tester) {
    // Waits for the lock; a lock still not held after waiting is a logic_error.
    std::unique_ptr<system::FileLock> held = lock(true);
    if (!held) throw std::logic_error("The self-test lock was not taken after waiting for it.");
    const Tester test = or_default(tester);
    detail::end_stale_runs();
    std::vector<Result> results;
    // Each (name, version) pair is tried once per process, so a failed test whose version stays
    // unverified, or whose marker comes back, does not loop; the loop ends when no untried pair is
    // wanted.
    std::set<std::pair<std::string, std::string>> tried;
    for (;;) {
        // Every pass looks at all programs again, so a version installed, a
        // test asked for or a program connected meanwhile is picked up.
        const Adapter* picked = nullptr;
        std::string version;
        for (const adapters::Registry::Entry& item : adapters::ADAPTERS) {
            std::optional<std::string> wanted = detail::wanted(*item.adapter);
            if (!wanted || tried.count({std::string(item.adapter->name()), *wanted})) continue;
            picked = item.adapter;
            version = *wanted;
            break;
        }
        if (!picked) break;
        tried.insert({std::string(picked->name()), version});
        std::error_code ec;
        // The marker goes before the test, so a request made during the test leaves a new marker
        // for a later process. A marker that is already gone is not an error.
        fs::remove(detail::marker(picked->name()), ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("cannot remove the request marker", detail::marker(picked->name()), ec);
        // Background tests get no echo function.
        results.push_back(test(*picked, version, nullptr));
    }
    return results;
}

void register_with_host() {
    host::SelftestService service;
    service.start_if_needed = [] {
        std::map<std::string, std::string> out;
        // The std::map orders the entries by program name, not by registry order.
        for (auto& [name, version] : start_if_needed()) out.emplace(name, version);
        return out;
    };
    service.verified = [](const std::string& program) { return verified(program); };
    host::detail::register_selftest(std::move(service));
}

// ---- small shared helpers ----------------------------------------------------------------

namespace detail {

std::string iso_now() {
    using namespace std::chrono;
    // The time is truncated to microseconds; the adjustment below keeps the fraction non-negative
    // for times before the epoch.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto seconds = time_point_cast<std::chrono::seconds>(now);
    std::int64_t micros = (now - seconds).count();
    if (micros < 0) micros += 1000000;
    std::string out = text::utc_text(seconds);  // "YYYY-MM-DDTHH:MM:SS+00:00"
    if (micros != 0) {
        char digits[8];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, micros);
        (void)ec;
        std::string fraction(digits, end);
        // Index 19 is just after "YYYY-MM-DDTHH:MM:SS". 42 microseconds becomes ".000042" there,
        // giving "...:SS.000042+00:00"; a zero fraction adds nothing.
        out.insert(19, "." + std::string(6 - fraction.size(), '0') + fraction);
    }
    return out;
}

std::string error_repr(const std::exception& error) {
    int status = 0;
    const char* mangled = typeid(error).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // When demangling fails the mangled name is used; std::free accepts the null pointer left by
    // that failure.
    std::string kind = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // The kind without its namespaces, as the error's own name.
    std::size_t angle = kind.find('<');
    // The namespace cut is searched only before any '<', so "a::Box<b::T>" becomes "Box<b::T>";
    // without '<', rfind starts at the end. The result looks like runtime_error('msg'), as
    // text::quoted renders it.
    std::size_t cut = kind.rfind("::", angle);
    if (cut != std::string::npos) kind = kind.substr(cut + 2);
    return kind + "(" + text::quoted(error.what()) + ")";
}

}  // namespace detail

}  // namespace zarv::selftest
