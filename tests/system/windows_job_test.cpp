// Job objects under real child processes: creation and names, joins, the
// queries, process control and the host's own job.
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <process.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

namespace sys = zarv::system;
namespace wj = zarv::system::windows_job;

std::string self() { return sys::executable_path().string(); }

// A child that sleeps in its own tree, for the tests that need a process.
std::unique_ptr<sys::ProcessTree> sleeper(double seconds = 30) {
    // Default options and no creation flags; the child sleeps 30 seconds by default, so each test
    // must end it.
    return sys::windows::detail::start_child({self(), "child", "sleep", std::to_string(seconds)}, {}, 0);
}

// Creating a job under a name already in use throws JobExistsError and leaves the existing job
// alone. That job still counts its process and opens by name, and it kills the process once both
// of its handles are closed.
TEST(WindowsJob, NamedCreateRefusesAnExistingNameAndLeavesThatJobAlone) {
    std::string name = wj::session_job_name(17);
    wj::Job first = wj::Job::create(name);
    auto child = sleeper();
    first.assign_handle(child->handle());
    try {
        wj::Job::create(name);
        FAIL() << "a second job of the same name was made";
    } catch (const wj::JobExistsError& e) {
        EXPECT_EQ(e.winerror(), 183u);
        EXPECT_EQ(std::string(e.what()), "A job named " + name + " exists already.");
    }
    // The existing job still holds its process and still kills on close.
    EXPECT_EQ(first.active_processes(), 1u);
    wj::Job opened = wj::Job::by_name(name);
    EXPECT_EQ(opened.pids(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(child->pid())});
    opened.close();
    first.close();
    EXPECT_TRUE(child->wait(10.0).has_value()) << "kill-on-close did not end the process";
}

TEST(WindowsJob, UnnamedJobsAreSeparateAndByNameOfAMissingJobFails) {
    wj::Job a = wj::Job::create();
    wj::Job b = wj::Job::create();
    EXPECT_NE(a.handle(), b.handle());
    EXPECT_FALSE(a.name().has_value());
    // The random seed makes the missing name unlikely to clash with a real job.
    EXPECT_THROW(wj::Job::by_name("Local\\zarv-no-such-job-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())),
                 sys::windows::OSError);
    a.close();
    b.close();
}

TEST(WindowsJob, AClosedJobRefusesEveryOperationButClose) {
    wj::Job job = wj::Job::create();
    job.close();
    EXPECT_TRUE(job.closed());
    job.close();  // a second close does nothing
    auto child = sleeper();
    // The helper returns true only for a std::logic_error with exactly this message; no throw, or
    // another message, gives false.
    auto closed = [](auto f) {
        try {
            f();
        } catch (const std::logic_error& e) {
            return std::string(e.what()) == "The job's handle is closed.";
        }
        return false;
    };
    EXPECT_TRUE(closed([&] { (void)job.handle(); }));
    EXPECT_TRUE(closed([&] { job.assign_current(); }));
    EXPECT_TRUE(closed([&] { job.assign_handle(child->handle()); }));
    EXPECT_TRUE(closed([&] { job.assign(static_cast<std::uint32_t>(child->pid())); }));
    EXPECT_TRUE(closed([&] { job.terminate(); }));
    EXPECT_TRUE(closed([&] { job.active_processes(); }));
    EXPECT_TRUE(closed([&] { job.pids(); }));
    // Not an operating-system error, so handlers of those do not absorb it.
    EXPECT_FALSE((std::is_base_of_v<std::system_error, std::logic_error>));
    // The sleeper was never assigned to the closed job, so it is ended directly.
    child->kill();
}

TEST(WindowsJob, AssignQueryAndTerminate) {
    wj::Job job = wj::Job::create();
    EXPECT_EQ(job.total_processes(), 0u);
    EXPECT_TRUE(job.pids().empty());
    // A fresh job's pids query starts with a 64-entry buffer, which last_pids_capacities records.
    EXPECT_EQ(wj::detail::last_pids_capacities(), std::vector<std::size_t>{64});
    auto a = sleeper();
    auto b = sleeper();
    job.assign(static_cast<std::uint32_t>(a->pid()));
    job.assign_handle(b->handle());
    EXPECT_TRUE(wj::in_a_job(static_cast<std::uint32_t>(a->pid())));
    std::set<std::uint32_t> ids;
    for (auto id : job.pids()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::uint32_t>{static_cast<std::uint32_t>(a->pid()), static_cast<std::uint32_t>(b->pid())}));
    EXPECT_EQ(job.active_processes(), 2u);
    // Every member ends with code 7. active_processes drops to 0, while total_processes still
    // counts the 2 ever assigned.
    job.terminate(7);
    EXPECT_EQ(a->wait(), 7);
    EXPECT_EQ(b->wait(), 7);
    EXPECT_EQ(job.active_processes(), 0u);
    EXPECT_EQ(job.total_processes(), 2u);
    job.terminate();  // an empty job: one call like any other
    job.close();
}

