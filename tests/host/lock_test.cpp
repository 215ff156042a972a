// The host lock between processes, its probe, and the step-error kinds.
#include "host/host.hpp"

#include "support/git_fixtures.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zarv::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string ALREADY = "A zarv host is already running for this project.";

// The message of what `action` throws (a HostError), or "" when nothing.
template <class F>
std::string host_error(F&& action) {
    try {
        action();
    } catch (const HostError& error) {
        return error.what();
    }
    return "";
}

class HostLockTest : public testing::IsolatedTest {};

TEST_F(HostLockTest, TakesHoldsAndGivesBackTheLock) {
    const fs::path project = root() / "proj";
    fs::create_directories(project);
    HostLock host(project);
    EXPECT_EQ(host.path, project / ".zarv" / "host.lock");
    EXPECT_EQ(lock_path(project), host.path);
    EXPECT_FALSE(host.held());
    // Asking creates nothing: no folder, no file, no host.
    EXPECT_FALSE(host_lock_held(project));
    EXPECT_FALSE(fs::exists(project / ".zarv"));

    host.acquire();
    EXPECT_TRUE(host.held());
    EXPECT_TRUE(fs::is_regular_file(host.path));
    EXPECT_EQ(fs::file_size(host.path), 0u);
    EXPECT_TRUE(host_lock_held(project));
    // The probe leaves the host's lock where it was.
    EXPECT_TRUE(host.held());

    HostLock second(project);
    EXPECT_EQ(host_error([&] { second.acquire(); }), ALREADY);
    EXPECT_FALSE(second.held());

    host.release();
    EXPECT_FALSE(host.held());
    host.release();  // nothing to give back
    EXPECT_FALSE(host.held());
    EXPECT_FALSE(host_lock_held(project));
    EXPECT_TRUE(fs::exists(host.path));  // the file stays, meaning nothing

    second.acquire();  // free again for the next host
    EXPECT_TRUE(second.held());
    second.release();
}

TEST_F(HostLockTest, SecondAcquireOfOneHolderIsTheCallersFault) {
    HostLock host(root());
    host.acquire();
    try {
        host.acquire();
        FAIL() << "a second acquire went through";
    } catch (const HostError&) {
        FAIL() << "a second acquire of one holder is not a refusal";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), host.path.string() + " is already locked by this holder.");
    }
    EXPECT_TRUE(host.held());
}

TEST_F(HostLockTest, OperatingSystemFailuresAreNotRefusals) {
    // .zarv is a file: the folder cannot be made and the file not opened.
    write_file(root() / ".zarv", "not a folder");
    HostLock host(root());
    EXPECT_THROW(host.acquire(), std::system_error);
    EXPECT_FALSE(host.held());
    EXPECT_THROW(host_lock_held(root()), std::system_error);
}

TEST(StepErrors, KindsAndTheirSubclasses) {
    struct Case {
        std::exception_ptr error;
        bool step;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(HostError("no")), true},
        {std::make_exception_ptr(orchestrator::OrchestratorError("no")), true},
        {std::make_exception_ptr(orchestrator::NotReadyError("no")), true},
        {std::make_exception_ptr(orchestrator::MergeConflictError("TASK-001", "worker/TASK-001", {"a"})), true},
        {std::make_exception_ptr(db::ZarvDataError("no")), true},
        {std::make_exception_ptr(db::TaskNotFoundError("no")), true},
        {std::make_exception_ptr(git::GitError({"merge"}, 1, "no")), true},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "no")), true},
        {std::make_exception_ptr(fs::filesystem_error("no", std::make_error_code(std::errc::io_error))), true},
        {std::make_exception_ptr(std::runtime_error("no")), false},
        {std::make_exception_ptr(std::invalid_argument("no")), false},
        {std::make_exception_ptr(db::SqliteError(5, "database is locked")), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            std::rethrow_exception(cases[i].error);
        } catch (const std::exception& error) {
            EXPECT_EQ(is_step_error(error), cases[i].step) << "case " << i;
        }
    }
}

