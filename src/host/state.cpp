// The state snapshot of one host, built afresh at every call.
#include "host/state.hpp"

#include "adapters/registry.hpp"
#include "agent_settings/agent_settings.hpp"
#include "orchestrator/ends.hpp"
#include "text.hpp"
#include "version.hpp"

#include <mutex>

namespace zarv::state {

namespace fs = std::filesystem;

// ---- the self-test reads ---------------------------------------------------------------

namespace {

std::mutex g_reads_mutex;
SelftestReads g_reads;

}  // namespace

void register_selftest_reads(SelftestReads reads) {
    std::lock_guard<std::mutex> guard(g_reads_mutex);
    g_reads = std::move(reads);
}

SelftestReads selftest_reads() {
    SelftestReads reads;
    {
        std::lock_guard<std::mutex> guard(g_reads_mutex);
        reads = g_reads;
    }
    if (!reads.state) reads.state = [](const std::string& program) { return adapters::detail::selftest_entry(program); };
    if (!reads.status) reads.status = [](const std::string&, const std::string&) { return nlohmann::json(); };
    if (!reads.banner) {
        reads.banner = [](const std::string&, const nlohmann::json&, const std::string&) { return std::string(); };
    }
    return reads;
}

// ---- helpers -------------------------------------------------------------------------------

namespace {

template <class T>
Json opt(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Json(*value);
}

std::optional<std::int64_t> live_or_none(const HostView& view, const std::optional<std::int64_t>& id) {
    if (id && view.live.count(*id) != 0) return id;
    return std::nullopt;
}

// The row of a session the host remembers.  A row that no longer exists
// counts as no session: one missing row must not fail every later snapshot.
std::optional<db::Session> remembered_row(const fs::path& root, const std::optional<std::int64_t>& id) {
    if (!id) return std::nullopt;
    try {
        return db::get_session(root, *id);
    } catch (const db::ZarvDataError&) {
        return std::nullopt;
    }
}

// A settings row's program, when it names one.
std::optional<std::string> row_cli(const agent_settings::Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto found = row.find("cli");
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> or_stored_default(std::optional<std::string> cli) {
    if (cli && !cli->empty()) return cli;
    return adapters::stored_default();
}

}  // namespace

// ---- the host core's view ----------------------------------------------------------------

HostView view_of(const host::SessionManager& manager) {
    HostView view;
    view.root = manager.root;
    const std::vector<std::int64_t> live = manager.live_sessions();
    view.live = std::set<std::int64_t>(live.begin(), live.end());
    view.zuz_last = manager.last_session(db::ZUZ_ROLE);
    view.apm_last = manager.last_session(db::APM_ROLE);
    view.last_session = [&manager](const std::string& key) { return manager.last_session(std::string_view(key)); };
    view.started_at = manager.started_at;
    view.zuz_unavailable = manager.zuz_unavailable;
    view.apm_unavailable = manager.apm_unavailable;
    view.review_unavailable = manager.review_unavailable;
    view.auto_flow = manager.auto_flow;
    view.worker_cap = [&manager] { return static_cast<std::int64_t>(manager.worker_cap()); };
    view.flow_stopped = manager.flow_stopped;
    view.selftest = manager.selftest;
    view.wait_reason = [&manager](const db::Task& task) { return manager.wait_reason(task); };
    return view;
}

Json snapshot(const host::SessionManager& manager) { return build(view_of(manager), selftest_reads()); }

// ---- the rules ------------------------------------------------------------------------------

namespace detail {

std::optional<std::string> zuz_cli(const fs::path& root, std::optional<std::int64_t> last) {
    if (const std::optional<db::Session> row = remembered_row(root, last)) return or_stored_default(row->cli);
    const agent_settings::Loaded loaded = agent_settings::load(root, {});
    std::optional<std::string> cli;
    if (loaded.settings.is_object() && loaded.settings.contains("zuz")) cli = row_cli(loaded.settings["zuz"]);
    return or_stored_default(cli);
}

std::optional<std::string> apm_cli(const fs::path& root, std::optional<std::int64_t> last) {
    if (const std::optional<db::Session> row = remembered_row(root, last)) return or_stored_default(row->cli);
    const agent_settings::Loaded loaded = agent_settings::load(root, {});
    const agent_settings::Json& settings = loaded.settings;
    std::optional<std::string> cli;
    if (settings.is_object()) {
        auto apm = settings.find("apm");
        if (apm != settings.end() && apm->is_object() && !apm->empty()) {
            // A saved APM row names its own program, or none.
            cli = row_cli(*apm);
        } else if (settings.contains("zuz")) {
            cli = row_cli(settings["zuz"]);
        }
    }
    return or_stored_default(cli);
}

Json review(const HostView& view, const std::string& caller) {
    const std::optional<std::int64_t> last =
        view.last_session ? view.last_session(db::review_role(caller)) : std::nullopt;
    std::optional<std::string> report;
    if (const std::optional<db::Session> row = remembered_row(view.root, last)) report = row->notes;
    std::optional<std::string> unavailable;
    if (auto found = view.review_unavailable.find(caller); found != view.review_unavailable.end()) {
        unavailable = found->second;
    }
    Json out = Json::object();
    out["live_session"] = opt(live_or_none(view, last));
    out["last_session"] = opt(last);
    out["report"] = opt(report);
    out["unavailable"] = opt(unavailable);
    return out;
}

std::optional<std::string> brief_title(const std::optional<std::string>& brief) {
    for (const std::string& raw : text::splitlines(brief.value_or(""))) {
        const std::string stripped = text::strip(raw);
        if (stripped.empty()) continue;
        std::u32string cps = text::decode(stripped);
        if (cps.size() > BRIEF_TITLE_CHARS) cps.resize(BRIEF_TITLE_CHARS);
        return text::encode(cps);
    }
    return std::nullopt;
}

Json task(const HostView& view, const db::Task& task, const std::optional<db::Session>& session,
          const std::vector<db::Session>& qa, const db::WaitMap& waits) {
    Json depends_on = Json::array();
    for (std::int64_t named : task.depends_on) depends_on.push_back(db::format_task_id(named));
    Json waits_for = Json::array();
    if (task.status == db::TaskStatus::PENDING && waits.contains(task.id)) {
        for (const auto& [named, status] : waits.at(task.id)) {
            Json wait = Json::object();
            wait["task_id"] = db::format_task_id(named);
            wait["status"] = std::string(db::to_text(status));
            waits_for.push_back(std::move(wait));
        }
    }
    std::optional<std::string> cli;
    std::optional<std::string> model;
    std::optional<std::int64_t> attempt;
    std::optional<std::int64_t> last;
    std::optional<std::string> last_status;
    if (session) {
        cli = session->cli && !session->cli->empty() ? *session->cli : std::string(db::LEGACY_CLI);
        model = session->model;
        attempt = session->attempt;
        last = session->id;
        last_status = std::string(db::to_text(session->status));
    }
    Json actions = Json::array();
    for (const std::string& word : orchestrator::valid_actions(task)) actions.push_back(word);
    Json wait_reason = nullptr;
    if (view.wait_reason) {
        if (const std::optional<host::WaitReason> reason = view.wait_reason(task)) {
            wait_reason = Json::object();
            wait_reason["kind"] = reason->kind;
            if (reason->reason) wait_reason["reason"] = *reason->reason;
        }
    }
    const std::optional<std::int64_t> qa_last =
        view.last_session ? view.last_session("qa:" + std::to_string(task.id)) : std::nullopt;
    Json qa_map = Json::object();
    qa_map["live_session"] = opt(live_or_none(view, qa_last));
    qa_map["verdict"] = qa.empty() ? Json(nullptr) : opt(qa.back().verdict);
    qa_map["rounds"] = db::qa_rounds(qa);
    qa_map["left"] = db::is_left(task, qa, session);

    Json out = Json::object();
    out["id"] = task.id;
    out["task_id"] = task.task_id();
    out["name"] = task.name;
    out["status"] = std::string(db::to_text(task.status));
    out["wait_for_approval"] = task.wait_for_approval;
    out["attempt"] = opt(attempt);
    out["complexity"] = opt(task.complexity);
    out["plan_refs"] = task.plan_refs;
    out["depends_on"] = std::move(depends_on);
    out["waits_for"] = std::move(waits_for);
    out["cli"] = opt(cli);
    out["model"] = opt(model);
    out["live_session"] = opt(live_or_none(view, last));
    out["last_session"] = opt(last);
    out["last_session_status"] = opt(last_status);
    out["actions"] = std::move(actions);
    out["wait_reason"] = std::move(wait_reason);
    out["qa"] = std::move(qa_map);
    return out;
}

std::optional<Json> selftest(const adapters::base::Adapter& adapter, const std::optional<std::string>& version,
                             const std::optional<std::string>& verified, const SelftestReads& reads) {
    const std::string name(adapter.name());
    const std::string label(adapter.label());
    const nlohmann::json current = reads.state(name);
    const auto about = [&current](const std::string& v) {
        return current.is_object() && current.contains("version") && current["version"] == v;
    };
    const auto entry = [&current](const char* key, nlohmann::json fallback) -> nlohmann::json {
        if (current.is_object() && current.contains(key)) return current[key];
        return fallback;
    };
    Json item = Json::object();
    item["cli"] = name;
    item["label"] = label;
    if (version) {
        const bool is_about = about(*version);
        item["version"] = *version;
        item["status"] = is_about ? Json(entry("status", "starting")) : Json("starting");
        item["banner"] = reads.banner(label, current, *version);
        item["log"] = is_about ? Json(entry("log", nullptr)) : Json(nullptr);
        return item;
    }
    if (!verified) return std::nullopt;
    const nlohmann::json row = reads.status(name, *verified);
    if (!row.is_object()) return std::nullopt;
    const nlohmann::json status = row.contains("status") ? row["status"] : nlohmann::json();
    nlohmann::json shown = about(*verified) ? current : nlohmann::json::object();
    shown["version"] = *verified;
    shown["status"] = status;
    item["version"] = *verified;
    item["status"] = Json(status);
    item["banner"] = reads.banner(label, shown, *verified);
    item["log"] = row.contains("log") ? Json(row["log"]) : Json(nullptr);
    return item;
}

}  // namespace detail

// ---- the build -------------------------------------------------------------------------------

Json build(const HostView& view, const SelftestReads& reads) {
    const fs::path& root = view.root;

    // One query each, whatever the number of tasks.
    const auto attempts = db::latest_sessions_of_open_tasks(root);
    const auto qa_rows = db::qa_rows_of_open_tasks(root);
    const std::vector<db::Task> open = db::list_open_tasks(root);
    std::vector<db::Task> pending;
    for (const db::Task& task : open) {
        if (task.status == db::TaskStatus::PENDING) pending.push_back(task);
    }
    const db::WaitMap waits = db::waits_for(root, pending);

    Json host = Json::object();
    // A folder written with a final separator is still named by its last
    // component.
    host["project"] = (root.has_filename() ? root.filename() : root.parent_path().filename()).string();
    host["root"] = root.string();
    host["version"] = std::string(VERSION);
    host["protocol"] = PROTOCOL_VERSION;
    host["started_at"] = opt(view.started_at);

    Json zuz = Json::object();
    zuz["live_session"] = opt(live_or_none(view, view.zuz_last));
    zuz["last_session"] = opt(view.zuz_last);
    zuz["unavailable"] = opt(view.zuz_unavailable);
    zuz["cli"] = opt(detail::zuz_cli(root, view.zuz_last));
    zuz["review"] = detail::review(view, std::string(db::ZUZ_ROLE));

    Json apm = Json::object();
    apm["live_session"] = opt(live_or_none(view, view.apm_last));
    apm["brief_title"] = opt(detail::brief_title(db::apm_brief(root)));
    apm["unavailable"] = opt(view.apm_unavailable);
    apm["cli"] = opt(detail::apm_cli(root, view.apm_last));
    apm["review"] = detail::review(view, std::string(db::APM_ROLE));

    Json flow = Json::object();
    flow["on"] = view.auto_flow;
    flow["cap"] = view.worker_cap ? view.worker_cap() : agent_settings::WORKER_CAP;
    flow["stopped"] = opt(view.flow_stopped);

    static const std::vector<db::Session> no_qa;
    Json tasks = Json::array();
    for (const db::Task& task : open) {
        std::optional<db::Session> attempt;
        if (auto found = attempts.find(task.id); found != attempts.end()) attempt = found->second;
        auto rows = qa_rows.find(task.id);
        tasks.push_back(detail::task(view, task, attempt, rows == qa_rows.end() ? no_qa : rows->second, waits));
    }

    Json selftest = Json::array();
    for (const auto& [program, entry] : view.selftest) {
        if (std::optional<Json> item = detail::selftest(adapters::get(program), entry.version, entry.verified, reads)) {
            selftest.push_back(std::move(*item));
        }
    }

    const db::CompletedMark mark = db::completed_mark(root);
    Json completed = Json::object();
    completed["count"] = mark.count;
    completed["last"] = opt(mark.last);
    completed["merged"] = mark.merged;

    Json out = Json::object();
    out["host"] = std::move(host);
    out["zuz"] = std::move(zuz);
    out["apm"] = std::move(apm);
    out["flow"] = std::move(flow);
    out["tasks"] = std::move(tasks);
    out["selftest"] = std::move(selftest);
    out["completed"] = std::move(completed);
    return out;
}

}  // namespace zarv::state
