// The connections of the agent programs: listing, connecting, models, test
// requests and the start-up clean-up, over the adapter registry and the
// self-test's records.
#include "selftest/connections.hpp"

#include "adapters/registry.hpp"
#include "selftest/selftest.hpp"
#include "system/system.hpp"

namespace zarv::connections {

namespace fs = std::filesystem;
using adapters::base::Adapter;
using adapters::base::AdapterError;

namespace {

// A two-element array with a missing value as null: (none, "x") gives [null, "x"].
Json pair_list(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    Json out = Json::array();
    out.push_back(first ? Json(*first) : Json(nullptr));
    out.push_back(second ? Json(*second) : Json(nullptr));
    return out;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// True only when the key exists, holds a string and equals `value`; a number or null never
// matches.
bool has_text(const Json& entry, const char* key, std::string_view value) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

// Steps are collected in registry order: every adapter's global steps first, then the project
// steps only when a root is given.
std::vector<std::string> clean_up(const std::optional<fs::path>& root) {
    std::vector<std::string> steps;
    // Every program, installed or not: what older versions wrote may outlive
    // the program.
    for (const adapters::Registry::Entry& item : adapters::ADAPTERS)
        for (std::string& step : item.adapter->clean_global()) steps.push_back(std::move(step));
    if (root) {
        for (const adapters::Registry::Entry& item : adapters::ADAPTERS)
            for (std::string& step : item.adapter->clean_project(*root)) steps.push_back(std::move(step));
    }
    return steps;
}

Json selftest_status(std::string_view name, const std::string& version) {
    const Json entry = selftest::state(name);
    // The entry's log is used only when its version equals the one asked about, so an older
    // version's log is never shown.
    const bool same = has_text(entry, "version", version);
    Json log = nullptr;
    if (same) {
        auto it = entry.find("log");
        if (it != entry.end()) log = *it;
    }
    auto make = [&](std::string_view status, const Json& log_value) {
        Json out = Json::object();
        out["status"] = std::string(status);
        out["version"] = version;
        out["log"] = log_value;
        return out;
    };
    // "running" needs both the entry to say so and some process to hold the lock. An entry left
    // "running" by a dead run falls through to the checks below.
    if (same && has_text(entry, "status", "running") && selftest::running()) return make("running", log);
    // A pending request wins over a finished result of the same version and is reported without a
    // log.
    if (selftest::queued(name)) return make("queued", nullptr);
    if (same) {
        for (const char* finished : {"passed", "failed", "inconclusive"})
            if (has_text(entry, "status", finished)) return make(finished, log);
    }
    // With no matching state entry, a version recorded as passed still reports "passed"; anything
    // else gives null.
    if (selftest::verified(name) == version) return make("passed", nullptr);
    return nullptr;
}

namespace detail {

Json row(const Adapter& adapter) {
    // The status is asked for once and reused for every field; the self-test status is looked up
    // only for a known, non-empty version.
    const adapters::base::Status status = adapter.status();
    Json out = Json::object();
    out["name"] = std::string(adapter.name());
    out["label"] = std::string(adapter.label());
    out["installed"] = status.installed;
    out["version"] = text_or_null(status.version);
    out["connected"] = status.connected;
    out["usable"] = adapters::is_usable(adapter, status);
    out["reason"] = text_or_null(status.reason);
    out["selftest"] = status.version && !status.version->empty() ? selftest_status(adapter.name(), *status.version)
                                                                 : Json(nullptr);
    Json efforts = Json::array();
    for (const std::string& effort : adapter.efforts()) efforts.push_back(effort);
    out["efforts"] = efforts;
    Json presets = Json::object();
    const auto [zuz_model, zuz_effort] = adapter.zuz_preset();
    // The zuz preset is placed as given in a two-element array; the worker preset turns absent
    // members into null.
    presets["zuz"] = Json::array({zuz_model, zuz_effort});
    const adapters::base::ModelEffort worker = adapter.preset("medium");
    presets["worker"] = pair_list(worker.first, worker.second);
    out["presets"] = presets;
    return out;
}

Json still_offered(const std::optional<Json>& last) {
    // A value that is absent or not an object passes through as it is, or as null. Each member of
    // an object is kept unless its "cli" names an adapter with a fixed model list that lacks the
    // member's "model". A missing or non-string model counts as not offered. Members whose cli is
    // unknown or whose adapter has a dynamic list are kept.
    if (!last || !last->is_object()) return last ? *last : Json(nullptr);
    Json out = Json::object();
    for (auto it = last->begin(); it != last->end(); ++it) {
        const Json& value = it.value();
        const Adapter* adapter = nullptr;
        if (value.is_object()) {
            auto cli = value.find("cli");
            if (cli != value.end() && cli->is_string()) adapter = adapters::ADAPTERS.find(cli->get_ref<const std::string&>());
        }
        if (adapter && adapter->fixed_models()) {
            bool offered = false;
            auto model = value.find("model");
            if (model != value.end() && model->is_string()) {
                // A built-in list: no process runs.
                for (const std::string& id : adapter->models())
                    offered = offered || id == model->get_ref<const std::string&>();
            }
            if (!offered) continue;
        }
        out[it.key()] = value;
    }
    return out;
}

std::optional<std::vector<std::string>> login(const Adapter& adapter, const adapters::base::Status& status) {
    std::optional<std::vector<std::string>> tail = adapter.login_args();
    // No sign-in command is offered when the adapter has no login arguments, is already connected
    // or is not installed.
    if (!tail || status.connected || !status.installed) return std::nullopt;
    std::vector<std::string> command;
    try {
        command = adapter.command();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (command.empty()) return std::nullopt;
    std::optional<std::string> found = system::find_cli(command.front());
    if (!found) return std::nullopt;
    // Absolute: the app runs it in a terminal window of its own, whose PATH
    // may differ.
    std::vector<std::string> argv{fs::absolute(fs::path(*found)).string()};
    // The rest of the command's words are kept, then the login arguments follow. For example,
    // command ["x", "--a"] with tail ["login"] gives [absolute x, "--a", "login"].
    argv.insert(argv.end(), command.begin() + 1, command.end());
    argv.insert(argv.end(), tail->begin(), tail->end());
    return argv;
}

}  // namespace detail

Json list_connections() {
    Json rows = Json::array();
    // One row per registry entry, in registry order.
    for (const adapters::Registry::Entry& item : adapters::ADAPTERS) rows.push_back(detail::row(*item.adapter));
    Json out = Json::object();
    out["connections"] = rows;
    out["last"] = detail::still_offered(adapters::last_choice());
    return out;
}

Json models(std::string_view name) {
    const Adapter& adapter = adapters::get(name);
    Json out = Json::object();
    Json ids = Json::array();
    for (const std::string& id : adapter.models()) ids.push_back(id);
    out["models"] = ids;
    Json efforts = Json::array();
    for (const std::string& effort : adapter.efforts()) efforts.push_back(effort);
    out["efforts"] = efforts;
    return out;
}

std::pair<std::vector<std::string>, Json> connect(std::string_view name) {
    const Adapter& adapter = adapters::get(name);
    std::vector<std::string> steps = adapter.connect();
    // Read after the connect, so the status shows its effect.
    const adapters::base::Status status = adapter.status();
    // A self-test is queued only for a connected program with a known, non-empty version that
    // still needs a check, and only when none is already running or queued.
    if (status.connected && status.version && !status.version->empty() &&
        selftest::needs_check(adapter.name(), *status.version)) {
        Json current = selftest_status(adapter.name(), *status.version);
        // Null (nothing known) becomes an empty object, so the checks below find no status and the
        // test is queued.
        if (!current.is_object()) current = Json::object();
        if (!has_text(current, "status", "running") && !has_text(current, "status", "queued"))
            selftest::queue(adapter.name());
    }
    Json result = Json::object();
    result["connected"] = status.connected;
    result["reason"] = text_or_null(status.reason);
    if (std::optional<std::vector<std::string>> argv = detail::login(adapter, status)) {
        Json words = Json::array();
        for (const std::string& word : *argv) words.push_back(word);
        result["login"] = words;
    }
    return {std::move(steps), std::move(result)};
}

Json test(std::string_view name) {
    const Adapter& adapter = adapters::get(name);
    // Only an installed version is required; queue then leaves the marker and launches a
    // background run whether or not the program is connected.
    if (!adapter.version()) throw AdapterError(std::string(adapter.label()) + " is not installed.");
    selftest::queue(adapter.name());
    Json out = Json::object();
    out["queued"] = std::string(name);
    return out;
}

}  // namespace zarv::connections