// ---- between processes ---------------------------------------------------------------

// Run in a child process of this test program (see the race below): waits
// for the start signal, tries the lock, writes what happened and, when it
// won, keeps the lock until it is killed.
TEST(HostLockChild, Contend) {
    const char* project = std::getenv("ZARV_HOST_LOCK_CHILD");
    const char* slot = std::getenv("ZARV_HOST_LOCK_SLOT");
    if (!project || !slot) GTEST_SKIP() << "run by HostLockRace only";
    const fs::path root(project);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(root / "go")) {
        if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HostLock host(root);
    std::string outcome = "won";
    try {
        host.acquire();
    } catch (const HostError& error) {
        outcome = error.what();
    }
    write_file(root / ("result-" + std::string(slot) + ".tmp"), outcome);
    fs::rename(root / ("result-" + std::string(slot) + ".tmp"), root / ("result-" + std::string(slot)));
    if (host.held()) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::_Exit(0);
}

class HostLockRace : public testing::IsolatedTest {};

// Waits until the `count` result files of the contending hosts are there.
bool results_written(const fs::path& project, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int found = 0;
        for (int i = 0; i < count; ++i) found += fs::exists(project / ("result-" + std::to_string(i))) ? 1 : 0;
        if (found == count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(HostLockRace, ExactlyOneHostWinsAndAKilledHostLeavesTheLockFree) {
    constexpr int HOSTS = 4;
    const fs::path project = root() / "proj";
    fs::create_directories(project);
    std::vector<std::unique_ptr<system::ProcessTree>> hosts;
    {
        testing::ScopedEnv child("ZARV_HOST_LOCK_CHILD", project.string());
        for (int i = 0; i < HOSTS; ++i) {
            testing::ScopedEnv slot("ZARV_HOST_LOCK_SLOT", std::to_string(i));
            system::StartOptions options;
            options.out = system::Stream::null;
            hosts.push_back(system::start_tree(
                {system::executable_path().string(), "--gtest_filter=HostLockChild.Contend"}, options));
        }
    }
    write_file(project / "go", "");
    ASSERT_TRUE(results_written(project, HOSTS));

    int winner = -1;
    for (int i = 0; i < HOSTS; ++i) {
        const std::string outcome = read_file(project / ("result-" + std::to_string(i)));
        if (outcome == "won") {
            EXPECT_EQ(winner, -1) << "two hosts took the lock";
            winner = i;
        } else {
            EXPECT_EQ(outcome, ALREADY);
        }
    }
    ASSERT_NE(winner, -1);
    for (int i = 0; i < HOSTS; ++i) {
        if (i != winner) {
            EXPECT_EQ(hosts[i]->wait(), 0);
        }
    }

    // A running host: the probe says so and a host of this process is refused.
    EXPECT_TRUE(host_lock_held(project));
    HostLock late(project);
    EXPECT_EQ(host_error([&] { late.acquire(); }), ALREADY);

    // The host is killed: its file stays, its lock is gone.
    hosts[winner]->kill_tree();
    hosts[winner]->wait();
    EXPECT_TRUE(fs::exists(lock_path(project)));
    EXPECT_FALSE(host_lock_held(project));
    late.acquire();
    EXPECT_TRUE(host_lock_held(project));
    late.release();
}

TEST_F(HostLockRace, TheProbeNeverRefusesAStartingHost) {
    const fs::path project = root();
    HostLock host(project);
    std::atomic<bool> done{false};
    std::atomic<int> probes{0};
    std::thread prober([&] {
        while (!done.load()) {
            host_lock_held(project);
            probes.fetch_add(1);
        }
    });
    // Hosts start over and over while the prober asks alongside.
    int refused = 0;
    for (long i = 0; i < 300 || (probes.load() < 300 && i < 1000000); ++i) {
        try {
            host.acquire();
            host.release();
        } catch (const HostError&) {
            ++refused;
        }
    }
    done.store(true);
    prober.join();
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace zarv::host
