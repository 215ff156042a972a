// ZUZ's notices: what changed between two state snapshots, told once.
#include "host/zuz_notices.hpp"


#include <algorithm>
#include <set>

namespace zarv::zuz_notices {

namespace fs = std::filesystem;

const std::array<ToldWait, 4> TOLD_WAITS{{
    {"qa_needs_you", "{task} waits \u2014 QA needs you: {reason}"},
    {"conflict",
     "{task} waits \u2014 conflict with main after " + std::to_string(db::CONFLICT_ROUNDS) + " send-backs"},
    {"auto_approve_failed", "{task} waits \u2014 approve failed: {reason}"},
    {"send_back_failed", "{task} waits \u2014 send-back failed: {reason}"},
}};

const std::array<std::pair<std::string_view, std::string_view>, 2> REVIEW_FINISHED{{
    {db::ZUZ_ROLE, "your review finished; read its report ({path}) and triage it"},
    {db::APM_ROLE, "your plan review finished; read its report ({path}) and triage it"},
}};

namespace {

// Fills the template's fields; a value is never scanned for fields itself.
std::string fill(std::string_view templ, const std::vector<std::pair<std::string_view, std::string>>& fields) {
    std::string out;
    std::size_t i = 0;
    while (i < templ.size()) {
        bool replaced = false;
        if (templ[i] == '{') {
            for (const auto& [name, value] : fields) {
                if (templ.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < templ.size() &&
                    templ[i + 1 + name.size()] == '}') {
                    out += value;
                    i += name.size() + 2;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += templ[i++];
    }
    return out;
}

const ToldWait* told_wait(std::string_view kind) {
    for (const ToldWait& wait : TOLD_WAITS) {
        if (wait.kind == kind) return &wait;
    }
    return nullptr;
}

// A JSON integer or null as an optional id.
std::optional<std::int64_t> id_of(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The value under `key` of an object, or null.
const Json& member(const Json& object, std::string_view key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

std::optional<std::string> text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace

bool agents_running(const Json& tasks) {
    if (!tasks.is_array()) return false;
    for (const Json& task : tasks) {
        if (!member(task, "live_session").is_null()) return true;
        if (!member(member(task, "qa"), "live_session").is_null()) return true;
    }
    return false;
}

// ---- Notices ---------------------------------------------------------------------------

Notices::Notices(fs::path root) : root_(std::move(root)) {}

std::vector<std::string> Notices::update(const Json& state, double now, bool told) {
    const Json& tasks = member(state, "tasks");
    std::vector<std::string> items;

    // 1. Waits of a told kind, told when new or of another kind than before.
    std::map<std::int64_t, std::string> waiting;
    // 2. The open tasks, in the snapshot's order.
    std::vector<std::pair<std::int64_t, std::string>> open;
    std::set<std::int64_t> open_ids;
    if (tasks.is_array()) {
        for (const Json& task : tasks) {
            const std::optional<std::int64_t> id = id_of(member(task, "id"));
            if (!id) continue;
            const std::string task_id = text_of(member(task, "task_id")).value_or("");
            open.emplace_back(*id, task_id);
            open_ids.insert(*id);
            const Json& reason = member(task, "wait_reason");
            const std::optional<std::string> kind = text_of(member(reason, "kind"));
            if (!kind) continue;
            const ToldWait* wait = told_wait(*kind);
            if (wait == nullptr) continue;
            waiting[*id] = *kind;
            auto before = waiting_.find(*id);
            if (before == waiting_.end() || before->second != *kind) {
                items.push_back(fill(wait->text, {{"task", task_id}, {"reason", plain(text_of(member(reason, "reason")))}}));
            }
        }
    }

    // 3. Tasks that left the open list: published ones are collected.  They
    // join the collection only once every read of this update succeeded, so
    // an update that fails later finds them again, and names them once.
    std::vector<std::string> published;
    for (const auto& [id, task_id] : open_) {
        if (open_ids.count(id) != 0) continue;
        try {
            if (db::get_task(root_, id).status == db::TaskStatus::DONE) published.push_back(task_id);
        } catch (const db::TaskNotFoundError&) {
            // Deleted: nothing to tell.
        }
    }

    // 4. APM's session ended (or another one is live now): finished through
    // its tool?
    const std::optional<std::int64_t> apm = id_of(member(member(state, "apm"), "live_session"));
    if (apm_ && apm_ != apm) {
        std::optional<db::Session> row;
        try {
            row = db::get_session(root_, *apm_);
        } catch (const db::ZarvDataError&) {
            // A row that no longer exists counts as no session; keeping it
            // remembered would fail every later update.
        }
        if (row && row->changes_applied) items.emplace_back(APM_FINISHED);
    }

    // 5. AUTO-FLOW stopped for a new reason.
    const std::optional<std::string> stopped = text_of(member(member(state, "flow"), "stopped"));
    if (stopped && stopped != flow_stopped_) items.push_back("AUTO-FLOW stopped: " + plain(stopped));

    // 6. Memory, whatever the silence rule decides.
    waiting_ = std::move(waiting);
    open_ = std::move(open);
    apm_ = apm;
    flow_stopped_ = stopped;
    for (std::string& task_id : published) {
        if (approved_.empty()) approved_since_ = now;
        approved_.push_back(std::move(task_id));
    }

    // 7. Silence: the first snapshot, the switch off, or ZUZ not live.
    if (first_ || !told || member(member(state, "zuz"), "live_session").is_null()) {
        first_ = false;
        approved_.clear();
        return {};
    }

    // 8. Publications, with another item or once enough time or tasks have
    // gathered, or when no further publication is under way.
    if (!approved_.empty() &&
        (!items.empty() || approved_.size() >= APPROVALS_AT || now - approved_since_ >= APPROVALS_AFTER ||
         !agents_running(tasks))) {
        std::string joined;
        for (std::size_t i = 0; i < approved_.size(); ++i) {
            if (i != 0) joined += ", ";
            joined += approved_[i];
        }
        items.push_back("published " + joined + " (merged into main)");
        approved_.clear();
    }
    return items;
}

// ---- Reviews -----------------------------------------------------------------------------

Reviews::Reviews(fs::path root)
    : root_(std::move(root)), live_{{std::string(db::ZUZ_ROLE), std::nullopt}, {std::string(db::APM_ROLE), std::nullopt}} {}

std::vector<std::pair<std::string, std::vector<std::string>>> Reviews::update(const Json& state, bool told) {
    std::vector<std::pair<std::string, std::vector<std::string>>> due;
    for (auto& [caller, remembered] : live_) {
        const Json& card = member(state, caller);
        const std::optional<std::int64_t> live = id_of(member(member(card, "review"), "live_session"));
        const std::optional<std::int64_t> last = remembered;
        remembered = live;
        if (!last || last == live) continue;
        if (!told || member(card, "live_session").is_null()) continue;
        const db::Session row = db::get_session(root_, *last);
        if (!row.changes_applied) {
            due.emplace_back(caller, std::vector<std::string>{std::string(REVIEW_NO_REPORT)});
            continue;
        }
        std::string_view templ;
        for (const auto& [who, text] : REVIEW_FINISHED) {
            if (who == caller) templ = text;
        }
        due.emplace_back(caller, std::vector<std::string>{fill(templ, {{"path", row.notes.value_or("")}})});
    }
    return due;
}

}  // namespace zarv::zuz_notices
