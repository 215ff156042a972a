// The task commands and `serve`: each acts on one project through the
// orchestrator and the database, prints plain lines and leaves its refusals
// to main.  None of them starts or stops an agent; they work the same while
// the project's host runs, which acts on what they write.
#include "cli/cli.hpp"

#include "cli/app.hpp"
#include "db/db.hpp"
#include "host/host.hpp"
#include "orchestrator/ends.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/publish.hpp"
#include "project/project.hpp"
#include "server/server.hpp"

#include <filesystem>

namespace zarv::cli::detail {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path from_text(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

int run_start(const Args&) {
    orchestrator::StartResult result = orchestrator::start(fs::absolute(fs::current_path()));
    if (!result.bootstrap_steps.empty()) {
        print_out("Bootstrapped " + path_text(result.project_root) + ":");
        for (const std::string& step : result.bootstrap_steps) print_out("  - " + step);
    }
    // The lines above stay printed when the app cannot be opened.
    return app::run(result.project_root);
}

int run_approve(const Args& args) {
    fs::path root = project::require_project();
    std::int64_t id = task_id(args.task);
    // A completed session that a live host has not closed yet belongs to
    // that host; the lock is asked about only then.
    std::optional<db::Session> latest = db::latest_session_for_task(root, id);
    if (latest && latest->status == db::SessionStatus::COMPLETED && host::host_lock_held(root)) {
        throw orchestrator::OrchestratorError(
            "The host is still closing this session; approve from the host or retry in a few seconds.");
    }
    orchestrator::ApproveResult result = orchestrator::approve(root, id);
    if (result.phase_one_skipped) print_out(result.task_id + " was already merged; resumed cleanup.");
    print_out(orchestrator::format_completion_summary(result));
    return 0;
}

int run_reject(const Args& args) {
    fs::path root = project::require_project();
    orchestrator::RejectResult result = orchestrator::reject(root, task_id(args.task));
    print_out(result.task_id + " (" + result.name + ") rejected. Its worktree is kept.");
    print_out("Retry it from the zarv host (select the task, press r).");
    return 0;
}

int run_cancel(const Args& args) {
    fs::path root = project::require_project();
    std::string reason;
    for (std::size_t i = 0; i < args.reason.size(); ++i) reason += (i ? " " : "") + args.reason[i];
    std::int64_t id = task_id(args.task);
    // With a live host the worktree and branch are its tick's to remove,
    // once no agent of the task runs any more.
    bool host_alive = host::host_lock_held(root);
    orchestrator::CancelResult result = orchestrator::cancel(root, id, reason, host_alive);
    print_out(result.task_id + " (" + result.name + ") cancelled, was '" + result.previous_status + "'.");
    if (result.previous_status != db::to_text(db::TaskStatus::PENDING)) {
        print_out(result.cleanup_deferred ? "The host removes the worktree and branch once no agent of it runs."
                                          : "Its worktree and branch were removed.");
    }
    return 0;
}

int run_wait(const Args& args) {
    fs::path root = project::require_project();
    db::Task task = db::set_wait_for_approval(root, task_id(args.task), args.state == "on");
    // The line follows what was stored, not what was asked.
    if (task.wait_for_approval) print_out(task.task_id() + " waits for your approval when it finishes (zarv approve).");
    else print_out(task.task_id() + " is published automatically when it finishes.");
    return 0;
}

int run_status(const Args&) {
    fs::path root = project::require_project();
    print_out(orchestrator::format_status_table(orchestrator::status(root)));
    return 0;
}

int run_serve(const Args& args) {
    // A folder that is not there is the person's mistake, not a fault.
    const fs::path folder = from_text(args.project);
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
        throw project::ProjectError(path_text(folder) + " does not exist; zarv serve runs the host of a project's folder.");
    }
    if (ec) throw project::ProjectError(path_text(folder) + " cannot be examined: " + ec.message() + ".");
    if (!fs::is_directory(status)) {
        throw project::ProjectError(path_text(folder) + " is not a folder; zarv serve runs the host of a project's folder.");
    }
    return server::main(project::require_project(folder));
}

}  // namespace zarv::cli::detail
