// Stop signals, the desktop app, the terminal-session class and the names
// that have nothing to do on POSIX systems.
#include "system/system.hpp"

#include "support/testenv.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace zarv::testing {
namespace {

namespace system = zarv::system;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A zombie still accepts signal 0, so the state letter after the last ')' of the stat line decides
// the zombie case.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// ---- a caught stop signal ends the wait on a child ----------------------------------------

class StopSignalTest : public IsolatedTest {
protected:
    // Stop handlers are installed and any recorded stop cleared, before and after each test, so
    // one test's signal cannot reach the next.
    void SetUp() override {
        IsolatedTest::SetUp();
        system::catch_stop_signals();
        system::posix::detail::reset_stop();
    }
    void TearDown() override {
        system::posix::detail::reset_stop();
        IsolatedTest::TearDown();
    }
};

TEST_F(StopSignalTest, SignalEndsTheBoundedRunAndItsChild) {
    for (std::optional<double> timeout : {std::optional<double>{}, std::optional<double>{300.0}}) {
        SCOPED_TRACE(timeout ? "with a time limit" : "without a time limit");
        // Each pass clears the previous pass's SIGTERM, which would otherwise stay recorded.
        system::posix::detail::reset_stop();
        fs::path pid_file = root() / "child.pid";
        fs::remove(pid_file);
        // Sends SIGTERM to this very process once the child has written its pid; the installed
        // handler catches it.
        std::thread sender([&] {
            // Once the child runs, stop this process as the app would.
            auto end = Clock::now() + 30s;
            while (!fs::exists(pid_file) && Clock::now() < end) std::this_thread::sleep_for(5ms);
            ::kill(::getpid(), SIGTERM);
        });
        auto started = Clock::now();
        try {
            // exec keeps the shell's pid, so the pid written is the sleeping process itself.
            system::run_bounded({"sh", "-c", shell_write_whole("$$", pid_file.string()) + "; exec sleep 120"},
                                timeout);
            ADD_FAILURE() << "the run was not interrupted";
        } catch (const system::Interrupted& e) {
            EXPECT_EQ(e.signal_number(), SIGTERM);
            EXPECT_STREQ(e.what(), "Interrupted by SIGTERM");
        }
        sender.join();
        EXPECT_LT(Clock::now() - started, 60s);
        pid_t child = read_pid_file(pid_file.string());
        // The interrupted run must have ended its child too.
        EXPECT_TRUE(child > 0 && process_gone(child)) << "the interrupted run left its child running";
    }
}

TEST_F(StopSignalTest, CaughtSignalIsReportedAndWakesPollers) {
    EXPECT_FALSE(system::stop_signal().has_value());
    EXPECT_NO_THROW(system::check_stop());
    // The wakeup descriptor is not readable before a stop signal, so a zero-timeout poll returns
    // 0.
    pollfd fd{system::stop_wakeup_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0);
    ::kill(::getpid(), SIGINT);  // handled: the process goes on
    auto end = Clock::now() + 30s;
    while (!system::stop_signal() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(system::stop_signal(), SIGINT);
    // The signal makes the wakeup descriptor readable for pollers.
    EXPECT_EQ(::poll(&fd, 1, 1000), 1);
    EXPECT_EQ(::poll(&fd, 1, 0), 1) << "stays readable for every later wait";
    try {
        system::check_stop();
        FAIL() << "no error";
    } catch (const system::Interrupted& e) {
        EXPECT_EQ(e.signal_number(), SIGINT);
    }
    // A run started after the signal does not even wait for its child.
    EXPECT_THROW(system::run_bounded({"sleep", "120"}, 300.0), system::Interrupted);
}

// ---- the host's stop signals run `stop` on its event loop ---------------------------------

// A minimal event loop: one thread that runs what is posted to it.
class Loop {
public:
    // thread_ is declared last, so the mutex, condition variable and queue exist before the thread
    // starts running.
    Loop() : thread_([this] { run(); }) {}
    ~Loop() {
        // An empty function tells run to return, so the join cannot hang.
        post({});
        thread_.join();
    }
    void post(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The predicate guards against spurious wakeups.
                cv_.wait(lock, [&] { return !queue_.empty(); });
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // The empty function posted by the destructor ends the loop.
            if (!fn) return;
            fn();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread thread_;
};

// on_stop_signals takes a function that posts work and the stop callback; each TERM and INT must
// run the callback on the thread the poster uses.
TEST(StopCallbacksTest, TermAndIntCallStopOnTheLoopsThread) {
    Loop loop;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::thread::id> calls;
    system::on_stop_signals([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                            [&] {
                                std::lock_guard<std::mutex> lock(mutex);
                                calls.push_back(std::this_thread::get_id());
                                cv.notify_all();
                            });
    for (int signo : {SIGTERM, SIGINT}) {
        std::size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The count before the signal lets the wait below look for one new call.
            before = calls.size();
        }
        ::kill(::getpid(), signo);
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return calls.size() > before; })) << "signal " << signo;
        EXPECT_EQ(calls.back(), loop.id());
    }
    // These handlers only post stop, so no stop signal is recorded.
    EXPECT_FALSE(system::stop_signal().has_value()) << "the host's signals do not interrupt its waits";
}

