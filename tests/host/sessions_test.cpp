// Launching, feeding and finishing sessions with fake agents.
#include "host/host.hpp"

#include "host_fixture.hpp"
#include "terminal/program_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using db::SessionStatus;
using db::TaskStatus;
using testing::Access;
using testing::wait_until;

class SessionsTest : public testing::HostTest {
protected:
    // A manager with the lock taken; quit at the end of the test.
    SessionManager& host(OutputHandler handler = nullptr, int rows = DEFAULT_ROWS, int cols = DEFAULT_COLS) {
        manager_ = std::make_unique<SessionManager>(repo(), std::move(handler), rows, cols, 0.5);
        manager_->start(false);
        return *manager_;
    }
    void TearDown() override {
        if (manager_) manager_->quit();
        manager_.reset();
        testing::HostTest::TearDown();
    }

    std::unique_ptr<SessionManager> manager_;
};

// Quits the manager when it goes out of scope.  Made after the locals that
// an output handler reaches, it ends every reader before they go: the
// fixture's own quit comes only after the test body has returned.
class QuitFirst {
public:
    explicit QuitFirst(SessionManager& manager) : manager_(manager) {}
    QuitFirst(const QuitFirst&) = delete;
    QuitFirst& operator=(const QuitFirst&) = delete;
    ~QuitFirst() {
        try {
            manager_.quit();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "quit failed: " << error.what();
        }
    }

private:
    SessionManager& manager_;
};

TEST_F(SessionsTest, LaunchSizeIsTheViewsOrTheManagers) {
    struct Case {
        std::optional<int> rows, cols;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "30 100"},
        {0, 0, "30 100"},
        {25, std::nullopt, "25 100"},
        {0, 90, "30 90"},
        {24, 80, "24 80"},
    };
    SessionManager& manager = host(nullptr, 30, 100);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path report = root() / ("terminal-" + std::to_string(i));
        const db::Session row = db::insert_review(repo(), "apm_review", "look");
        const std::int64_t id =
            manager.launch(spec_for(row, {fake("pty_agent"), "terminal", report.string()}), cases[i].rows,
                           cases[i].cols);
        ASSERT_TRUE(wait_until([&] { return fs::exists(report); })) << "case " << i;
        EXPECT_EQ(testing::read_file(report).substr(0, cases[i].seen.size() + 1), cases[i].seen + " ")
            << "case " << i;
        const std::optional<output_buffer::History> history = manager.history(id);
        ASSERT_TRUE(history.has_value());
        ASSERT_FALSE(history->sizes.empty());
        const int rows = std::stoi(cases[i].seen);
        const int cols = std::stoi(cases[i].seen.substr(cases[i].seen.find(' ') + 1));
        EXPECT_EQ(history->sizes.front(), (output_buffer::SizeEvent{0, rows, cols})) << "case " << i;
        // Only one review of a role may be active: end this one's row.
        ASSERT_TRUE(wait_until([&] { return !manager.pty(id)->is_alive(); }));
        Access::finish(manager, id);
    }
}

TEST_F(SessionsTest, AFailedSpawnIsUndoneAndRefused) {
    const std::int64_t task = add_task("Broken");
    SessionManager& manager = host();
    const orchestrator::SpawnSpec spec =
        with_fake(orchestrator::prepare_worker(repo(), task), {(root() / "no-such-agent").string()});
    ASSERT_EQ(db::get_task(repo(), task).status, TaskStatus::RUNNING);
    try {
        manager.launch(spec);
        FAIL() << "the launch went through";
    } catch (const HostError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Could not start the agent: ", 0), 0u) << error.what();
        EXPECT_GT(std::string(error.what()).size(), std::string("Could not start the agent: ").size());
        EXPECT_TRUE(error.cause() != nullptr);
    }
    // The preparation is undone and nothing of the session stays.
    EXPECT_EQ(db::get_task(repo(), task).status, TaskStatus::PENDING);
    EXPECT_FALSE(fs::exists(worktree(task)));
    EXPECT_EQ(manager.history(spec.session_id), std::nullopt);
    EXPECT_TRUE(manager.live_sessions().empty());
    EXPECT_EQ(manager.last_session(task), std::nullopt);
    EXPECT_EQ(manager.pty(spec.session_id), nullptr);

    // ZUZ's reserved row is dropped again.
    const orchestrator::SpawnSpec zuz =
        with_fake(orchestrator::prepare_zuz(repo()), {(root() / "no-such-agent").string()});
    EXPECT_THROW(manager.launch(zuz), HostError);
    EXPECT_THROW(db::get_session(repo(), zuz.session_id), db::ZarvDataError);
    EXPECT_EQ(manager.last_session("zuz"), std::nullopt);
}

