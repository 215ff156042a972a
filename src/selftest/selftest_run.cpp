// One self-test run of one program at one version: the throwaway project,
// the log, the state entries, the outcome and the clean-up.
#include "selftest/selftest.hpp"

#include "adapters/registry.hpp"
#include "host/host.hpp"
#include "text.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::selftest::detail {

using adapters::base::Adapter;
using adapters::base::AdapterError;

namespace {

std::string int_text(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    return std::string(digits, end);
}

// The current UTC time in the strftime `format`.
std::string utc_format(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char out[64];
    std::size_t n = std::strftime(out, sizeof out, format, &parts);
    return std::string(out, n);
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A new folder "zarv-selftest-…" in the system's temporary folder, for the
// user alone.
fs::path make_temp_folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::optional<fs::path> folder = system::make_temp_folder(base, "zarv-selftest-");
    if (!folder)
        throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder in " + base.string());
    return *folder;
}

// The log file, open for the whole run.
class LogFile {
public:
    LogFile(const fs::path& path, Echo echo) : path_(path), echo_(std::move(echo)) {
        fd_ = system::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // One timed line, written at once, then echoed.
    void line(const std::string& text) {
        raw(utc_format("%H:%M:%S") + " " + text + "\n");
        if (echo_) echo_(text);
    }
    // Bytes straight into the file: no time, no echo.
    void raw(std::string_view data) {
        if (fd_ < 0) return;
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path path_;
    Echo echo_;
    int fd_ = -1;
};

// Removes the tree without following links; every error is ignored, a
// read-only entry being made writable and removed again where the system
// needs that.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& entry : entries) remove_tree(entry);
    }
    fs::remove(path, ec);
    if (!ec) return;
    try {
        system::remove_read_only([](const fs::path& p) { fs::remove(p); }, path,
                                 std::make_exception_ptr(fs::filesystem_error("cannot remove", path, ec)));
    } catch (const std::exception&) {
    }
}

Json null_or(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::string last_output(host::SessionManager* manager) {
    if (!manager) return "(no session)";
    std::optional<std::int64_t> session = manager->last_session(std::int64_t{1});
    if (!session) return "(no output)";
    std::optional<output_buffer::History> history = manager->history(*session);
    if (!history) return "(no output)";
    std::string decoded = text::to_valid_utf8(history->data);
    if (history->dropped != 0)
        return "[dropped " + int_text(static_cast<std::int64_t>(history->dropped)) + " bytes]\n" + decoded;
    return decoded;
}

Result run_one(const Adapter& adapter, const std::string& version, const Echo& echo, const Limits& limits) {
    const std::string name(adapter.name());
    // 1. The stamp, the log's path and the start time.
    const std::string stamp = utc_format("%Y%m%dT%H%M%SZ");
    std::string safe = version;
    for (char& c : safe)
        if (c == ' ' || c == '/') c = '_';
    const fs::path log_path = config_dir() / "selftest" / (name + "-" + safe + "-" + stamp + ".log");
    fs::create_directories(log_path.parent_path());
    const std::string started = iso_now();

    // 2. The start entry.
    Json start = Json::object();
    start["version"] = version;
    start["status"] = "running";
    start["log"] = log_path.string();
    start["started_at"] = started;
    set_state(name, start);

    // 3. The throwaway folder and the pin.
    const fs::path temp = make_temp_folder();
    const fs::path project = temp / "proj";
    const auto [model, effort] = adapter.selftest_pin();

    // 4-6. The log, its header, the run record and `since`.
    LogFile log_file(log_path, echo);
    auto log = [&log_file](const std::string& line) { log_file.line(line); };
    log("zarv self-test: " + std::string(adapter.label()) + " " + version + ", model " + model + ", effort " + effort);
    Run run(log, limits);
    const double since = wall_seconds();

    // 7-8. The guarded part.
    Result result;
    result.cli = name;
    result.version = version;
    result.log = log_path;
    std::exception_ptr escaping;
    try {
        if (system::make_folder(project, 0777) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot make " + project.string());
        scenario(adapter, project, run);
        result.passed = true;
        log("PASSED");
    } catch (const system::Interrupted&) {
        // An interruption is no result: the clean-up runs and it goes on.
        escaping = std::current_exception();
    } catch (const StepFailed& failure) {
        std::string reason = failure.reason;
        // Read before the clean-up quits the manager, which clears histories.
        const std::string output = last_output(run.manager.get());
        bool service_error = false;
        for (const std::string& known : adapter.known_service_errors()) {
            if (output.find(known) != std::string::npos) {
                service_error = true;
                break;
            }
        }
        if (service_error) reason += " (" + std::string(adapter.label()) + " reported a service or configuration error)";
        result.step = failure.step;
        result.name = failure.name;
        result.reason = reason;
        result.inconclusive = service_error || failure.step == 0;
        log(text::upper(result.status()) + " step " + int_text(failure.step) + " (" + failure.name + "): " + reason);
        log("--- last session output (raw history; may be trimmed) ---");
        log_file.raw(output + "\n");
    } catch (const std::exception& error) {
        const std::string repr = error_repr(error);
        result.name = "error";
        result.reason = repr;
        log("FAILED: " + repr);
    } catch (...) {
        escaping = std::current_exception();
    }

    // 9. The clean-up, whatever happened.  An error of the quit escapes and
    // skips the rest (the entry stays "running").
    if (run.manager) run.manager->quit();
    for (const adapters::Registry::Entry& item : adapters::ADAPTERS) {
        try {
            item.adapter->untrust_under(project);
        } catch (const AdapterError& error) {
            log("could not remove " + project.string() + " from " + std::string(item.adapter->label()) +
                "'s trusted folders: " + error.what());
        }
    }
    try {
        std::int64_t removed = adapter.forget_under(project, since);
        log("removed " + int_text(removed) + " records of the run");
    } catch (const system::Interrupted&) {
        throw;
    } catch (const std::exception& error) {
        log("could not remove the run's records: " + error_repr(error));
    }
    remove_tree(temp);

    // 10. The log is closed before the files are written.
    log_file.close();
    if (escaping) std::rethrow_exception(escaping);

    // 11-12. A pass is recorded; the end entry.
    if (result.passed) record(name, version);
    Json end = Json::object();
    end["version"] = version;
    end["status"] = result.status();
    end["step"] = result.step ? Json(*result.step) : Json(nullptr);
    end["name"] = null_or(result.name);
    end["reason"] = null_or(result.reason);
    end["log"] = log_path.string();
    end["started_at"] = started;
    end["ended_at"] = iso_now();
    set_state(name, end);
    return result;
}

}  // namespace zarv::selftest::detail