// ---- the desktop app ------------------------------------------------------------------------

class BundledAppTest : public IsolatedTest {
protected:
    // PATH holds only the test's bin, so the fake open there is the one found; TearDown restores
    // it.
    void SetUp() override {
        IsolatedTest::SetUp();
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        bin_ = root() / "bin";
        fs::create_directories(bin_);
        setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        IsolatedTest::TearDown();
    }
    // The program sits four folders below the zarv.app bundle, and that bundle is what gets
    // opened.
    fs::path program() const { return root() / "Apps" / "zarv.app" / "Contents" / "Resources" / "host" / "zarv-host"; }

    fs::path bin_;
    std::string saved_path_;
};

TEST_F(BundledAppTest, OpenersExitCodeIsReturnedUnchanged) {
    fs::path record = root() / "open-args";
    // The fake open writes each argument on its own line to the record file and exits with 3.
    write_file(bin_ / "open",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + shq(record.string()) + "\nexit 3\n");
    fs::permissions(bin_ / "open", fs::perms::owner_all);
    EXPECT_EQ(system::open_bundled_app(program(), {"/work/my project", "--config"}), 3);
    // Arguments are -n, -a, the bundle folder, --args, then the program's arguments unchanged,
    // even with spaces.
    EXPECT_EQ(read_file(record), "-n\n-a\n" + (root() / "Apps" / "zarv.app").string() +
                                     "\n--args\n/work/my project\n--config\n");
    // Without arguments, --args still ends the list.
    EXPECT_EQ(system::open_bundled_app(program(), {}), 3);
    EXPECT_EQ(read_file(record), "-n\n-a\n" + (root() / "Apps" / "zarv.app").string() + "\n--args\n");
}

// PATH holds no open, so the start fails with ENOENT.
TEST_F(BundledAppTest, MissingOpenerIsAFailedStart) {
    try {
        system::open_bundled_app(program(), {"x"});
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// ---- names with nothing to do here --------------------------------------------------------------

TEST(PosixNoOpsTest, CalledUnconditionallyTheyChangeNothing) {
    // private_stdin returns descriptor 0 here.
    EXPECT_EQ(system::private_stdin(), 0);
    EXPECT_NO_THROW(system::watch_load_cancel());
    EXPECT_NO_THROW(system::enter_host_job());
}

TEST(SessionClassTest, TerminalSessionsAreRefusedUntilTheyArePartOfTheBuild) {
    // The session class keeps its name, and spawn throws a logic_error without starting anything.
    auto cls = system::session_class();
    EXPECT_EQ(cls.name(), "PtySession");
    // The placeholder never reads the SpawnSpec it is given.
    alignas(std::max_align_t) unsigned char storage[64] = {};
    const auto& spec = *reinterpret_cast<const orchestrator::SpawnSpec*>(storage);
    try {
        cls.spawn(spec, [](std::string_view) {});
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "terminal sessions are not available in this build");
    }
}

}  // namespace
}  // namespace zarv::testing
