// The request step: the work that ZUZ's tools and the send-backs leave in a
// task's request column, taken once.  On a card that waits for publication
// the request is ZUZ's publish or send-back; on a rejected task it is the
// note for the worker's next attempt.
#include "host/host.hpp"

#include "adapters/agent_assets.hpp"
#include "orchestrator/publish.hpp"
#include "text.hpp"

namespace zarv::host {

std::optional<std::string> SessionManager::take_request(const db::Task& task) {
    const std::string request = task.request.value_or("");
    const std::string id_text = task.task_id();
    const auto clear = [&] { db::clear_request(root, task.id, request); };

    db::Task current = task;
    if (task.status == db::TaskStatus::AWAITING_PUBLICATION) {
        const std::size_t newline = request.find('\n');
        const std::string kind = request.substr(0, newline);
        std::string note = newline == std::string::npos ? std::string() : request.substr(newline + 1);
        const std::string what = kind == db::REQUEST_PUBLISH ? "published" : "sent back";
        const bool conflict = kind == db::REQUEST_SEND_BACK && db::conflict_waits(root, task);
        // The first true test ends the question.
        const bool left = conflict || db::left_to_operator(root, task) || db::publish_failed(root, task);
        if (task.wait_for_approval || !left) {
            clear();
            return id_text + ": not " + what + " \u2014 held for your review";
        }
        if (kind == db::REQUEST_PUBLISH) {
            clear();
            orchestrator::ApproveResult result;
            try {
                result = approve(task.id);
            } catch (const std::exception& error) {
                // Any failure of the kinds a step survives (git's and the
                // system's as well as the host's) keeps its reason, so the
                // card shows why it waits.
                if (!is_step_error(error)) throw;
                db::set_auto_approve_error(root, task.id, std::string(error.what()));
                return id_text + ": not published \u2014 " + error.what();
            }
            {
                std::lock_guard<std::recursive_mutex> guard(mutex_);
                approvals_.insert_or_assign(task.id, result);
            }
            return id_text + ": published (merge " + result.merge_commit.substr(0, 8) + ")";
        }
        if (kind != db::REQUEST_SEND_BACK || text::is_blank(note)) {
            clear();
            return std::nullopt;
        }
        note = text::strip(note);
        if (conflict) {
            std::vector<std::string> paths;
            try {
                paths = orchestrator::merge_main(root, task.id);
            } catch (const std::exception& error) {
                if (!is_step_error(error)) throw;
                clear();
                db::set_auto_approve_error(root, task.id, std::string(error.what()));
                return id_text + ": not sent back \u2014 " + error.what();
            }
            note = agent_assets::conflict_note(paths) + "\n\nZUZ's note: " + note;
        }
        // Another writer came first: nothing more to do.
        if (!db::send_back(root, task.id, request, note)) return std::nullopt;
        current = db::get_task(root, task.id);
    }

    if (current.status != db::TaskStatus::REJECTED) {
        clear();
        return std::nullopt;
    }
    // A send-back whose worker did not start waits for the operator's retry.
    if (current.auto_approve_error || !current.request) return std::nullopt;
    // No place yet: a later tick resumes the worker.
    if (free_places() <= 0) return std::nullopt;
    const std::string note = *current.request;
    try {
        launch(step(orchestrator::prepare_retry, current.id, std::optional<std::string>(note),
                    std::optional<orchestrator::Choice>(), true));
    } catch (const std::exception& error) {
        if (!is_step_error(error)) throw;
        db::keep_send_back(root, current.id, note, std::string(error.what()));
        return id_text + ": sent back, but could not start \u2014 " + error.what();
    }
    return id_text + ": sent back to its worker";
}

}  // namespace zarv::host
