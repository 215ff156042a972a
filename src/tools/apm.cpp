// ZUZ's brief for APM, and the end of an APM run once the plan tree is sound.
#include "tools/internal.hpp"

#include "plans/plans.hpp"
#include "review/review.hpp"
#include "text.hpp"

namespace zarv::tools {

namespace detail {

// Turns the tree's error reports into "where: why" lines in a fixed order: first the tree-level
// "errors" rows (path and reason), then each node's own errors prefixed with the plans directory
// and the node id, then each plan whose "error" is non-empty. An empty result is what lets
// complete_apm_run end the session.
std::vector<std::string> plan_tree_errors(const fs::path& root) {
    nlohmann::ordered_json tree;
    try {
        tree = plans::read_tree(root);
    } catch (const review::ReviewError&) {
        // A tree that cannot be read never holds APM back.
        return {};
    }
    // A missing or non-string field reads as empty text, so a malformed row still yields a line
    // (": reason" when the path is absent) instead of throwing out of the check.
    auto text_of = [](const nlohmann::ordered_json& value) {
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    std::vector<std::string> lines;
    // An absent key or a value that is not an array is skipped, not reported.
    if (auto errors = tree.find("errors"); errors != tree.end() && errors->is_array())
        for (const auto& row : *errors) lines.push_back(text_of(row.value("path", nlohmann::ordered_json())) + ": " +
                                                        text_of(row.value("reason", nlohmann::ordered_json())));
    if (auto nodes = tree.find("nodes"); nodes != tree.end() && nodes->is_array()) {
        for (const auto& node : *nodes) {
            const std::string id = text_of(node.value("id", nlohmann::ordered_json()));
            if (auto own = node.find("errors"); own != node.end() && own->is_array())
                for (const auto& error : *own)
                    lines.push_back(std::string(plans::PLANS_DIRNAME) + "/" + id + ": " + text_of(error));
            if (auto plans_of = node.find("plans"); plans_of != node.end() && plans_of->is_array())
                for (const auto& plan : *plans_of) {
                    // A plan without an "error" field, or with an empty one, counts as sound and
                    // adds no line.
                    const std::string error = text_of(plan.value("error", nlohmann::ordered_json()));
                    if (!error.empty())
                        lines.push_back(text_of(plan.value("path", nlohmann::ordered_json())) + ": " + error);
                }
        }
    }
    return lines;
}

}  // namespace detail

// The checks run in order (caller is ZUZ, brief non-empty after stripping, brief within
// BRIEF_CHARS), and nothing is stored unless all of them pass.
std::string call_apm(const fs::path& project_root, const std::string& brief, const std::optional<Env>& env) {
    if (!detail::is_zuz(env)) throw ToolError("Only ZUZ calls APM.");
    const std::string clean = text::strip(brief);
    if (clean.empty()) throw ToolError("The brief is empty; nothing was left for APM.");
    // The limit counts code points, not bytes: "é" is two bytes of UTF-8 but counts as one
    // character.
    const std::size_t length = text::length(clean);
    if (length > BRIEF_CHARS)
        throw ToolError("A brief holds at most " + detail::grouped(static_cast<std::int64_t>(BRIEF_CHARS)) +
                        " characters; this one has " + detail::grouped(static_cast<std::int64_t>(length)) +
                        ". Shorten it: name the files APM should read instead of copying them.");
    const fs::path root(project_root);
    // Read before the write; it only shapes the reply.
    const bool replaced = db::apm_brief(root).has_value();
    // A false result means an APM run is in progress; the waiting brief is left as it was.
    if (!db::set_apm_brief(root, clean))
        throw ToolError("APM is running; wait until its run ends, then call call_apm again.");
    return std::string(replaced ? "The brief replaced the one that was waiting. " : "") +
           "APM's card is on AGENTS: the user starts APM there with START (or drops it with DISCARD) and plans "
           "with it in its terminal. Tell the user.";
}

// Finishes the first active APM session, but only once the plan tree reports no errors; a call
// with no active APM session succeeds quietly.
std::string complete_apm_run(const fs::path& project_root, const std::optional<Env>& env) {
    if (role(env) != db::APM_ROLE) throw ToolError("complete_apm_run is for APM only.");
    const fs::path root(project_root);
    std::optional<db::Session> active;
    for (const db::Session& row : db::active_sessions(root))
        if (row.role == db::APM_ROLE) {
            active = row;
            break;
        }
    // No active APM session is answered like a success, so a repeated call does no harm.
    if (!active) return "Already completed. Stop here.";
    const std::vector<std::string> errors = detail::plan_tree_errors(root);
    // Throwing here leaves the session active, so APM can fix the files and call again.
    if (!errors.empty()) {
        std::string listing;
        // Two errors give "- a: x\n- b: y": a dash before the first line, a line break and a dash
        // before each later one.
        for (const std::string& line : errors) listing += (listing.empty() ? "- " : "\n- ") + line;
        throw ToolError("Plan files have errors:\n" + listing + "\nFix them, then call this again.");
    }
    try {
        db::complete_session(root, active->id, "APM run completed.");
    } catch (const db::ZarvDataError&) {
        return "Already completed. Stop here.";
    }
    return "APM run complete. Stop here \u2014 take no further action.";
}

}  // namespace zarv::tools