TEST(WindowsJob, PidsGrowsItsListFourfoldPastSixtyFour) {
    wj::Job job = wj::Job::create();
    std::vector<std::unique_ptr<sys::ProcessTree>> children;
    sys::StartOptions quiet;
    quiet.in = quiet.out = quiet.err = sys::Stream::null;
    for (int i = 0; i < 70; ++i) {
        // Suspended: they run nothing, so seventy cost little.
        children.push_back(sys::windows::detail::start_child({self(), "child", "sleep", "30"}, quiet, 0x4));
        job.assign_handle(children.back()->handle());
    }
    EXPECT_EQ(job.pids().size(), 70u);
    // Seventy members overflow 64 entries, so pids retries with 256, which is 64 times 4, and that
    // holds all 70.
    EXPECT_EQ(wj::detail::last_pids_capacities(), (std::vector<std::size_t>{64, 256}));
    job.terminate();
    job.close();
}

TEST(WindowsJob, TerminateProcessEndsOneProcessAndIgnoresAnEndedOne) {
    auto child = sleeper();
    wj::terminate_process(static_cast<std::uint32_t>(child->pid()));
    EXPECT_EQ(child->wait(), 1);
    wj::terminate_process(static_cast<std::uint32_t>(child->pid()));  // ended: nothing reported
    // in_a_job on an unusable pid throws OSError, unlike terminate_process on an ended one.
    EXPECT_THROW(wj::in_a_job(0xFFFFFFF0u), sys::windows::OSError);
}

TEST(WindowsJob, ResumeFailureNamesTheStatusBits) {
    // A status gives an error only when it is negative as a signed 32-bit value; 0 and 5 give
    // none. The error shows 8 lowercase hex digits and carries no winerror.
    EXPECT_FALSE(wj::detail::resume_failure(0).has_value());
    EXPECT_FALSE(wj::detail::resume_failure(5).has_value());
    auto e = wj::detail::resume_failure(static_cast<long>(static_cast<std::int32_t>(0xC0000008u)));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::string(e->what()), "NtResumeProcess failed (NTSTATUS 0xc0000008).");
    EXPECT_FALSE(e->winerror().has_value());
    e = wj::detail::resume_failure(static_cast<long>(static_cast<std::int32_t>(0x80000000u)));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(std::string(e->what()), "NtResumeProcess failed (NTSTATUS 0x80000000).");
}

TEST(WindowsJob, SessionJobNamesAreFreshAndShaped) {
    std::string a = wj::session_job_name(17, 512);
    std::string b = wj::session_job_name(17, 512);
    EXPECT_NE(a, b);
    // Worked example: Local\zarv-512- is 15 characters, then 16 hex digits that differ per call,
    // then -17, for 34 in all. Without a second argument the middle number is this process's id.
    ASSERT_EQ(a.size(), std::string("Local\\zarv-512-").size() + 16 + 3);
    EXPECT_EQ(a.substr(0, 15), "Local\\zarv-512-");
    EXPECT_EQ(a.substr(31), "-17");
    for (char c : a.substr(15, 16)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
    std::string own = wj::session_job_name(3);
    EXPECT_EQ(own.rfind("Local\\zarv-" + std::to_string(_getpid()) + "-", 0), 0u) << own;
}

TEST(WindowsJob, TheFailureOfACallCarriesItsOwnThreadsCode) {
    // A failed open on this thread, another failure on a second thread:
    // each thread's error keeps its own code.
    EXPECT_THROW(wj::detail::open_process(0xFFFFFFF0u, 0x1), sys::windows::OSError);
    // The failed open saves this thread's code. The failing by_name on another thread must not
    // overwrite it, and fail() builds its OSError from the saved code.
    std::uint32_t here = wj::detail::saved_last_error();
    std::uint32_t there = 0;
    std::thread([&] {
        try {
            wj::Job::by_name("Local\\zarv-missing-job-for-thread-test");
        } catch (...) {
        }
        there = wj::detail::saved_last_error();
    }).join();
    EXPECT_EQ(wj::detail::saved_last_error(), here);
    EXPECT_EQ(wj::detail::fail().winerror(), here);
    EXPECT_NE(there, 0u);
}

TEST(WindowsJob, TheHostEntersItsOwnJobOnce) {
    wj::Job& first = wj::enter_host_job();
    wj::Job& second = wj::enter_host_job();
    // Repeated calls return the same Job, so the host joins its job once.
    EXPECT_EQ(&first, &second);
    EXPECT_TRUE(wj::in_a_job());
    // A child of the host is in the host's job (nested under it).
    auto child = sleeper();
    EXPECT_TRUE(wj::in_a_job(static_cast<std::uint32_t>(child->pid())));
    child->kill();
}

}  // namespace
