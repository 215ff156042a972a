// The operator's actions: each is a thin layer over one orchestrator or
// database step, which makes every check and every change.  The action
// passes the project root, turns the step's refusal into HostError with the
// same message, launches the agent when the step describes one, and keeps
// the little the host remembers: why ZUZ's or APM's last start failed, and
// each program's model list.
#include "host/host.hpp"

#include "adapters/registry.hpp"
#include "agent_settings/agent_settings.hpp"
#include "orchestrator/ends.hpp"
#include "orchestrator/publish.hpp"
#include "text.hpp"
#include "tools/tools.hpp"

#include <algorithm>

namespace zarv::host {

namespace {

using Json = nlohmann::ordered_json;

// The programs in force: the registry, or a test's stand-ins.
const orchestrator::detail::Programs& programs() { return orchestrator::detail::programs(); }

}  // namespace

// ---- agent settings and models ----------------------------------------------------------

nlohmann::ordered_json SessionManager::agent_settings() {
    const orchestrator::detail::Programs& known = programs();
    // Runs every program's status commands: asked anew on every call.
    const std::vector<const adapters::Adapter*> usable = known.usable();
    const agent_settings::Loaded loaded = agent_settings::detail::load(root, usable, known.settings);
    Json names = Json::array();
    for (const adapters::Adapter* adapter : usable) names.push_back(std::string(adapter->name()));
    Json clis = Json::array();
    for (const adapters::Adapter* adapter : known.settings.known) {
        Json efforts = Json::array();
        for (const std::string& effort : adapter->efforts()) efforts.push_back(effort);
        clis.push_back(Json{{"name", std::string(adapter->name())},
                            {"label", std::string(adapter->label())},
                            {"efforts", std::move(efforts)}});
    }
    Json answer = Json::object();
    answer["settings"] = loaded.settings;
    answer["usable"] = std::move(names);
    answer["error"] = loaded.error ? Json(*loaded.error) : Json(nullptr);
    answer["clis"] = std::move(clis);
    return answer;
}

nlohmann::ordered_json SessionManager::set_agent_settings(const nlohmann::ordered_json& data) {
    const orchestrator::detail::Programs& known = programs();
    try {
        agent_settings::detail::save(root, data, known.usable(), known.settings);
    } catch (const agent_settings::SettingsError& error) {
        throw HostError(error.what(), std::current_exception());
    }
    // Read back, so the form shows what is stored now.
    return agent_settings();
}

nlohmann::ordered_json SessionManager::agent_models(const std::string& cli) {
    const adapters::Adapter* adapter = programs().settings.find(cli);
    if (adapter == nullptr) {
        try {
            adapter = &adapters::get(cli);
        } catch (const adapters::AdapterError& error) {
            throw HostError(error.what(), std::current_exception());
        }
    }
    // The version is asked every time: the cache spares only the model query.
    const std::optional<std::string> version = adapter->version();
    auto entry = models_.find(cli);
    if (entry == models_.end() || entry->second.first != version) {
        std::vector<std::string> models;
        try {
            models = adapter->models(MODELS_TIMEOUT);
        } catch (const adapters::AdapterError& error) {
            // The old entry stays; the next call asks again.
            throw HostError(error.what(), std::current_exception());
        }
        entry = models_.insert_or_assign(cli, std::make_pair(version, std::move(models))).first;
    }
    Json models = Json::array();
    for (const std::string& model : entry->second.second) models.push_back(model);
    Json efforts = Json::array();
    for (const std::string& effort : adapter->efforts()) efforts.push_back(effort);
    Json answer = Json::object();
    answer["models"] = std::move(models);
    answer["efforts"] = std::move(efforts);
    return answer;
}

// ---- ZUZ and APM --------------------------------------------------------------------------

namespace {

// Runs a start of ZUZ or APM; a refusal is remembered in `unavailable` only
// while the role has no terminal of this host run, so a start refused
// because the role already runs leaves the card as it was.
template <class Prepare, class Launch, class Live, class Last>
std::int64_t start_role(Prepare&& prepare, Launch&& launch, Live&& live, Last&& last,
                        std::optional<std::string>& unavailable) {
    std::int64_t session_id = 0;
    try {
        session_id = launch(prepare());
    } catch (const HostError& error) {
        const std::optional<std::int64_t> latest = last();
        const std::vector<std::int64_t> running = live();
        if (!latest || std::find(running.begin(), running.end(), *latest) == running.end()) {
            unavailable = error.what();
        }
        throw;
    }
    unavailable.reset();
    return session_id;
}

}  // namespace

std::int64_t SessionManager::start_zuz(std::optional<int> rows, std::optional<int> cols) {
    return start_role([&] { return step(orchestrator::prepare_zuz); },
                      [&](const orchestrator::SpawnSpec& spec) { return launch(spec, rows, cols); },
                      [&] { return live_sessions(); }, [&] { return last_session(db::ZUZ_ROLE); }, zuz_unavailable);
}

std::int64_t SessionManager::start_apm(std::optional<int> rows, std::optional<int> cols) {
    return start_role([&] { return step(orchestrator::prepare_apm); },
                      [&](const orchestrator::SpawnSpec& spec) { return launch(spec, rows, cols); },
                      [&] { return live_sessions(); }, [&] { return last_session(db::APM_ROLE); }, apm_unavailable);
}

void SessionManager::discard_apm() {
    if (!db::discard_apm_brief(root)) throw HostError("APM is running.");
    apm_unavailable.reset();
}

// ---- a task's worker ----------------------------------------------------------------------

std::int64_t SessionManager::summon(std::int64_t task_id, std::optional<int> rows, std::optional<int> cols) {
    return launch(step(orchestrator::prepare_worker, task_id, std::optional<orchestrator::Choice>()), rows, cols);
}

std::int64_t SessionManager::retry(std::int64_t task_id, const std::optional<std::string>& note,
                                   std::optional<int> rows, std::optional<int> cols) {
    // The note goes into the command that starts the agent: measured as it
    // will be sent, surrounding white space stripped.
    const std::string measured = text::strip(note.value_or(""));
    if (const std::optional<std::string> over =
            tools::over_cap(system::caps::NOTE_CHARS, "a note holds", {std::string_view(measured)})) {
        throw HostError(*over + " Shorten the note; the task was not retried.");
    }
    return launch(step(orchestrator::prepare_retry, task_id, note, std::optional<orchestrator::Choice>(), false),
                  rows, cols);
}

// ---- stops, cancel, reject, hold ------------------------------------------------------------

void SessionManager::stop(std::int64_t task_id) { step(orchestrator::stop, task_id); }

void SessionManager::stop_review(std::int64_t session_id) { step(orchestrator::stop_review, session_id); }

orchestrator::CancelResult SessionManager::cancel(std::int64_t task_id, const std::string& reason) {
    // The running host removes the worktree and branch in its tick, once no
    // process of the task is left.
    return step(orchestrator::cancel, task_id, reason, true);
}

orchestrator::RejectResult SessionManager::reject(std::int64_t task_id) { return step(orchestrator::reject, task_id); }

db::Task SessionManager::set_wait_for_approval(std::int64_t task_id, bool on) {
    return step(db::set_wait_for_approval, task_id, on);
}

// ---- approve --------------------------------------------------------------------------------

orchestrator::ApproveResult SessionManager::approve(std::int64_t task_id) {
    // The publication removes the worktree: the task's terminals that are
    // still in their close delay are closed first.  A session that is still
    // active is never touched, whatever the task's state.
    std::vector<Terminal> chosen;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const auto& [session_id, terminal] : ptys_) {
            if (terminal->spec().task() != std::optional<std::int64_t>(task_id)) continue;
            if (db::get_session(root, session_id).status == db::SessionStatus::ACTIVE) continue;
            chosen.push_back(terminal);
        }
    }
    for (const Terminal& terminal : chosen) {
        terminal->stop(grace);  // without the mutex: output and input go on
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        finish(*terminal);
    }
    return step(orchestrator::approve, task_id);
}

}  // namespace zarv::host