TEST_F(SessionsTest, LastSessionKeysKeepTasksQaAndRolesApart) {
    const std::int64_t task = db::insert_task(repo(), "One", "worker", "Body");
    SessionManager& manager = host();
    const std::string agent = fake("host_agent");
    const std::int64_t worker = manager.launch(spec_for(worker_row(task), {agent, "silent"}));
    const std::int64_t qa = manager.launch(spec_for(qa_row(task), {agent, "silent"}));
    const db::Session first_zuz = zuz_row();
    const std::int64_t zuz = manager.launch(spec_for(first_zuz, {fake("pty_agent"), "exit", "0"}));

    EXPECT_EQ(manager.last_session(task), worker);
    EXPECT_EQ(manager.last_session("qa:" + std::to_string(task)), qa);
    EXPECT_EQ(manager.last_session("zuz"), zuz);
    EXPECT_EQ(manager.last_session("apm"), std::nullopt);
    EXPECT_EQ(manager.last_session(task + 1), std::nullopt);
    EXPECT_EQ(detail::last_key(spec_for(first_zuz, {})), LastKey(std::string("zuz")));

    // A new ZUZ replaces the entry; the first one's history stays.
    ASSERT_TRUE(output_shows(manager, zuz, "bye"));
    ASSERT_TRUE(wait_until([&] { return !manager.pty(zuz)->is_alive(); }));
    EXPECT_EQ(Access::finish(manager, zuz), SessionStatus::CLOSED);
    const std::int64_t second = manager.launch(spec_for(zuz_row(), {agent, "silent"}));
    EXPECT_EQ(manager.last_session("zuz"), second);
    EXPECT_NE(testing::HostTest::text_of(manager.history(zuz)).find("bye"), std::string::npos);
    EXPECT_EQ(manager.live_sessions(), (std::vector<std::int64_t>{worker, qa, second}));
}

TEST_F(SessionsTest, InputReachesTheAgentAndOnlyTypedInputCounts) {
    SessionManager& manager = host();
    const std::int64_t id = manager.launch(spec_for(zuz_row(), {fake("pty_agent"), "echo"}));
    EXPECT_EQ(Access::input_at(manager, id), std::nullopt);

    const double before = pty_session::monotonic();
    manager.write(id, "hello\n");
    const std::optional<double> typed = Access::input_at(manager, id);
    ASSERT_TRUE(typed.has_value());
    EXPECT_GE(*typed, before);
    EXPECT_LE(*typed, pty_session::monotonic());
    ASSERT_TRUE(output_shows(manager, id, "got:hello 40x120"));

    // A focus report is passed on but is no input of the operator's.
    const std::string focus = "\x1b[I";
    ASSERT_TRUE(program_status::is_terminal_report(focus));
    manager.write(id, focus);
    EXPECT_EQ(Access::input_at(manager, id), typed);
    manager.write(id, "x\n");
    ASSERT_TRUE(output_shows(manager, id, "[Ix 40x120"));
    EXPECT_GT(*Access::input_at(manager, id), *typed);
}

TEST_F(SessionsTest, ResizeReachesTheTerminalAndTheHistory) {
    SessionManager& manager = host();
    const std::int64_t id = manager.launch(spec_for(zuz_row(), {fake("pty_agent"), "echo"}));
    manager.write(id, "a\n");
    ASSERT_TRUE(output_shows(manager, id, "got:a 40x120"));
    manager.resize(id, 30, 100);
    manager.write(id, "b\n");
    ASSERT_TRUE(output_shows(manager, id, "got:b 30x100"));
    const output_buffer::History history = *manager.history(id);
    ASSERT_EQ(history.sizes.size(), 2u);
    EXPECT_EQ(history.sizes[0], (output_buffer::SizeEvent{0, 40, 120}));
    EXPECT_EQ(history.sizes[1].rows, 30);
    EXPECT_EQ(history.sizes[1].cols, 100);
    // The size was noted where the output stood then: before b's answer.
    EXPECT_LT(history.sizes[1].offset, history.data.find("got:b"));
}

