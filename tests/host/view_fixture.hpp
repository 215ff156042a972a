// A host for the tests of the tick's view steps: a real project (git, the
// database, stand-in agent programs) and a SessionManager whose sessions run
// no process.  Each launched session is a FakeSession whose liveness,
// program status and input are set and read through its Control.
#pragma once

#include "host/host.hpp"

#include "host/host_fixture.hpp"
#include "project/task_card.hpp"

#include <condition_variable>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zarv::testing {

// What a test sees and steers of one fake session.
struct Control {
    std::mutex mutex;
    bool alive = true;
    std::optional<pty_session::ProgramStatus> status;
    std::optional<double> started_at;  // none: the real construction time
    std::vector<std::string> written;
    bool write_fails = false;
    // While set, a write waits until it is cleared (the writer holds the
    // session's input lock meanwhile).
    bool write_blocks = false;
    bool write_waiting = false;
    std::condition_variable changed;
};

class FakeSession final : public pty_session::AgentSession {
public:
    FakeSession(const orchestrator::SpawnSpec& spec, std::shared_ptr<Control> control)
        : AgentSession(spec, -1), control_(std::move(control)) {}

    void write(std::string_view data) override {
        std::unique_lock<std::mutex> guard(control_->mutex);
        control_->write_waiting = true;
        control_->changed.notify_all();
        control_->changed.wait(guard, [this] { return !control_->write_blocks; });
        control_->write_waiting = false;
        if (control_->write_fails) throw std::system_error(EIO, std::generic_category(), "write to the terminal");
        control_->written.emplace_back(data);
    }
    void resize(int, int) override {}
    bool is_alive() override {
        std::lock_guard<std::mutex> guard(control_->mutex);
        return control_->alive;
    }
    std::optional<int> exit_status() override {
        if (is_alive()) return std::nullopt;
        return 0;
    }
    pty_session::StopOutcome stop(double) override {
        std::lock_guard<std::mutex> guard(control_->mutex);
        control_->alive = false;
        return pty_session::StopOutcome::TERMINATED;
    }
    void reap_group() override {}
    void close() override {}
    bool tree_gone() override { return !is_alive(); }
    std::optional<pty_session::ProgramStatus> status() const override {
        std::lock_guard<std::mutex> guard(control_->mutex);
        return control_->status;
    }
    double started_at() const override {
        std::lock_guard<std::mutex> guard(control_->mutex);
        return control_->started_at ? *control_->started_at : AgentSession::started_at();
    }

protected:
    void answer(std::string_view) override {}

private:
    std::shared_ptr<Control> control_;
};

// The sessions made by the fake spawn, by session id, and the ids whose
// spawn is to fail.
struct FakeSpawns {
    std::mutex mutex;
    std::map<std::int64_t, std::shared_ptr<Control>> made;
    std::vector<std::int64_t> order;
    std::vector<orchestrator::SpawnSpec> specs;
    bool fail_all = false;

    static FakeSpawns& get() {
        static FakeSpawns spawns;
        return spawns;
    }
    static std::unique_ptr<pty_session::AgentSession> spawn(const orchestrator::SpawnSpec& spec,
                                                            pty_session::OutputCallback, int, int) {
        FakeSpawns& self = get();
        std::lock_guard<std::mutex> guard(self.mutex);
        if (self.fail_all) throw std::system_error(ENOENT, std::generic_category(), "no such program");
        auto control = std::make_shared<Control>();
        self.made[spec.session_id] = control;
        self.order.push_back(spec.session_id);
        self.specs.push_back(spec);
        return std::make_unique<FakeSession>(spec, control);
    }
    void reset() {
        std::lock_guard<std::mutex> guard(mutex);
        made.clear();
        order.clear();
        specs.clear();
        fail_all = false;
    }
};

class HostViewTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        FakeSpawns::get().reset();
        system::impl::detail::register_session_spawn(&FakeSpawns::spawn);
        manager = std::make_unique<host::SessionManager>(repo());
    }
    void TearDown() override {
        manager.reset();
        system::impl::detail::register_session_spawn(&pty_session::detail::spawn_pty);
        FakeSpawns::get().reset();
        HostTest::TearDown();
    }

    std::shared_ptr<Control> control(std::int64_t session_id) {
        std::lock_guard<std::mutex> guard(FakeSpawns::get().mutex);
        return FakeSpawns::get().made.at(session_id);
    }
    std::vector<std::int64_t> spawned() {
        std::lock_guard<std::mutex> guard(FakeSpawns::get().mutex);
        return FakeSpawns::get().order;
    }
    void set_cap(int cap) { write_settings(R"({"workers": {"cap": )" + std::to_string(cap) + "}}"); }
    db::Task task(std::int64_t id) { return db::get_task(repo(), id); }
    std::vector<std::string> tick() { return manager->tick(); }

    // A task started by the orchestrator in its worktree, its work
    // committed and submitted, its session closed: it awaits publication.
    std::int64_t submitted(const std::string& name) {
        const std::int64_t id = add_task(name);
        const orchestrator::SpawnSpec spec = orchestrator::prepare_worker(repo(), id);
        const fs::path worktree = spec.cwd;
        write_file(worktree / (name + ".txt"), name + "\n");
        sh("git add -A && git commit -q -m work", worktree);
        const std::string hash = head(worktree);
        EXPECT_TRUE(db::record_submission(repo(), spec.session_id, hash, "Did " + name + ".", "fine"));
        EXPECT_TRUE(db::set_session_status_if(repo(), spec.session_id, db::SessionStatus::COMPLETED,
                                              db::SessionStatus::CLOSED));
        return id;
    }
    // QA gave the task a verdict other than pass: left to the operator.
    void left_by_qa(std::int64_t id, const std::string& findings = "tests fail") {
        qa_row(id);
        EXPECT_TRUE(db::record_verdict(repo(), id, "fix", findings).has_value());
    }
    void request(std::int64_t id, const std::string& text) {
        ASSERT_TRUE(db::leave_request(repo(), id, text));
    }

    std::unique_ptr<host::SessionManager> manager;
};

}  // namespace zarv::testing

