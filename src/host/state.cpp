// The state snapshot of one host, built afresh at every call.
#include "host/state.hpp"

#include "adapters/registry.hpp"
#include "agent_settings/agent_settings.hpp"
#include "orchestrator/ends.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "version.hpp"

#include <mutex>
#include <unordered_map>

namespace zarv::state {

namespace fs = std::filesystem;

// ---- the self-test reads ---------------------------------------------------------------

namespace {

// Guards g_reads, because register_selftest_reads replaces it while selftest_reads copies it out.
std::mutex g_reads_mutex;
// Starts with all three functions empty. selftest_reads fills any empty one with a fallback on its
// own copy, never here.
SelftestReads g_reads;

}  // namespace

void register_selftest_reads(SelftestReads reads) {
    std::lock_guard<std::mutex> guard(g_reads_mutex);
    // The whole set is replaced. Registering a set with an empty member empties that read too, and
    // selftest_reads then backfills it with the default.
    g_reads = std::move(reads);
}

SelftestReads selftest_reads() {
    SelftestReads reads;
    {
        std::lock_guard<std::mutex> guard(g_reads_mutex);
        // Only the copy is made under the lock. Filling in fallbacks and every later call through
        // the returned functions run without holding it.
        reads = g_reads;
    }
    // Each empty read gets a fallback on the copy: the adapters' self-test entry for state, a
    // default-constructed (null) JSON for status, and an empty banner.
    if (!reads.state) reads.state = [](const std::string& program) { return adapters::detail::selftest_entry(program); };
    if (!reads.status) reads.status = [](const std::string&, const std::string&) { return nlohmann::json(); };
    if (!reads.banner) {
        reads.banner = [](const std::string&, const nlohmann::json&, const std::string&) { return std::string(); };
    }
    return reads;
}

// ---- helpers -------------------------------------------------------------------------------

namespace {

// An absent value becomes JSON null and a present one is converted as it is: optional<int64_t>(7)
// gives 7, nullopt gives null.
template <class T>
Json opt(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Json(*value);
}

// The view is copied into a std::string, so the tree owns its text and does not depend on the row
// the view points into.
Json opt(const std::optional<std::string_view>& value) {
    if (!value) return nullptr;
    return Json(std::string(*value));
}

// A text that may be absent, as a view into the row that holds it.
std::optional<std::string_view> text_view(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

// An id counts as live only when it is in view.live. Id 5 with live {3, 4} gives none, and no id
// gives none.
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
    // None unless the row is an object whose "cli" is a string: {"cli": 3} and {} both give none.
    if (!row.is_object()) return std::nullopt;
    auto found = row.find("cli");
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An empty name counts as none. Both "" and nullopt fall through to adapters::stored_default,
// which may itself be none.
std::optional<std::string> or_stored_default(std::optional<std::string> cli) {
    if (cli && !cli->empty()) return cli;
    return adapters::stored_default();
}

// What one task's map shows beyond its own row: worked out once, then put
// in a tree or written as text alike.
// Its texts are views into the rows, which outlive it.
struct TaskShown {
    std::optional<std::string_view> cli;
    std::optional<std::string_view> model;
    std::optional<std::int64_t> attempt;
    // Id of the task's latest attempt session; live repeats it only while the host holds that
    // session's terminal.
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> live;
    std::optional<std::string_view> last_status;
    std::vector<std::string> actions;
    std::optional<host::WaitReason> wait_reason;
    std::optional<std::int64_t> qa_live;
    std::optional<std::string_view> verdict;
    // QA rounds as db::qa_rounds counts them over this task's QA rows; 0 when it has none.
    std::int64_t rounds = 0;
    // Stays false for every status other than AWAITING_PUBLICATION, since task_shown only asks
    // db::is_left for that one.
    bool left = false;
};

// Without an attempt row, cli, model, attempt, last and last_status stay none, so live is none as
// well. The QA fields and actions are still worked out.
TaskShown task_shown(const HostView& view, const db::Task& task, const db::Session* session,
                     const std::vector<db::Session>& qa) {
    TaskShown shown;
    if (session) {
        // A session whose cli is missing or empty is shown as db::LEGACY_CLI rather than null.
        shown.cli = session->cli && !session->cli->empty() ? std::string_view(*session->cli) : db::LEGACY_CLI;
        shown.model = text_view(session->model);
        shown.attempt = session->attempt;
        shown.last = session->id;
        shown.last_status = db::to_text(session->status);
    }
    shown.live = live_or_none(view, shown.last);
    shown.actions = orchestrator::valid_actions(task);
    if (view.wait_reason) shown.wait_reason = view.wait_reason(task);
    const std::optional<std::int64_t> qa_last =
        view.last_session ? view.last_session("qa:" + std::to_string(task.id)) : std::nullopt;
    shown.qa_live = live_or_none(view, qa_last);
    // The verdict comes from the last element of qa, and may still be none when that row has no
    // verdict.
    if (!qa.empty()) shown.verdict = text_view(qa.back().verdict);
    shown.rounds = db::qa_rounds(qa);
    // Only a task awaiting publication can have been left by QA: its attempt
    // is copied for those alone.
    if (task.status == db::TaskStatus::AWAITING_PUBLICATION) {
        shown.left = db::is_left(task, qa, session ? std::optional<db::Session>(*session) : std::nullopt);
    }
    return shown;
}

// What a pending task waits for; none for any other task.
const db::Waits* waits_of(const db::Task& task, const db::WaitMap& waits) {
    // Only a PENDING task with an entry in waits gets a list. The pointer points into waits and is
    // valid only while that map lives.
    if (task.status != db::TaskStatus::PENDING || !waits.contains(task.id)) return nullptr;
    return &waits.at(task.id);
}

// Why the task waits, as a tree; null when it does not wait.
Json wait_reason_tree(const TaskShown& shown) {
    if (!shown.wait_reason) return nullptr;
    Json wait_reason = Json::object();
    wait_reason["kind"] = shown.wait_reason->kind;
    // "reason" is left out entirely when absent rather than written as null; write_task follows
    // the same rule.
    if (shown.wait_reason->reason) wait_reason["reason"] = *shown.wait_reason->reason;
    return wait_reason;
}

// One task's map as a tree.
Json task_tree(const HostView& view, const db::Task& task, const db::Session* session,
               const std::vector<db::Session>& qa, const db::WaitMap& waits) {
    const TaskShown shown = task_shown(view, task, session, qa);
    Json depends_on = Json::array();
    // Dependencies are shown as formatted task ids, not the numeric ids kept on the task.
    for (std::int64_t named : task.depends_on) depends_on.push_back(db::format_task_id(named));
    Json waits_for = Json::array();
    if (const db::Waits* list = waits_of(task, waits)) {
        for (const auto& [named, status] : *list) {
            Json wait = Json::object();
            wait["task_id"] = db::format_task_id(named);
            wait["status"] = std::string(db::to_text(status));
            waits_for.push_back(std::move(wait));
        }
    }
    Json actions = Json::array();
    for (const std::string& word : shown.actions) actions.push_back(word);
    Json qa_map = Json::object();
    qa_map["live_session"] = opt(shown.qa_live);
    qa_map["verdict"] = opt(shown.verdict);
    qa_map["rounds"] = shown.rounds;
    qa_map["left"] = shown.left;

    // This key order is the order in the snapshot. write_task must write the same keys in the same
    // order, or build_text stops matching json_text::dump of build's tree.
    Json out = Json::object();
    out["id"] = task.id;
    out["task_id"] = task.task_id();
    out["name"] = task.name;
    out["status"] = std::string(db::to_text(task.status));
    out["wait_for_approval"] = task.wait_for_approval;
    out["attempt"] = opt(shown.attempt);
    out["complexity"] = opt(task.complexity);
    out["plan_refs"] = task.plan_refs;
    out["depends_on"] = std::move(depends_on);
    out["waits_for"] = std::move(waits_for);
    out["cli"] = opt(shown.cli);
    out["model"] = opt(shown.model);
    out["live_session"] = opt(shown.live);
    out["last_session"] = opt(shown.last);
    out["last_session_status"] = opt(shown.last_status);
    out["actions"] = std::move(actions);
    out["wait_reason"] = wait_reason_tree(shown);
    out["qa"] = std::move(qa_map);
    return out;
}

// The members of one task's map that the notices read, with the values the
// whole map has for them, in its order.
Json task_noticed(const db::Task& task, const TaskShown& shown) {
    Json qa_map = Json::object();
    qa_map["live_session"] = opt(shown.qa_live);
    Json out = Json::object();
    // Same keys and values as task_tree, in its order, for the members the notices read.
    out["id"] = task.id;
    out["task_id"] = task.task_id();
    out["live_session"] = opt(shown.live);
    out["wait_reason"] = wait_reason_tree(shown);
    out["qa"] = std::move(qa_map);
    return out;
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

// A new view and the reads in force are taken on every call; nothing is cached between snapshots.
Json snapshot(const host::SessionManager& manager) { return build(view_of(manager), selftest_reads()); }

// ---- the rules ------------------------------------------------------------------------------

namespace detail {

// A remembered session row wins even when its cli is empty. Such a row skips the settings and goes
// straight to the stored default. Only when there is no row is the "zuz" settings row consulted.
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
        // The APM row counts only when it is a non-empty object. {"apm": {}} falls back to ZUZ's
        // row, while {"apm": {"model": "x"}} gives none and then the stored default, never ZUZ's
        // program.
        if (apm != settings.end() && apm->is_object() && !apm->empty()) {
            // A saved APM row names its own program, or none.
            cli = row_cli(*apm);
        } else if (settings.contains("zuz")) {
            cli = row_cli(settings["zuz"]);
        }
    }
    return or_stored_default(cli);
}

// The caller's review session is found under db::review_role(caller). Its report is that row's
// notes, and it is null when the row is gone. A caller missing from review_unavailable and one
// mapped to none both show null.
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
    // An absent brief reads as empty text, which has no lines, so the result is none.
    for (const std::string& raw : text::splitlines(brief.value_or(""))) {
        const std::string stripped = text::strip(raw);
        if (stripped.empty()) continue;
        // The line is cut by code points, not bytes, so a multi-byte character is never split. A
        // 130-character line keeps its first 120 characters, and "\n   Plan  \nmore" gives "Plan".
        std::u32string cps = text::decode(stripped);
        if (cps.size() > BRIEF_TITLE_CHARS) cps.resize(BRIEF_TITLE_CHARS);
        return text::encode(cps);
    }
    return std::nullopt;
}

Json task(const HostView& view, const db::Task& task, const std::optional<db::Session>& session,
          const std::vector<db::Session>& qa, const db::WaitMap& waits) {
    // Turns the optional row into the pointer form task_tree and each_task use.
    return task_tree(view, task, session ? &*session : nullptr, qa, waits);
}

// With a current version, status and log come from the entry only when the entry is about that
// version; otherwise status is "starting" and log is null. Failing that, a verified version shows
// its stored status row. With neither, or with a non-object row, there is no item.
std::optional<Json> selftest(const adapters::base::Adapter& adapter, const std::optional<std::string>& version,
                             const std::optional<std::string>& verified, const SelftestReads& reads) {
    const std::string name(adapter.name());
    const std::string label(adapter.label());
    const nlohmann::json current = reads.state(name);
    const auto about = [&current](const std::string& v) {
        // The entry is about v only when it is an object whose "version" equals v exactly.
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
    // The banner sees the current entry when it concerns the verified version, otherwise an empty
    // object. Either way its version and status are overwritten with the verified ones.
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

namespace {

// The rows every snapshot reads: one query each, whatever the number of tasks.
struct Rows {
    // Latest attempt per open task id; a never-started task has no key.
    std::unordered_map<std::int64_t, db::Session> attempts;
    // QA rows per open task id; a task without any has no key, and each_task gives it an empty
    // list.
    std::unordered_map<std::int64_t, std::vector<db::Session>> qa;
    std::vector<db::Task> open;
    db::WaitMap waits;
};

Rows read_rows(const fs::path& root) {
    Rows rows;
    rows.attempts = db::latest_sessions_of_open_tasks(root);
    rows.qa = db::qa_rows_of_open_tasks(root);
    rows.open = db::list_open_tasks(root);
    std::vector<db::Task> pending;
    for (const db::Task& task : rows.open) {
        if (task.status == db::TaskStatus::PENDING) pending.push_back(task);
    }
    // Only pending tasks are asked about, so waits holds nothing for any other task. waits_of
    // still checks the status before reading it.
    rows.waits = db::waits_for(root, pending);
    return rows;
}

// Each open task, oldest first, with its latest attempt (none when it was
// never started) and its QA rows.
template <class Each>
void each_task(const Rows& rows, Each each) {
    // The static empty vector gives a task without QA rows a reference that stays valid through
    // the callback.
    static const std::vector<db::Session> no_qa;
    for (const db::Task& task : rows.open) {
        auto attempt = rows.attempts.find(task.id);
        auto qa = rows.qa.find(task.id);
        each(task, attempt == rows.attempts.end() ? nullptr : &attempt->second,
             qa == rows.qa.end() ? no_qa : qa->second);
    }
}

// The small maps around the task list, in the order the snapshot shows them.

Json host_map(const HostView& view) {
    const fs::path& root = view.root;
    Json host = Json::object();
    // A folder written with a final separator is still named by its last
    // component.
    host["project"] = (root.has_filename() ? root.filename() : root.parent_path().filename()).string();
    host["root"] = root.string();
    host["version"] = std::string(VERSION);
    host["protocol"] = PROTOCOL_VERSION;
    host["started_at"] = opt(view.started_at);
    return host;
}

Json zuz_map(const HostView& view) {
    Json zuz = Json::object();
    zuz["live_session"] = opt(live_or_none(view, view.zuz_last));
    zuz["last_session"] = opt(view.zuz_last);
    zuz["unavailable"] = opt(view.zuz_unavailable);
    // The program is worked out anew from the database and saved settings on every snapshot.
    zuz["cli"] = opt(detail::zuz_cli(view.root, view.zuz_last));
    zuz["review"] = detail::review(view, std::string(db::ZUZ_ROLE));
    return zuz;
}

Json apm_map(const HostView& view) {
    Json apm = Json::object();
    apm["live_session"] = opt(live_or_none(view, view.apm_last));
    // The title comes from the stored APM brief. There is no title when the brief has no non-blank
    // line.
    apm["brief_title"] = opt(detail::brief_title(db::apm_brief(view.root)));
    apm["unavailable"] = opt(view.apm_unavailable);
    apm["cli"] = opt(detail::apm_cli(view.root, view.apm_last));
    apm["review"] = detail::review(view, std::string(db::APM_ROLE));
    return apm;
}

Json flow_map(const HostView& view) {
    Json flow = Json::object();
    flow["on"] = view.auto_flow;
    // A view without a worker_cap function, unlike one from view_of, shows
    // agent_settings::WORKER_CAP.
    flow["cap"] = view.worker_cap ? view.worker_cap() : agent_settings::WORKER_CAP;
    flow["stopped"] = opt(view.flow_stopped);
    return flow;
}

Json selftest_list(const HostView& view, const SelftestReads& reads) {
    Json selftest = Json::array();
    // Items follow the order of view.selftest, and a program with nothing to show is skipped
    // instead of being written as null.
    for (const auto& [program, entry] : view.selftest) {
        if (std::optional<Json> item = detail::selftest(adapters::get(program), entry.version, entry.verified, reads)) {
            selftest.push_back(std::move(*item));
        }
    }
    return selftest;
}

Json completed_map(const fs::path& root) {
    const db::CompletedMark mark = db::completed_mark(root);
    Json completed = Json::object();
    // Count, last and merged are shown as db::completed_mark returns them, with last null when
    // absent.
    completed["count"] = mark.count;
    completed["last"] = opt(mark.last);
    completed["merged"] = mark.merged;
    return completed;
}

// ---- the text written straight from the rows ----
//
// A snapshot of thousands of tasks is mostly task maps: these are written
// piece by piece, in the tree's member order and exactly as json_text::dump
// writes the tree (", " and ": ", ASCII with \u escapes), with no tree built
// per task.

using namespace std::string_view_literals;

// Writes a quoted, escaped JSON string in json_text's format.
void put_text(std::string& out, std::string_view value) { json_text::append_string_literal(out, value); }

// An absent value is written as null, as opt would put it in the tree.
void put(std::string& out, const std::optional<std::string_view>& value) {
    if (value) {
        put_text(out, *value);
    } else {
        json_text::append_null(out);
    }
}

void put(std::string& out, const std::optional<std::string>& value) { put(out, text_view(value)); }

void put(std::string& out, const std::optional<std::int64_t>& value) {
    if (value) {
        json_text::append_integer(out, *value);
    } else {
        json_text::append_null(out);
    }
}

// Elements are separated by ", " to match dump's output, so {"a", "b"} becomes ["a", "b"].
void put_texts(std::string& out, const std::vector<std::string>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", "sv;
        put_text(out, values[i]);
    }
    out += ']';
}

// Must stay in step with task_tree: same keys, same order, same null and omission rules. A key
// added to one and not the other makes build_text differ from the dump of build's tree.
void write_task(std::string& out, const db::Task& task, const TaskShown& shown, const db::WaitMap& waits) {
    out += "{\"id\": "sv;
    json_text::append_integer(out, task.id);
    out += ", \"task_id\": "sv;
    put_text(out, task.task_id());
    out += ", \"name\": "sv;
    put_text(out, task.name);
    out += ", \"status\": "sv;
    put_text(out, db::to_text(task.status));
    out += ", \"wait_for_approval\": "sv;
    json_text::append_boolean(out, task.wait_for_approval);
    out += ", \"attempt\": "sv;
    put(out, shown.attempt);
    out += ", \"complexity\": "sv;
    put(out, task.complexity);
    out += ", \"plan_refs\": "sv;
    put_texts(out, task.plan_refs);
    // The "depends_on" array is opened in this literal and closed by the next one, which also
    // opens "waits_for".
    out += ", \"depends_on\": ["sv;
    for (std::size_t i = 0; i < task.depends_on.size(); ++i) {
        if (i) out += ", "sv;
        put_text(out, db::format_task_id(task.depends_on[i]));
    }
    out += "], \"waits_for\": ["sv;
    if (const db::Waits* list = waits_of(task, waits)) {
        bool first = true;
        for (const auto& [named, status] : *list) {
            if (!first) out += ", "sv;
            first = false;
            out += "{\"task_id\": "sv;
            put_text(out, db::format_task_id(named));
            out += ", \"status\": "sv;
            put_text(out, db::to_text(status));
            out += '}';
        }
    }
    out += "], \"cli\": "sv;
    put(out, shown.cli);
    out += ", \"model\": "sv;
    put(out, shown.model);
    out += ", \"live_session\": "sv;
    put(out, shown.live);
    out += ", \"last_session\": "sv;
    put(out, shown.last);
    out += ", \"last_session_status\": "sv;
    put(out, shown.last_status);
    out += ", \"actions\": "sv;
    put_texts(out, shown.actions);
    out += ", \"wait_reason\": "sv;
    // Only "kind" is written when reason is absent, as in wait_reason_tree.
    if (shown.wait_reason) {
        out += "{\"kind\": "sv;
        put_text(out, shown.wait_reason->kind);
        if (shown.wait_reason->reason) {
            out += ", \"reason\": "sv;
            put_text(out, *shown.wait_reason->reason);
        }
        out += '}';
    } else {
        json_text::append_null(out);
    }
    out += ", \"qa\": {\"live_session\": "sv;
    put(out, shown.qa_live);
    out += ", \"verdict\": "sv;
    put(out, shown.verdict);
    out += ", \"rounds\": "sv;
    json_text::append_integer(out, shown.rounds);
    out += ", \"left\": "sv;
    json_text::append_boolean(out, shown.left);
    out += "}}"sv;
}

// About what one task's map takes, to size the text once.
constexpr std::size_t TASK_TEXT_BYTES = 512;

}  // namespace

// The rows are read once, whatever the number of tasks. Keys go in the order host, zuz, apm, flow,
// tasks, selftest, completed, the same order build_text writes.
Json build(const HostView& view, const SelftestReads& reads) {
    const Rows rows = read_rows(view.root);
    Json out = Json::object();
    out["host"] = host_map(view);
    out["zuz"] = zuz_map(view);
    out["apm"] = apm_map(view);
    out["flow"] = flow_map(view);
    Json tasks = Json::array();
    each_task(rows, [&](const db::Task& task, const db::Session* attempt, const std::vector<db::Session>& qa) {
        tasks.push_back(task_tree(view, task, attempt, qa, rows.waits));
    });
    out["tasks"] = std::move(tasks);
    out["selftest"] = selftest_list(view, reads);
    out["completed"] = completed_map(view.root);
    return out;
}

// noticed is assigned only after the whole text is written, so an exception partway leaves it
// untouched. The notices' task list is built only when noticed is given.
std::string build_text(const HostView& view, const SelftestReads& reads, Json* noticed) {
    const Rows rows = read_rows(view.root);
    std::string out;
    // The reservation is sized by task count: 100 open tasks reserve 1024 + 100 × 512 = 52,224
    // bytes.
    out.reserve(1024 + rows.open.size() * TASK_TEXT_BYTES);
    // The small maps are trees anyway: the notices get them whole.
    Json zuz = zuz_map(view);
    Json apm = apm_map(view);
    Json flow = flow_map(view);
    out += "{\"host\": "sv;
    out += json_text::dump(host_map(view));
    out += ", \"zuz\": "sv;
    out += json_text::dump(zuz);
    out += ", \"apm\": "sv;
    out += json_text::dump(apm);
    out += ", \"flow\": "sv;
    out += json_text::dump(flow);
    Json tasks = Json::array();
    out += ", \"tasks\": ["sv;
    bool first = true;
    each_task(rows, [&](const db::Task& task, const db::Session* attempt, const std::vector<db::Session>& qa) {
        if (!first) out += ", "sv;
        first = false;
        // Worked out once per task and shared by the text and the notices' entry.
        const TaskShown shown = task_shown(view, task, attempt, qa);
        write_task(out, task, shown, rows.waits);
        if (noticed) tasks.push_back(task_noticed(task, shown));
    });
    out += "], \"selftest\": "sv;
    out += json_text::dump(selftest_list(view, reads));
    out += ", \"completed\": "sv;
    out += json_text::dump(completed_map(view.root));
    out += '}';
    if (noticed) {
        *noticed = Json::object();
        (*noticed)["zuz"] = std::move(zuz);
        (*noticed)["apm"] = std::move(apm);
        (*noticed)["flow"] = std::move(flow);
        (*noticed)["tasks"] = std::move(tasks);
    }
    return out;
}

// Takes a new view and the reads in force on each call, as snapshot does.
std::string snapshot_text(const host::SessionManager& manager, Json* noticed) {
    return build_text(view_of(manager), selftest_reads(), noticed);
}

}  // namespace zarv::state