TEST_F(SessionsTest, AFinishedSessionTakesNoInputAndKeepsItsHistory) {
    SessionManager& manager = host();
    const std::int64_t ended = manager.launch(spec_for(zuz_row(), {fake("pty_agent"), "exit", "3"}));
    ASSERT_TRUE(output_shows(manager, ended, "bye"));
    const std::shared_ptr<pty_session::AgentSession> terminal = manager.pty(ended);
    ASSERT_TRUE(wait_until([&] { return !terminal->is_alive(); }));
    // A dead session is ignored even before it is finished.
    manager.write(ended, "ignored\n");
    manager.resize(ended, 10, 10);

    EXPECT_EQ(Access::finish(manager, ended), SessionStatus::CLOSED);
    EXPECT_EQ(db::get_session(repo(), ended).status, SessionStatus::CLOSED);
    EXPECT_EQ(manager.pty(ended), nullptr);
    EXPECT_TRUE(manager.live_sessions().empty());
    manager.write(ended, "ignored\n");
    manager.resize(ended, 10, 10);
    const output_buffer::History history = *manager.history(ended);
    EXPECT_NE(history.data.find("bye"), std::string::npos);
    EXPECT_EQ(history.sizes.size(), 1u);
    EXPECT_EQ(Access::input_at(manager, ended), std::nullopt);
    EXPECT_EQ(manager.last_session("zuz"), ended);
}

TEST_F(SessionsTest, FinishingARowThatAlreadyEndedRecordsNothing) {
    const std::int64_t task = db::insert_task(repo(), "One", "worker", "Body");
    SessionManager& manager = host();
    const db::Session row = worker_row(task);
    const std::int64_t id = manager.launch(spec_for(row, {fake("pty_agent"), "exit", "0"}));
    ASSERT_TRUE(wait_until([&] { return !manager.pty(id)->is_alive(); }));
    ASSERT_TRUE(db::set_session_status_if(repo(), id, SessionStatus::ACTIVE, SessionStatus::ABORTED));
    EXPECT_EQ(Access::finish(manager, id), std::nullopt);
    EXPECT_EQ(db::get_session(repo(), id).status, SessionStatus::ABORTED);
    EXPECT_EQ(manager.pty(id), nullptr);
}

TEST_F(SessionsTest, OutputReachesTheHandlerWithItsStreamOffset) {
    std::mutex seen_mutex;
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::string>> seen;
    SessionManager& manager = host([&](std::int64_t id, std::uint64_t offset, std::string_view data) {
        std::lock_guard<std::mutex> guard(seen_mutex);
        seen.emplace_back(id, offset, std::string(data));
    });
    const QuitFirst quit_first(manager);
    const std::int64_t id = manager.launch(spec_for(zuz_row(), {fake("host_agent"), "ticker"}));
    ASSERT_TRUE(output_shows(manager, id, "tick\r\ntick\r\ntick\r\n"));
    std::lock_guard<std::mutex> guard(seen_mutex);
    ASSERT_FALSE(seen.empty());
    std::uint64_t next = 0;
    for (const auto& [session, offset, data] : seen) {
        EXPECT_EQ(session, id);
        EXPECT_EQ(offset, next);
        next += data.size();
    }
}

