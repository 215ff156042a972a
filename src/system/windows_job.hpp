// Windows job objects: a job holds a process tree, every process that a
// member starts joins it too, and a kill-on-close job ends all its members
// when its last handle closes (also when the holding process is killed).
// The system's jobs: a session's (named, no breakaway), the host's own
// (breakaway allowed, never closed), one per process tree and the Load's.
//
// Built only for Windows.  Every failed kernel call is thrown as OSError
// carrying the Windows error code that the calling thread's call left.
#pragma once

#include "system/windows_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarv::system::windows_job {

using windows::OSError;

// A kernel handle held as an integer; 0 is none.
using Handle = std::uintptr_t;

// Creation flag: the new process leaves the jobs of its parent, where they
// allow it.  <windows.h> has a macro of this name: a source that includes it
// uses the macro (the same value) after that include, or instead of this
// constant when it came first.
#ifndef CREATE_BREAKAWAY_FROM_JOB
inline constexpr std::uint32_t CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
#endif

namespace detail {
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS_ = 183;
inline constexpr std::uint32_t ERROR_MORE_DATA_ = 234;
inline constexpr std::uint32_t JOB_OBJECT_LIMIT_BREAKAWAY_OK_ = 0x800;
inline constexpr std::uint32_t JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE_ = 0x2000;
inline constexpr std::uint32_t JOB_OBJECT_ASSIGN_PROCESS_ = 0x1;
inline constexpr std::uint32_t JOB_OBJECT_QUERY_ = 0x4;
inline constexpr int BASIC_ACCOUNTING = 1;
inline constexpr int BASIC_PROCESS_ID_LIST = 3;
inline constexpr int EXTENDED_LIMITS = 9;
inline constexpr std::uint32_t PROCESS_TERMINATE_ = 0x1;
inline constexpr std::uint32_t PROCESS_SET_QUOTA_ = 0x100;
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION_ = 0x1000;

// The last error that this thread's latest kernel32 call of this module
// left, saved right after the call.
std::uint32_t saved_last_error();
// The operating-system error of the saved last error, built and not thrown:
// a caller that must clean up first builds it before the clean-up's calls.
OSError fail();
// A handle of process `pid` with `access`, never inherited by children;
// throws fail()'s error.
Handle open_process(std::uint32_t pid, std::uint32_t access);
// The error for an NTSTATUS below 0 of NtResumeProcess; none for success.
std::optional<OSError> resume_failure(long status);
// How many entries each query of Job::pids laid out during the calling
// thread's latest call (tests).
const std::vector<std::size_t>& last_pids_capacities();
}  // namespace detail

// The name of an existing job was asked for a new one: never joined.
class JobExistsError : public OSError {
public:
    explicit JobExistsError(const std::string& name);
};

// What Job::create sets on a new job.
struct JobLimits {
    bool kill_on_close = true;
    bool breakaway_ok = false;
};

// One job object's handle and name, open from create or by_name until
// close.  Destroying a Job does not close it: its holder calls close (or
// the end of its process does).  A Job has no lock: a holder that shares one
// between threads orders terminate, close and the queries itself.
class Job {
public:
    explicit Job(Handle handle, std::optional<std::string> name = std::nullopt);
    Job(Job&& other) noexcept;
    Job& operator=(Job&& other) noexcept;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() = default;

    // A new job, unnamed when `name` is absent.  JobExistsError when a job
    // of that name exists already (that job is left untouched).
    static Job create(const std::optional<std::string>& name = std::nullopt, JobLimits limits = {});
    // The existing job of that name, opened to join and to query.
    static Job by_name(const std::string& name);

    // The handle; std::logic_error "The job's handle is closed." once closed.
    Handle handle() const;
    const std::optional<std::string>& name() const { return name_; }

    // The calling process joins the job.
    void assign_current();
    // Process `pid` joins the job (its earlier children stay outside).
    void assign(std::uint32_t pid);
    // The process of the caller's handle joins the job; the handle stays the
    // caller's.
    void assign_handle(Handle process);
    // Ends every process of the job and of the jobs nested in it.
    void terminate(std::uint32_t exit_code = 1);

    // How many processes of the job run now.
    std::uint32_t active_processes() const;
    // How many processes were ever in the job.
    std::uint32_t total_processes() const;
    // The ids of the job's running processes, in the kernel's order.
    std::vector<std::uint32_t> pids() const;

    // Releases the handle; nothing when closed already.
    void close();
    bool closed() const { return handle_ == 0; }

private:
    Handle handle_ = 0;
    std::optional<std::string> name_;
};

// "Local\zarv-<host pid>-<16 random hex digits>-<session id>": unique on the
// machine.  Without `host_pid`, the calling process's id.
std::string session_job_name(std::int64_t session_id, std::optional<std::uint32_t> host_pid = std::nullopt);

// Ends process `pid` (not its children); nothing when it has ended already.
void terminate_process(std::uint32_t pid, std::uint32_t exit_code = 1);
// Lets a process started suspended run; the handle stays the caller's.
void resume_process(Handle process);
// Whether process `pid` (default: the calling process) is in any job.
bool in_a_job(std::optional<std::uint32_t> pid = std::nullopt);
// Puts the calling process into its own kill-on-close job that allows
// breakaway, once per process; later calls return the same job.
Job& enter_host_job();

}  // namespace zarv::system::windows_job
