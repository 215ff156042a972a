// The read-only task list: every open task with its latest attempt, the ten
// newest finished tasks and a count of the older ones; or every task of one
// plan node or plan.
#include "tools/internal.hpp"

#include "orchestrator/ends.hpp"
#include "plans/plans.hpp"
#include "project/project.hpp"
#include "text.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace zarv::tools {

namespace {

using Json = nlohmann::ordered_json;
using Rows = std::vector<orchestrator::StatusRow>;

bool finished(db::TaskStatus status) {
    // A status counts as finished only if it appears in detail::FINISHED.
    return std::find(detail::FINISHED.begin(), detail::FINISHED.end(), status) != detail::FINISHED.end();
}

// What each pending card still waits for, read in one call for all of them.
db::WaitMap waits(const fs::path& root, const Rows& listed) {
    // Only pending tasks are passed on, so the map has entries for pending tasks only.
    std::vector<db::Task> pending;
    for (const auto& row : listed)
        if (row.task.status == db::TaskStatus::PENDING) pending.push_back(row.task);
    return db::waits_for(root, pending);
}

// QA's part of a row: nothing until QA gave a verdict.
Json qa_of(const fs::path& root, const db::Task& task) {
    // Only QA rows that carry a verdict count. "rounds" is the number of such rows, and the
    // verdict and findings come from the last one in the order qa_rows returns them.
    std::vector<db::Session> kept;
    for (db::Session& row : db::qa_rows(root, task.id))
        if (row.verdict) kept.push_back(std::move(row));
    Json out = Json::object();
    // The empty object adds no keys when the caller merges it, so a row has no "qa" key until QA
    // has given a verdict.
    if (kept.empty()) return out;
    const db::Session& last = kept.back();
    Json qa = Json::object();
    qa["verdict"] = *last.verdict;
    qa["rounds"] = kept.size();
    qa["left_to_operator"] = db::left_to_operator(root, task);
    qa["findings"] = last.notes ? Json(*last.notes) : Json(nullptr);
    out["qa"] = std::move(qa);
    return out;
}

Json task_row(const fs::path& root, const orchestrator::StatusRow& row, const db::WaitMap& waits) {
    const db::Task& task = row.task;
    const std::optional<db::Session>& latest = row.latest;
    Json out = Json::object();
    out["task_id"] = task.task_id();
    out["name"] = task.name;
    out["status"] = std::string(db::to_text(task.status));
    out["assigned_agent"] = task.assigned_agent;
    // The count is 0 when there is no latest session or it has no attempt number. The absent
    // fields below become null, so every row has the same keys.
    out["attempts"] = latest && latest->attempt ? *latest->attempt : 0;
    out["session_status"] = latest ? Json(std::string(db::to_text(latest->status))) : Json(nullptr);
    out["retry_note"] = latest && latest->feedback ? Json(*latest->feedback) : Json(nullptr);
    std::error_code ec;
    // The error-code form means a check that fails reads as false instead of throwing.
    out["worktree"] = fs::is_directory(project::worktree_path(root, task.task_id()), ec);
    out["wait_for_approval"] = task.wait_for_approval;
    out["updated_at"] = task.updated_at;
    if (!task.depends_on.empty()) {
        Json named = Json::array();
        for (std::int64_t number : task.depends_on) named.push_back(db::format_task_id(number));
        out["depends_on"] = std::move(named);
        // "waits_for" appears only for a pending card that the wait map lists, as entries of the
        // form "<id> (<status>)".
        if (waits.contains(task.id)) {
            Json pending = Json::array();
            for (const auto& [number, status] : waits.at(task.id))
                pending.push_back(db::format_task_id(number) + " (" + std::string(db::to_text(status)) + ")");
            out["waits_for"] = std::move(pending);
        }
    }
    // "conflict" and "publish_failed" appear only when their test holds. The stored error text, or
    // "" when there is none, becomes the value.
    if (db::conflict_waits(root, task)) out["conflict"] = task.auto_approve_error.value_or("");
    if (db::publish_failed(root, task)) out["publish_failed"] = task.auto_approve_error.value_or("");
    const Json qa = qa_of(root, task);
    // Copies the "qa" key, if any, into the row.
    for (auto it = qa.begin(); it != qa.end(); ++it) out[it.key()] = it.value();
    return out;
}

// Lists the tasks whose plan refs name the wanted node (and plan, when one is given), at most
// PLAN_REF_ROWS of them, with "more" counting those left out.
Json tasks_of_plan(const fs::path& root, const Rows& listed, const std::string& plan_ref) {
    std::pair<std::string, std::optional<std::string>> wanted;
    try {
        wanted = plans::split_ref(text::strip(plan_ref));
    } catch (const plans::PlanError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
    // Plain references, not a structured binding: clang before 16 lets no
    // lambda capture one.
    const std::string& node = wanted.first;
    const std::optional<std::string>& plan = wanted.second;
    // Whole parts, compared exactly: alpha-2 never matches alpha-20.
    auto matches = [&](const std::string& ref) {
        const std::size_t slash = ref.find('/');
        const std::string ref_node = ref.substr(0, slash);
        const std::string ref_plan = slash == std::string::npos ? "" : ref.substr(slash + 1);
        return ref_node == node && (!plan || ref_plan == *plan);
    };
    const db::WaitMap pending = waits(root, listed);
    Json rows = Json::array();
    std::size_t matched = 0;
    // Walks `listed` from its end. Every match is counted, but only the first PLAN_REF_ROWS found
    // become rows.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        const db::Task& task = it->task;
        if (std::none_of(task.plan_refs.begin(), task.plan_refs.end(), matches)) continue;
        ++matched;
        if (matched > PLAN_REF_ROWS) continue;
        Json row = task_row(root, *it, pending);
        row["plan_refs"] = task.plan_refs;
        rows.push_back(std::move(row));
    }
    Json out = Json::object();
    out["tasks"] = std::move(rows);
    // "more" is present only when some matches were left out.
    if (matched > PLAN_REF_ROWS) out["more"] = matched - PLAN_REF_ROWS;
    return out;
}

}  // namespace

