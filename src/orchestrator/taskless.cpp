// The starts of the sessions that belong to no task: ZUZ, APM and the
// reviewers; and the operator's STOP on one review.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "agent_settings/agent_settings.hpp"
#include "orchestrator/internal.hpp"

namespace zarv::orchestrator {

namespace fs = std::filesystem;
namespace as = agent_settings;
using db::SessionStatus;

namespace {

// Exactly the two roles in REVIEW_ROLES count as reviews.
bool is_review(const std::string& role) { return role == db::REVIEW_ROLES[0] || role == db::REVIEW_ROLES[1]; }

// Any ZarvDataError is rethrown as an OrchestratorError with the original kept as its nested
// cause.
db::Session read_session(const fs::path& root, std::int64_t session_id) {
    try {
        return db::get_session(root, session_id);
    } catch (const db::ZarvDataError& e) {
        throw OrchestratorError(e.what(), std::current_exception());
    }
}

}  // namespace

namespace detail {

// Settings are loaded against the usable adapters and resolved for APM; a settings error becomes
// an OrchestratorError, so callers catch one kind.
Choice apm_choice(const fs::path& root) {
    const Programs& known = programs();
    const std::vector<const adapters::base::Adapter*> usable = known.usable();
    try {
        const as::Json settings = as::detail::load(root, usable, known.settings).settings;
        const as::Resolved r = as::detail::resolve_apm(settings, usable, known.settings);
        return Choice{r.adapter, r.model, r.effort, r.permission};
    } catch (const as::SettingsError& e) {
        throw OrchestratorError(e.what(), std::current_exception());
    }
}

// The project root itself is trusted and used, as these sessions have no task worktree. Any
// failure undoes the reserved row, so a failed start leaves no live session behind.
SpawnSpec taskless_spec(const fs::path& root, const db::Session& session, const Choice& choice,
                        const std::optional<std::string>& prompt) {
    try {
        trust(choice, root, root);
        return spec(root, session, std::nullopt, choice, prompt, false);
    } catch (...) {
        // The start message goes back before the row is dropped, so that the
        // next start sends it again.
        db::restore_start(root, session);
        db::delete_session(root, session.id);
        throw;
    }
}

}  // namespace detail

SpawnSpec prepare_zuz(const fs::path& project_root) {
    const fs::path root = project_root;
    const Choice choice = detail::adapter_for(root);
    const db::Choice kept = detail::recorded(choice);
    db::Session session;
    try {
        // Every data error from reserve_zuz is reported as an already active ZUZ session.
        session = db::reserve_zuz(root, kept.cli, kept.model, kept.effort);
    } catch (const db::ZarvDataError&) {
        throw OrchestratorError("An ZUZ session is already active.", std::current_exception());
    }
    std::optional<std::string> prompt;
    try {
        // The row's feedback carries a one-shot start marker: the load-review note picks the
        // load-review prompt, the first-start note the first-start prompt, and anything else
        // starts with no prompt.
        if (session.feedback == std::optional<std::string>(db::LOAD_REVIEW_NOTE)) {
            prompt = agent_assets::load_review();
        } else if (session.feedback == std::optional<std::string>(db::FIRST_START_NOTE)) {
            prompt = agent_assets::first_start();
        }
    } catch (...) {
        // An unreadable prompt file must not consume the one-shot start
        // marker nor leave a live ZUZ row that blocks every later start.
        db::restore_start(root, session);
        db::delete_session(root, session.id);
        throw;
    }
    return detail::taskless_spec(root, session, choice, prompt);
}

SpawnSpec prepare_apm(const fs::path& project_root) {
    const fs::path root = project_root;
    const Choice choice = detail::apm_choice(root);
    const db::Choice kept = detail::recorded(choice);
    std::optional<db::Session> session;
    try {
        // Unlike ZUZ, an empty result is not a data error but means no plan was asked for.
        session = db::reserve_apm(root, kept.cli, kept.model, kept.effort);
    } catch (const db::ZarvDataError& e) {
        throw OrchestratorError(e.what(), std::current_exception());
    }
    if (!session) throw OrchestratorError("Nothing to plan: ask ZUZ to call call_apm.");
    std::optional<std::string> prompt;
    try {
        // Absent feedback is passed as an empty string.
        prompt = agent_assets::apm_start(session->feedback.value_or(""));
    } catch (...) {
        db::restore_start(root, *session);
        db::delete_session(root, session->id);
        throw;
    }
    return detail::taskless_spec(root, *session, choice, prompt);
}

SpawnSpec prepare_review(const fs::path& project_root, std::int64_t session_id) {
    const fs::path root = project_root;
    // Only a review row still ACTIVE may start; any other role or status is refused before
    // settings are read.
    const db::Session row = read_session(root, session_id);
    if (!is_review(row.role) || row.status != SessionStatus::ACTIVE) {
        throw OrchestratorError("Session " + internal::num(session_id) + " is not a waiting review.");
    }
    const detail::Programs& known = detail::programs();
    const std::vector<const adapters::base::Adapter*> usable = known.usable();
    Choice choice;
    try {
        const as::Json settings = as::detail::load(root, usable, known.settings).settings;
        const as::Resolved r = as::detail::resolve_review(settings, usable, known.settings);
        choice = Choice{r.adapter, r.model, r.effort, std::nullopt};
    } catch (const as::SettingsError& e) {
        // The waiting review row is deleted, then the settings error is reported with the original
        // as its nested cause.
        db::delete_session(root, row.id);
        throw OrchestratorError(std::string("The review cannot start: ") + e.what(), std::current_exception());
    }
    const db::Choice kept = detail::recorded(choice);
    // False is reported as the review having been stopped before it started.
    if (!db::set_session_choice(root, row.id, kept.cli, kept.model, kept.effort)) {
        throw OrchestratorError("The review was stopped before it started.");
    }
    // Read again so the spec is built from the row with its choice now recorded; its feedback
    // becomes the prompt.
    const db::Session current = db::get_session(root, row.id);
    return detail::taskless_spec(root, current, choice, current.feedback);
}

db::Session stop_review(const fs::path& project_root, std::int64_t session_id) {
    const fs::path root = project_root;
    const db::Session row = read_session(root, session_id);
    if (!is_review(row.role)) {
        throw OrchestratorError("Session " + internal::num(session_id) + " is not a review.");
    }
    // The change happens only from ACTIVE, so of two stops of one review only the first succeeds;
    // the second finds it ended.
    if (!db::set_session_status_if(root, session_id, SessionStatus::ACTIVE, SessionStatus::ABORTED)) {
        throw OrchestratorError("That review has already ended.");
    }
    // The row is read back so the caller sees its ABORTED status.
    return db::get_session(root, session_id);
}

}  // namespace zarv::orchestrator
