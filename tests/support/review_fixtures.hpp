// Small helpers for the project-view tests: git repositories with commits,
// and task and session rows in the states a test needs.
#pragma once

#include "db/db.hpp"
#include "db/sql.hpp"
#include "support/testenv.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zarv::testing {

// The output of `git <args>` in `repo`, without its final line feed.
inline std::string git_out(const std::filesystem::path& repo, const std::string& args) {
    std::string out = sh("git " + args, repo);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Stages everything and commits it; returns the new commit's hash.
inline std::string commit_all(const std::filesystem::path& repo, const std::string& message) {
    sh("git add -A && git commit -q -m " + shq(message), repo);
    return git_out(repo, "rev-parse HEAD");
}

// A git repository on branch main with one commit holding `.gitignore`
// (which keeps .zarv/ out), and the project database.
inline void make_project(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    sh("git init -q -b main", root);
    write_file(root / ".gitignore", ".zarv/\n");
    commit_all(root, "start");
    db::init_db(root);
}

// Task `task`'s worktree in the project at `root`, on its own branch
// "worker/TASK-<id>" started from the current commit of main.
inline std::filesystem::path add_worktree(const std::filesystem::path& root, std::int64_t task) {
    std::string id = db::format_task_id(task);
    std::filesystem::path path = root / ".zarv" / "worktrees" / id;
    sh("git worktree add -q -b " + shq("worker/" + id) + " " + shq(path.string()), root);
    return path;
}

// Sets a task's stored state (and merge commit) directly.
inline void set_task(const std::filesystem::path& root, std::int64_t task, db::TaskStatus status,
                     const std::optional<std::string>& merge_commit = std::nullopt) {
    db::connection(root, [&](db::Connection& conn) {
        conn.execute("UPDATE tasks SET status = ?, merge_commit_hash = ? WHERE id = ?",
                     {db::to_text(status), merge_commit, task});
    });
}

// A worker attempt of `task` in `status`, with the given commits.
inline std::int64_t add_attempt(const std::filesystem::path& root, std::int64_t task,
                                const std::string& start_commit, db::SessionStatus status,
                                const std::optional<std::string>& submission = std::nullopt) {
    db::Session session = db::insert_session(root, "worker", task, start_commit);
    db::connection(root, [&](db::Connection& conn) {
        conn.execute("UPDATE sessions SET status = ?, submission_hash = ? WHERE id = ?",
                     {db::to_text(status), submission, session.id});
    });
    return session.id;
}

}  // namespace zarv::testing
