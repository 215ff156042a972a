// The lifecycle worker: order, errors, refusal while closing, the final
// entry, snapshot failures and a closed loop.
#include "server/server.hpp"

#include "host/host.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zarv::server {
namespace {

// One call of the worker's hand-back as make() records it: the operation's result or its error,
// and the snapshot string taken after it, which is empty when no snapshot was built.
struct Handback {
    std::optional<Json> result;
    std::exception_ptr error;
    std::optional<std::string> snapshot;
};

// Each test gets a fresh loop and worker; events is locked because operations and snapshots record
// from the worker side, and handbacks is checked only after the loop has been run to deliver the
// hand-backs.
class WorkerTest : public ::testing::Test {
protected:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Without a snapshot callback, the default one records "snapshot" and returns S1, S2 and so on
    // by counting in snapshots; the hand-back logs each call and then settles its future.
    std::unique_ptr<LifecycleWorker> make(std::function<std::string()> snapshot = nullptr) {
        if (!snapshot) {
            snapshot = [this] {
                record("snapshot");
                return std::string("S") + std::to_string(++snapshots);
            };
        }
        return std::make_unique<LifecycleWorker>(
            loop, snapshot,
            [this](const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error,
                   std::optional<std::string> snapshot) {
                // Recorded before settle, so handbacks is already filled when a done callback or a
                // pump condition sees the future settled.
                handbacks.push_back(Handback{result, error, snapshot});
                settle(future, std::move(result), error);
            });
    }
    // Runs the loop until `done` holds (at most ten seconds).
    void pump(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // restart lets run_for run again after an earlier run stopped; each round runs for at
            // most 5 ms before done is checked again.
            loop->context().restart();
            loop->context().run_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done());
    }

    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    std::mutex mutex;
    std::vector<std::string> events;
    // Atomic because the snapshot callback bumps it on the worker side while wait_for reads it
    // from the test thread.
    std::atomic<int> snapshots{0};
    std::vector<Handback> handbacks;
};

TEST_F(WorkerTest, RunsInOrderWithASnapshotAfterEach) {
    auto worker = make();
    std::vector<int> settled;
    auto a = worker->submit([this] {
        record("A");
        return Json(1);
    });
    auto b = worker->submit([this] {
        record("B");
        return Json(2);
    });
    a->add_done_callback([&](const std::shared_ptr<Future>&) { settled.push_back(1); });
    b->add_done_callback([&](const std::shared_ptr<Future>&) { settled.push_back(2); });
    pump([&] { return settled.size() == 2; });
    // Each entry's snapshot runs before the next entry starts, so the events interleave; S1 and S2
    // show one snapshot per entry.
    EXPECT_EQ(seen(), (std::vector<std::string>{"A", "snapshot", "B", "snapshot"}));
    EXPECT_EQ(settled, (std::vector<int>{1, 2}));
    EXPECT_EQ(a->result(), Json(1));
    EXPECT_EQ(b->result(), Json(2));
    ASSERT_EQ(handbacks.size(), 2u);
    EXPECT_EQ(handbacks[0].snapshot, "S1");
    EXPECT_EQ(handbacks[1].snapshot, "S2");
}

TEST_F(WorkerTest, AFailedOperationStillHandsBackItsSnapshot) {
    auto worker = make();
    // The thrown HostError reaches the future with its message, while the hand-back gets no result
    // and still the snapshot S1.
    auto f = worker->submit([] () -> Json { throw host::HostError("No such task."); });
    pump([&] { return f->done(); });
    ASSERT_TRUE(f->exception());
    try {
        f->result();
        FAIL();
    } catch (const host::HostError& e) {
        EXPECT_STREQ(e.what(), "No such task.");
    }
    ASSERT_EQ(handbacks.size(), 1u);
    EXPECT_FALSE(handbacks[0].result);
    EXPECT_EQ(handbacks[0].snapshot, "S1");
}

TEST_F(WorkerTest, ClosingRefusesLaterEntriesButRunsTheFinalOne) {
    auto worker = make();
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Set from inside the first entry so that set_closing is called only once that entry is
    // running, not while it is still queued.
    std::atomic<bool> first_started{false};
    auto first = worker->submit([&] {
        first_started = true;
        gate.wait();
        record("first");
        return Json("done");
    });
    auto second = worker->submit([this] {
        record("second");
        return Json();
    });
    auto third = worker->submit([this] {
        record("third");
        return Json();
    });
    // The true argument marks this as the final entry: it runs even while closing, builds no
    // snapshot, and nothing queued behind it runs.
    auto quit = worker->submit(
        [this] {
            record("quit");
            return Json();
        },
        true);
    auto after = worker->submit([this] {
        record("after");
        return Json();
    });
    while (!first_started) std::this_thread::yield();
    worker->set_closing();
    // The gate opens only after set_closing, so second and third are still queued when closing
    // begins; first still finishes and gets S1.
    release.set_value();
    pump([&] { return quit->done(); });
    EXPECT_EQ(first->result(), Json("done"));
    for (const auto& refused : {second, third}) {
        try {
            refused->result();
            ADD_FAILURE() << "a queued entry ran while closing";
        } catch (const host::HostError& e) {
            EXPECT_STREQ(e.what(), "The host is shutting down.");
        }
    }
    // First with S1, the two refused entries with no snapshot, and the final entry with neither
    // error nor snapshot; after gets no hand-back.
    ASSERT_EQ(handbacks.size(), 4u);
    EXPECT_EQ(handbacks[0].snapshot, "S1");
    EXPECT_FALSE(handbacks[1].snapshot);
    EXPECT_FALSE(handbacks[2].snapshot);
    EXPECT_FALSE(handbacks[3].snapshot) << "the final entry builds no snapshot";
    EXPECT_FALSE(handbacks[3].error);
    loop->context().restart();
    loop->context().run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(after->done()) << "nothing runs after the final entry";
    EXPECT_EQ(seen(), (std::vector<std::string>{"first", "snapshot", "quit"}));
}

TEST_F(WorkerTest, ASnapshotFailureIsLoggedAndTheResultStillArrives) {
    // Every snapshot throws here; stderr is captured so the logged text can be compared.
    auto worker = make([]() -> std::string { throw std::runtime_error("database is locked"); });
    ::testing::internal::CaptureStderr();
    auto f = worker->submit([] { return Json(7); });
    pump([&] { return f->done(); });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f->result(), Json(7));
    ASSERT_EQ(handbacks.size(), 1u);
    EXPECT_FALSE(handbacks[0].snapshot);
    EXPECT_EQ(err, "zarv serve: state snapshot failed:\nstd::runtime_error: database is locked\n");
}

TEST_F(WorkerTest, AHandBackToAClosedLoopIsDropped) {
    auto worker = make();
    std::atomic<int> ran{0};
    // The loop is closed before anything is submitted, so each hand-back the worker sends has no
    // loop to run on.
    loop->close();
    auto f = worker->submit([&] { return Json(++ran); });
    auto g = worker->submit([&] { return Json(++ran); });
    // Operations and snapshots still run on the worker side; only their hand-backs are lost, so
    // the futures stay unsettled even after the loop is run.
    ASSERT_TRUE(zarv::testing::wait_for("both jobs and their snapshots", [&] { return ran >= 2 && snapshots >= 2; }));
    loop->context().restart();
    loop->context().run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(handbacks.empty());
    EXPECT_FALSE(f->done());
    EXPECT_FALSE(g->done());
}

}  // namespace
}  // namespace zarv::server
