// Summon: the first start of a pending task in its own worktree and branch,
// and the checks it shares with retry and cancel.
#include "orchestrator/orchestrator.hpp"

#include "adapters/agent_assets.hpp"
#include "agent_settings/agent_settings.hpp"
#include "git/git.hpp"
#include "orchestrator/internal.hpp"
#include "project/task_card.hpp"
#include "text.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <random>

namespace zarv::orchestrator {

namespace fs = std::filesystem;
using db::TaskStatus;
using internal::num;

namespace {

// A task's assigned agent becomes the first part of its branch name and an
// argument of git: refuse what git would read as an option or cannot name.
void require_branch_part(const db::Task& task) {
    const std::string& agent = task.assigned_agent;
    bool bad = agent.empty() || agent.front() == '-';
    for (unsigned char c : agent) {
        if (c <= 0x20 || c == 0x7f) bad = true;
    }
    if (bad) {
        throw OrchestratorError(task.task_id() + "'s assigned agent " + text::quoted(agent) +
                                " cannot name a branch; nothing was done.");
    }
}

// Removes the worktree and branch this summon made; used when the start
// cannot go on before any session row exists.
void remove_made(const fs::path& root, const fs::path& worktree, const std::string& branch) {
    git::worktree_remove(worktree, root, true);
    git::branch_delete(branch, root, true);
}

}  // namespace

bool card_on_main(const fs::path& project_root, std::int64_t task_id) {
    return git::object_exists("main:" + task_card::card_relpath(task_id), project_root);
}

namespace detail {

void require_ready(const fs::path& root, const db::Task& task) {
    const db::WaitMap waits = db::waits_for(root, {task});
    const db::Waits& open = waits.at(task.id);
    if (!open.empty()) {
        std::string list;
        bool cancelled = false;
        for (const auto& [id, status] : open) {
            if (!list.empty()) list += ", ";
            list += db::format_task_id(id) + " (" + std::string(db::to_text(status)) + ")";
            if (status == TaskStatus::CANCELLED) cancelled = true;
        }
        const std::string tail = cancelled ? ": ZUZ cancels this card and creates it again." : ".";
        throw NotReadyError(task.task_id() + " waits for " + list + tail);
    }
    if (!card_on_main(root, task.id)) throw NotReadyError(task.task_id() + "'s card is not on main yet.");
}

void require_free_place(const fs::path& root) {
    const auto running = static_cast<std::int64_t>(db::find_tasks_by_status(root, TaskStatus::RUNNING).size());
    // The cap comes from the file alone: no agent program is asked.
    const std::int64_t cap =
        agent_settings::worker_cap(agent_settings::detail::load(root, {}, programs().settings).settings);
    if (running >= cap) {
        const std::string who = running == 1 ? std::string("1 worker is") : num(running) + " workers are";
        throw OrchestratorError(who + " running; the cap is " + num(cap) + " (SETTINGS \u203a AGENTS).");
    }
}

std::string uuid4() {
    // std::random_device draws from the operating system's generator.
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0f];
    }
    return out;
}

std::optional<std::string> new_conversation(const Choice& choice) {
    if (choice.adapter && choice.adapter->names_conversation()) return uuid4();
    return std::nullopt;
}

}  // namespace detail

SpawnSpec detail::prepare_worker_with(const fs::path& project_root, std::int64_t task_id,
                                      const std::optional<Choice>& given, const std::function<void()>& after_branch) {
    const fs::path root = project_root;
    const db::Task task = detail::get_task(root, task_id);
    if (task.status != TaskStatus::PENDING) {
        throw OrchestratorError(task.task_id() + " is '" + std::string(db::to_text(task.status)) +
                                "'; only 'pending' tasks can be summoned.");
    }
    detail::require_ready(root, task);
    detail::require_free_place(root);
    const Choice choice = given ? *given : detail::adapter_for(root, task);

    const auto [worktree, branch] = detail::worktree_and_branch(root, task);
    require_branch_part(task);
    if (git::branch_exists(branch, root)) {
        throw OrchestratorError("Branch " + branch + " already exists. Clean it up before summoning again.");
    }
    fs::create_directories(worktree.parent_path());
    git::worktree_add(worktree, branch, "main", root);
    if (after_branch) after_branch();

    const std::optional<std::string> conversation = detail::new_conversation(choice);
    const db::Choice kept = detail::recorded(choice);
    std::optional<db::Session> session;
    try {
        const std::string start_commit = git::rev_parse("HEAD", worktree);
        session = db::begin_attempt(root, task.id, TaskStatus::PENDING, start_commit,
                                    db::AttemptOptions{std::nullopt, kept.cli, kept.model, kept.effort, conversation});
    } catch (...) {
        // Nothing of this start may stay behind while the task is still
        // pending without an attempt: the next summon would stop at the
        // branch that is left.  When the state cannot be read, leave it.
        try {
            if (detail::get_task(root, task.id).status == TaskStatus::PENDING &&
                db::list_sessions_for_task(root, task.id).empty()) {
                remove_made(root, worktree, branch);
            }
        } catch (...) {
        }
        throw;
    }
    if (!session) {
        remove_made(root, worktree, branch);
        throw ConcurrentChangeError(task.task_id() + " changed state concurrently; nothing was done.");
    }

    detail::trust(choice, root, worktree, session->id);
    const std::string prompt = agent_assets::worker_task(task.id, task.name, task.body);
    return detail::spec(root, *session, task, choice, prompt, false);
}

SpawnSpec prepare_worker(const fs::path& project_root, std::int64_t task_id, const std::optional<Choice>& given) {
    return detail::prepare_worker_with(project_root, task_id, given, {});
}

}  // namespace zarv::orchestrator