// Many history snapshots while an agent writes several times the history
// cap: each snapshot, followed by the chunks the handler got after it was
// asked for (those below its end dropped by offset, as a client does),
// rebuilds the agent's stream with no gap and no duplicate.  Every 25th
// delivery waits inside the handler until a snapshot has been taken, so
// snapshots fall between a chunk's append and its hand-over.
//
// What the host promises: the output path appends a chunk and only then
// hands it over, and a snapshot reads the buffer in one piece, so no chunk
// straddles a snapshot's end, and a chunk appended before the snapshot lies
// wholly inside it, whenever its hand-over comes.  A chunk whose hand-over
// began after the snapshot may still have been appended before it: such a
// chunk is wholly inside and the client drops it.
TEST_F(SessionsTest, HistorySnapshotsDuringHeavyOutputLeaveNoGap) {
    constexpr long LINES = 400000;
    const std::uint64_t total = static_cast<std::uint64_t>(LINES) * 10 + 4;
    std::string expected;
    expected.reserve(total);
    for (long i = 0; i < LINES; ++i) {
        std::string digits = std::to_string(i);
        expected += std::string(9 - digits.size(), '0') + digits + "\n";
    }
    expected += "END\n";

    struct Chunk {
        std::uint64_t offset;
        std::string data;
        int snapshots_before;  // snapshots completed when its hand-over began
    };
    std::mutex chunks_mutex;
    std::vector<Chunk> chunks;
    std::uint64_t delivered = 0;

    std::mutex sync;
    std::condition_variable changed;
    bool wanted = false;
    std::atomic<int> taken{0};
    std::atomic<int> calls{0};
    std::atomic<bool> forcing{true};

    auto handler = [&](std::int64_t, std::uint64_t offset, std::string_view data) {
        const int snapshots_before = taken.load();
        auto hand_over = [&] {
            std::lock_guard<std::mutex> guard(chunks_mutex);
            chunks.push_back({offset, std::string(data), snapshots_before});
            delivered += data.size();
        };
        // Every 25th hand-over waits for a snapshot: half of them after the
        // client has the chunk, half before.
        const int call = calls.fetch_add(1);
        const bool force = call % 25 == 10 && forcing.load();
        const bool early = (call / 25) % 2 == 0;
        if (!force || early) hand_over();
        if (force) {
            std::unique_lock<std::mutex> lock(sync);
            wanted = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken.load() > snapshots_before; });
        }
        if (force && !early) hand_over();
    };
    SessionManager& manager = host(handler);
    const QuitFirst quit_first(manager);

    struct Snap {
        output_buffer::History history;
        std::size_t before;  // chunks handed over before it was asked for
        int number;          // snapshots completed before this one
    };
    std::vector<Snap> snaps;
    const std::int64_t id =
        manager.launch(spec_for(zuz_row(), {fake("host_agent"), "stream", std::to_string(LINES)}));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(sync);
            changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return wanted; });
            wanted = false;
        }
        // 48 snapshots, then only the rest of the output: a snapshot copies
        // the whole history, which a sanitizer build on a busy machine feels.
        if (snaps.size() < 48) {
            std::size_t before;
            {
                std::lock_guard<std::mutex> guard(chunks_mutex);
                before = chunks.size();
            }
            std::optional<output_buffer::History> history = manager.history(id);
            ASSERT_TRUE(history.has_value());
            snaps.push_back({std::move(*history), before, taken.load()});
            if (snaps.size() >= 48) forcing.store(false);
        }
        {
            std::lock_guard<std::mutex> lock(sync);
            taken.fetch_add(1);
        }
        changed.notify_all();
        std::lock_guard<std::mutex> guard(chunks_mutex);
        if (delivered >= total) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent's output did not arrive";
    }

    // The handler got the whole stream, in order, each chunk at its offset.
    std::string stream;
    for (const Chunk& chunk : chunks) {
        ASSERT_EQ(chunk.offset, stream.size());
        stream += chunk.data;
    }
    ASSERT_EQ(stream.size(), total);
    EXPECT_TRUE(stream == expected);

    int mid_stream = 0;
    for (std::size_t s = 0; s < snaps.size(); ++s) {
        const output_buffer::History& h = snaps[s].history;
        ASSERT_EQ(h.end, h.dropped + h.data.size()) << "snapshot " << s;
        ASSERT_LE(h.data.size(), output_buffer::HISTORY_CAP);
        ASSERT_TRUE(stream.compare(h.dropped, h.data.size(), h.data) == 0) << "snapshot " << s;
        if (h.end < total) ++mid_stream;
        // No chunk straddles the snapshot's end.  A chunk appended before
        // the snapshot was asked for lies wholly inside it: one handed over
        // before then, and one whose hand-over began before an earlier
        // snapshot was complete (its append came earlier still).
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const std::uint64_t end = chunks[i].offset + chunks[i].data.size();
            ASSERT_TRUE(end <= h.end || chunks[i].offset >= h.end) << "snapshot " << s << " chunk " << i;
            if (i < snaps[s].before || chunks[i].snapshots_before < snaps[s].number) {
                ASSERT_LE(end, h.end) << "snapshot " << s << " chunk " << i;
            }
        }
        std::string rebuilt = h.data;
        std::uint64_t at = h.end;
        for (std::size_t i = snaps[s].before; i < chunks.size(); ++i) {
            const Chunk& chunk = chunks[i];
            if (chunk.offset + chunk.data.size() <= at) continue;  // already in the snapshot
            ASSERT_EQ(chunk.offset, at) << "a gap after snapshot " << s;
            rebuilt += chunk.data;
            at += chunk.data.size();
        }
        ASSERT_EQ(at, total);
        ASSERT_TRUE(rebuilt == stream.substr(h.dropped)) << "snapshot " << s;
    }
    EXPECT_GE(mid_stream, 1);

    // The history keeps only the cap's worth of the latest output.
    const output_buffer::History last = *manager.history(id);
    EXPECT_EQ(last.end, total);
    EXPECT_GT(last.dropped, 0u);
    EXPECT_TRUE(last.data == stream.substr(last.dropped));
}

}  // namespace
}  // namespace zarv::host
