// QA's verdict on a worker's submission, recorded once on QA's own row.
#include "tools/internal.hpp"

#include "text.hpp"

namespace zarv::tools {

// The checks run in order: role, then the findings text, then the cap. Each refusal throws before
// the task id is read or any verdict is recorded.
std::string qa_verdict(const fs::path& project_root, const std::string& verdict, const std::string& findings,
                       const std::optional<Env>& env) {
    if (role(env) != db::QA_ROLE) throw ToolError("qa_verdict is for the QA session only.");
    const std::string clean = text::strip(findings);
    if (clean.empty()) throw ToolError("'findings' must not be empty: say what you checked and found.");
    const detail::Limits& limits = detail::limits();
    // over_cap returns a message only when the stripped findings exceed note_chars as counted by
    // command_chars. An absent note cap never refuses.
    if (auto over = detail::over_cap(limits.note_chars, "findings hold", {clean}, limits.command_chars))
        throw ToolError(*over +
                        " Shorten them: cite file:line instead of quoting code. Nothing was recorded; call "
                        "qa_verdict again.");
    const fs::path root(project_root);
    const std::int64_t task_id = resolve_task_id(env);
    std::optional<db::Session> recorded;
    try {
        // An empty result means nothing was written. A ZarvDataError is rethrown as a ToolError
        // with the same text, with the original nested inside it.
        recorded = db::record_verdict(root, task_id, verdict, clean);
    } catch (const db::ZarvDataError& e) {
        std::throw_with_nested(ToolError(e.what()));
    }
    if (recorded) return "Verdict '" + verdict + "' recorded. Stop here \u2014 take no further action.";
    // Nothing was written; the newest QA row only chooses the words.
    const std::vector<db::Session> rows = db::qa_rows(root, task_id);
    // Only an aborted newest QA row reads as stopped. Any other status, or no row at all, is
    // answered as already recorded.
    if (!rows.empty() && rows.back().status == db::SessionStatus::ABORTED)
        return "QA was stopped; nothing recorded. Stop here.";
    return "Already recorded. Stop here.";
}

}  // namespace zarv::tools
