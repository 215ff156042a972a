// Reviews: ZUZ or APM leaves a waiting review row for the host to launch, and
// the reviewer's findings become a numbered report in the project root.
#include "tools/internal.hpp"

#include "adapters/agent_assets.hpp"
#include "agent_settings/agent_settings.hpp"
#include "text.hpp"

#include <algorithm>

namespace zarv::tools {

// A caller with ZARV_TASK_ID set is refused even when ZARV_ROLE says zuz or apm.
std::string request_review(const fs::path& project_root, const std::string& subject, const std::optional<Env>& env) {
    const std::string caller = role(env);
    if ((caller != db::ZUZ_ROLE && caller != db::APM_ROLE) || detail::variable(env, TASK_ID_ENV))
        throw ToolError("request_review is for ZUZ and APM only.");
    const fs::path root(project_root);

    // Only the switch is read, so no agent program is asked anything.
    const agent_settings::Loaded loaded = agent_settings::load(root, {});
    // Review stays on unless SETTINGS holds an object "review" whose "on" is a boolean. A missing
    // key or a value of another type, such as the text "false", leaves it on.
    bool on = true;
    if (auto review = loaded.settings.find("review"); review != loaded.settings.end() && review->is_object())
        if (auto value = review->find("on"); value != review->end() && value->is_boolean()) on = value->get<bool>();
    if (!on) return "Review is off in SETTINGS; go on without it.";

    const std::string clean = text::strip(subject);
    if (clean.empty())
        throw ToolError("'subject' is empty: name what to review (paths, the commit range), the decisions and what "
                        "to read. No review was started.");
    // The stripped subject's text::length is compared with BRIEF_CHARS. For example, 8,001 is
    // refused and 8,000 passes.
    const std::size_t length = text::length(clean);
    if (length > BRIEF_CHARS)
        throw ToolError("A subject holds at most " + detail::grouped(static_cast<std::int64_t>(BRIEF_CHARS)) +
                        " characters; this one has " + detail::grouped(static_cast<std::int64_t>(length)) +
                        ". Name the files instead of copying them.");

    const std::string start = agent_assets::review_start(caller, clean);
    // One review per caller rests on the database's index alone.
    try {
        // Any ZarvDataError here is answered as a review still running for this caller's review
        // role. The row carries the start text built from the caller and the subject.
        db::insert_review(root, db::review_role(caller), start);
    } catch (const db::ZarvDataError&) {
        std::throw_with_nested(
            ToolError("Your review is still running (REVIEW on your card); wait until it ends, then call again."));
    }
    return std::string("Review started; it runs beside you and takes minutes. ") +
           (caller == db::APM_ROLE ? "Then wait for the user's word before complete_apm_run." : "Then go on.");
}

// Only a session in one of the review roles may finish, and only while its own session row is
// still active.
std::string finish_review(const fs::path& project_root, const std::string& title, const std::string& findings,
                          const std::optional<Env>& env) {
    const std::string own = role(env);
    if (std::find(db::REVIEW_ROLES.begin(), db::REVIEW_ROLES.end(), own) == db::REVIEW_ROLES.end())
        throw ToolError("finish_review is for the reviewer only.");
    const std::optional<std::int64_t> session_id =
        text::parse_int(detail::variable(env, SESSION_ID_ENV).value_or(""));
    // An unset variable is parsed as an empty string, and any value parse_int rejects ends here.
    if (!session_id) throw ToolError("ZARV_SESSION_ID is not set: this session was not launched by the zarv host.");

    const fs::path root(project_root);
    db::Session row;
    try {
        row = db::get_session(root, *session_id);
    } catch (const db::ZarvDataError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
    // The session row must carry the caller's own role. An id that points at another role's row is
    // refused before anything is written.
    if (row.role != own)
        throw ToolError("Session " + std::to_string(*session_id) + " is not this review; nothing written.");
    if (row.status != db::SessionStatus::ACTIVE)
        return "This review was stopped or already finished; nothing written. Stop here.";

    std::string clean_title;
    for (const std::string& word : text::split_whitespace(title)) clean_title += (clean_title.empty() ? "" : " ") + word;
    const std::string body = text::rstrip(text::strip_chars(findings, "\n"));
    if (clean_title.empty() || text::is_blank(body))
        throw ToolError("A review needs a title and findings; nothing was written.");
    // The check ignores case. "Auth flow" becomes "Review: Auth flow", while "API review" stays as
    // it is.
    if (text::lower(clean_title).find("review") == std::string::npos) clean_title = "Review: " + clean_title;

    // Always the project's own checkout, never a worktree; not committed.
    const std::string path = detail::write_report(root, root, clean_title, body, REVIEW_AUTHORS.at(own));
    try {
        // The report is written before the session is closed. If closing fails, the file stays on
        // disk and the call still tells the reviewer to stop.
        db::complete_session(root, *session_id, "Review written.", path);
    } catch (const db::ZarvDataError&) {
        return "Stopped meanwhile; " + path + " stays. Stop here.";
    }
    return "Report " + path + " written. Stop here \u2014 take no further action.";
}

}  // namespace zarv::tools
