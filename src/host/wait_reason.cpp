// Why a finished or sent-back task waits: what its card shows and what ZUZ
// is told.
#include "host/host.hpp"

namespace zarv::host {

namespace {
const char QA_DID_NOT_FINISH[] = "QA did not finish.";
}

std::optional<WaitReason> SessionManager::wait_reason(const db::Task& task) const {
    // Ordered so that the database is read only when needed: a task that is
    // not awaiting publication costs no read at all.
    if (task.status == db::TaskStatus::REJECTED) {
        // A stored reason (a send-back that could not start) outranks the
        // note waiting for the worker.
        if (task.auto_approve_error) return WaitReason{"send_back_failed", task.auto_approve_error};
        if (task.request) return WaitReason{"resuming", std::nullopt};
    }
    if (task.status != db::TaskStatus::AWAITING_PUBLICATION) return std::nullopt;

    if (db::left_to_operator(root, task)) {
        std::optional<std::string> findings;
        const std::vector<db::Session> qa = db::qa_rows(root, task.id);
        if (!qa.empty() && qa.back().verdict) findings = qa.back().notes;
        if (findings && !findings->empty()) return WaitReason{"qa_needs_you", findings};
        return WaitReason{"qa_needs_you", QA_DID_NOT_FINISH};
    }
    // The hold box outranks a stored reason: a held task never shows a
    // failure.
    if (task.wait_for_approval) return WaitReason{"held", std::nullopt};
    // A stored reason counts by its presence, an empty one too.
    if (task.auto_approve_error) {
        if (db::conflict_waits(root, task)) return WaitReason{"conflict", task.auto_approve_error};
        return WaitReason{"auto_approve_failed", task.auto_approve_error};
    }
    return WaitReason{"not_auto_approved", std::nullopt};
}

}  // namespace zarv::host
