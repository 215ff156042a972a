// A project for the host's tests: a real git repository with the project
// database and stand-in agent programs (orchestrator/start_fixture.hpp),
// plus spawn descriptions that run the fake agents of tests/fakes, and a
// way into the manager's private members.
#pragma once

#include "host/host.hpp"

#include "orchestrator/start_fixture.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zarv::host::detail {

struct SessionManagerAccess {
    static std::optional<double> input_at(const SessionManager& manager, std::int64_t session_id) {
        return manager.input_at(session_id);
    }
    static std::unique_lock<std::recursive_mutex> hold_mutex(SessionManager& manager) {
        return std::unique_lock<std::recursive_mutex>(manager.mutex_);
    }
    static std::optional<db::SessionStatus> finish(SessionManager& manager, std::int64_t session_id) {
        std::shared_ptr<pty_session::AgentSession> pty = manager.pty(session_id);
        if (!pty) throw std::logic_error("no terminal for that session");
        return manager.finish(*pty);
    }
};

}  // namespace zarv::host::detail

namespace zarv::testing {

using Access = host::detail::SessionManagerAccess;

class HostTest : public StartTest {
protected:
    // A fake program's path: host_agent or pty_agent.
    static std::string fake(const std::string& name) { return (fakes_dir() / name).string(); }

    // The environment a fake agent runs with.
    static std::vector<std::pair<std::string, std::string>> fake_env() {
        const char* path = std::getenv("PATH");
        return {{"PATH", path ? path : "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    }

    // `spec` made to run a fake agent with `argv` instead of its program.
    static orchestrator::SpawnSpec with_fake(orchestrator::SpawnSpec spec, std::vector<std::string> argv) {
        spec.argv = std::move(argv);
        spec.env = fake_env();
        return spec;
    }

    // A spawn description of an existing session row.
    orchestrator::SpawnSpec spec_for(const db::Session& row, std::vector<std::string> argv) const {
        orchestrator::SpawnSpec spec;
        spec.session_id = row.id;
        spec.role = row.role;
        spec.task_id = row.task_id;
        spec.qa_task = row.qa_task;
        spec.argv = std::move(argv);
        spec.env = fake_env();
        spec.cwd = repo();
        return spec;
    }

    // A ZUZ row with no task, as ZUZ's start reserves it.
    db::Session zuz_row() const { return db::insert_session(repo(), "zuz"); }

    // A task's worker attempt row (active) without the orchestrator.
    db::Session worker_row(std::int64_t task_id, const std::optional<std::string>& feedback = std::nullopt) const {
        return db::insert_session(repo(), "worker", task_id, std::string(40, 'a'), feedback);
    }

    // A QA row of a task (active).
    db::Session qa_row(std::int64_t task_id) const {
        db::SessionOptions options;
        options.qa_task = task_id;
        return db::insert_session(repo(), "qa", std::nullopt, std::nullopt, std::nullopt, std::nullopt, options);
    }

    // The history's bytes as text ("" when there is none).
    static std::string text_of(const std::optional<output_buffer::History>& history) {
        return history ? history->data : std::string();
    }

    // Waits until the session's history holds `needle`.
    static ::testing::AssertionResult output_shows(const host::SessionManager& manager, std::int64_t session_id,
                                                   const std::string& needle, double seconds = WAIT_SECONDS) {
        return wait_until(
            [&] { return text_of(manager.history(session_id)).find(needle) != std::string::npos; }, seconds,
            "\"" + needle + "\" in the output of session " + std::to_string(session_id));
    }
};

}  // namespace zarv::testing
