// Creating a task card: the row, the card file and its commit, or nothing.
#include "tools/internal.hpp"

#include "git/git.hpp"
#include "plans/plans.hpp"
#include "project/main_lock.hpp"
#include "project/project.hpp"
#include "review/review.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace zarv::tools {

namespace {

const char* const NOTHING_CREATED = " Nothing was created.";

// The allowed agents as a tuple prints: ('worker',) for one, ('a', 'b') for more.
std::string tuple_text() {
    std::string out = "(";
    for (std::size_t i = 0; i < ASSIGNED_AGENTS.size(); ++i) {
        if (i > 0) out += ", ";
        out += text::quoted(ASSIGNED_AGENTS[i]);
    }
    if (ASSIGNED_AGENTS.size() == 1) out += ",";
    return out + ")";
}

bool has_line_break(std::string_view value) {
    for (char32_t cp : text::decode(value))
        if (text::is_line_break(cp)) return true;
    return false;
}

}  // namespace

namespace detail {

std::vector<std::int64_t> check_depends_on(const fs::path& root,
                                           const std::optional<std::vector<std::string>>& depends_on) {
    std::vector<std::int64_t> numbers;
    if (!depends_on || depends_on->empty()) return numbers;
    for (const std::string& entry : *depends_on) {
        std::int64_t number = 0;
        try {
            number = db::parse_task_id(entry);
        } catch (const db::ZarvDataError& e) {
            std::throw_with_nested(ToolError(std::string(e.what()) + NOTHING_CREATED));
        }
        if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    }
    if (numbers.size() > plans::MAX_REFS)
        throw ToolError("A card depends on at most " + std::to_string(plans::MAX_REFS) + " cards; got " +
                        std::to_string(numbers.size()) + "." + NOTHING_CREATED);
    for (std::int64_t number : numbers) {
        db::Task task;
        try {
            task = db::get_task(root, number);
        } catch (const db::TaskNotFoundError&) {
            throw ToolError(db::format_task_id(number) + " does not exist." + NOTHING_CREATED);
        }
        if (task.status == db::TaskStatus::CANCELLED)
            throw ToolError(task.task_id() + " is cancelled; name the card that replaces it." + NOTHING_CREATED);
    }
    return numbers;
}

}  // namespace detail

CreatedTask create_task_card(const fs::path& project_root, const std::string& name, const std::string& assigned_agent,
                             const std::string& body, const std::string& complexity,
                             const std::optional<std::vector<std::string>>& plan_refs,
                             const std::optional<Env>& env,
                             const std::optional<std::vector<std::string>>& depends_on) {
    if (!detail::is_zuz(env)) throw ToolError("Only ZUZ creates task cards; nothing was created.");

    const std::string clean_name = text::strip(name);
    if (clean_name.empty()) throw ToolError("'name' must not be empty.");
    // The name is written into the card's one-line frontmatter field and the
    // commit's subject line: a line break would add lines of its own there.
    if (has_line_break(clean_name))
        throw ToolError("'name' must be one line, without line breaks; nothing was created.");
    const std::string clean_body = text::strip(body);
    if (clean_body.empty()) throw ToolError("'body' must not be empty.");

    if (std::find(ASSIGNED_AGENTS.begin(), ASSIGNED_AGENTS.end(), assigned_agent) == ASSIGNED_AGENTS.end())
        throw ToolError("'assigned_agent' must be one of " + tuple_text() + ", got " + text::quoted(assigned_agent));
    if (std::find(db::COMPLEXITIES.begin(), db::COMPLEXITIES.end(), complexity) == db::COMPLEXITIES.end()) {
        std::string levels;
        for (std::string_view level : db::COMPLEXITIES) levels += (levels.empty() ? "" : ", ") + std::string(level);
        throw ToolError("'complexity' must be one of " + levels + ", got " + text::quoted(complexity));
    }

    const detail::Limits& limits = detail::limits();
    if (auto over = detail::over_cap(limits.card_chars, "a card's name and body hold", {clean_name, clean_body},
                                     limits.command_chars))
        throw ToolError(*over + " Shorten the card: name the files to read instead of copying them." +
                        NOTHING_CREATED);

    const fs::path root(project_root);

    std::vector<std::string> refs;
    try {
        refs = plans::check_refs(root, plan_refs.value_or(std::vector<std::string>{}));
    } catch (const plans::PlanError& e) {
        std::throw_with_nested(ToolError(std::string(e.what()) + NOTHING_CREATED));
    } catch (const review::ReviewError& e) {
        std::throw_with_nested(ToolError("Could not read " + std::string(plans::PLANS_DIRNAME) + ": " + e.what() +
                                         NOTHING_CREATED));
    }

    const std::vector<std::int64_t> depends = detail::check_depends_on(root, depends_on);

    // The card is committed in main's checkout: no other change of main may
    // meet it, from the row's insert to the commit or its undoing.
    project::MainLock lock(root);
    if (!lock.acquire()) throw ToolError(std::string(project::MAIN_BUSY) + NOTHING_CREATED);

    const std::int64_t number = db::insert_task(root, clean_name, assigned_agent, body, complexity, refs, depends);
    const std::string task_id = db::format_task_id(number);
    const fs::path card = task_card::card_path(root, number);
    const std::string relpath = task_card::card_relpath(number);

    if (auto link = project::link_error(root, card)) {
        db::delete_task(root, number);
        throw ToolError("Could not create " + task_id + ": " + *link);
    }

    std::string commit;
    try {
        task_card::write_card(card, clean_name, assigned_agent, body, "pending", complexity, refs, depends);
        git::run({"add", "--", relpath}, {.cwd = root});
        commit = git::commit_paths(task_id + " [task]: " + clean_name, {relpath}, root);
    } catch (...) {
        const std::string reason = detail::current_message();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(card, ec))) fs::remove(card);
        // A card that was added but not committed would stay staged, and the
        // next commit in the root would record a card for a task that no
        // longer exists.  Taking it out of the index is best effort: the row
        // must go even when git cannot.
        try {
            git::run({"reset", "-q", "--", relpath}, {.cwd = root, .check = false});
        } catch (...) {
        }
        db::delete_task(root, number);
        std::throw_with_nested(ToolError("Could not create " + task_id + ": " + reason));
    }
    return CreatedTask{task_id, relpath, commit, depends};
}

}  // namespace zarv::tools