nlohmann::ordered_json list_tasks(const fs::path& project_root, const std::optional<std::string>& plan_ref) {
    const fs::path root(project_root);
    const Rows listed = orchestrator::status(root);
    // With a plan ref, the finished-task limit does not apply; that path has its own row cap.
    if (plan_ref) return tasks_of_plan(root, listed, *plan_ref);

    // Finished tasks beyond the ten newest (by change time, then id) are
    // only counted, so the reply does not grow with the project's history.
    std::vector<const db::Task*> done;
    for (const auto& row : listed)
        if (finished(row.task.status)) done.push_back(&row.task);
    // Sorting oldest first puts the tasks to hide at the front: with 13 finished and a limit of
    // 10, `older` is 3 and the first three entries are hidden.
    std::sort(done.begin(), done.end(), [](const db::Task* a, const db::Task* b) {
        // The id breaks ties between equal change times, so which tasks are hidden does not depend
        // on the input order.
        return std::tie(a->updated_at, a->id) < std::tie(b->updated_at, b->id);
    });
    const std::size_t older = done.size() > FINISHED_SHOWN ? done.size() - FINISHED_SHOWN : 0;
    std::set<std::int64_t> hidden;
    for (std::size_t i = 0; i < older; ++i) hidden.insert(done[i]->id);

    const db::WaitMap pending = waits(root, listed);
    Json tasks = Json::array();
    // The output keeps the order of `listed` and leaves out only the hidden tasks.
    for (const auto& row : listed)
        if (!hidden.contains(row.task.id)) tasks.push_back(task_row(root, row, pending));

    Json counts = Json::object();
    // Every finished state gets a key, even with a count of 0, and the counts cover only the
    // hidden tasks.
    for (db::TaskStatus state : detail::FINISHED) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < older; ++i) n += done[i]->status == state ? 1 : 0;
        counts[std::string(db::to_text(state))] = n;
    }
    Json out = Json::object();
    out["tasks"] = std::move(tasks);
    out["older_finished"] = std::move(counts);
    return out;
}

}  // namespace zarv::tools
