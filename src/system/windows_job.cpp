// Windows job objects over kernel32 and ntdll, and the operating-system
// error of the Windows layer.
#include "system/windows_job.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <stdexcept>

namespace zarv::system::windows {

namespace {

// An error category whose values are Windows error codes; its text comes from windows_message and
// its portable conditions from the table below.
class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return windows_message(static_cast<std::uint32_t>(code)); }
    // The portable condition of the common codes, so that a caller compares
    // with std::errc on either system.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return std::errc::no_such_file_or_directory;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CURRENT_DIRECTORY:
            return std::errc::permission_denied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::errc::file_exists;
        case ERROR_DIRECTORY:
            return std::errc::not_a_directory;
        case ERROR_DIR_NOT_EMPTY:
            return std::errc::directory_not_empty;
        case ERROR_PRIVILEGE_NOT_HELD:
            return std::errc::operation_not_permitted;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::errc::not_enough_memory;
        case ERROR_INVALID_HANDLE:
            return std::errc::bad_file_descriptor;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return std::errc::broken_pipe;
        case ERROR_FILENAME_EXCED_RANGE:
            return std::errc::filename_too_long;
        default:
            // A code outside the table keeps this category as its condition, so it compares equal
            // to no std::errc value.
            return std::error_condition(code, *this);
        }
    }
};

}  // namespace

// One function-local instance is shared by every code built here; category equality is by address,
// which winerror relies on.
const std::error_category& windows_category() {
    static const WindowsCategory category;
    return category;
}

// Two passes: the first call, with no buffer, returns the UTF-16 length needed, and the second
// fills a string of exactly that length. Empty input returns before either call.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The same two-pass conversion as widen, from UTF-16 back to UTF-8.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system allocates the message buffer itself, so it is freed with LocalFree once copied;
// trailing CR, LF and spaces are trimmed, and a code with no system text becomes "Windows error
// <code>".
std::string windows_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // n counts the characters written, without the terminating NUL.
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return narrow(text);
}

// message_ keeps the bare text; what_ appends the file name, so "Access is denied." with file C:\x
// reads "Access is denied.: C:\x".
OSError::OSError(std::error_code code, std::string message, std::optional<std::filesystem::path> filename)
    : std::system_error(code, message), message_(std::move(message)), filename_(std::move(filename)) {
    what_ = message_;
    if (filename_) what_ += ": " + filename_->string();
}

OSError OSError::from_windows(std::uint32_t code, std::optional<std::filesystem::path> filename) {
    return OSError(std::error_code(static_cast<int>(code), windows_category()), windows_message(code),
                   std::move(filename));
}

// An empty message is replaced by the generic category's own text for err.
OSError OSError::from_errno(int err, std::string message, std::optional<std::filesystem::path> filename) {
    std::error_code code(err, std::generic_category());
    if (message.empty()) message = code.message();
    return OSError(code, std::move(message), std::move(filename));
}

// Only codes in windows_category yield a value; errors built from errno values, including
// resume_failure's and session_job_name's, give none.
std::optional<std::uint32_t> OSError::winerror() const {
    if (code().category() == windows_category()) return static_cast<std::uint32_t>(code().value());
    return std::nullopt;
}

}  // namespace zarv::system::windows

namespace zarv::system::windows_job {

namespace {

// Kept per thread, so a kernel call on another thread cannot replace the code between a failed
// call here and the fail() that reports it.
thread_local std::uint32_t t_last_error = 0;
// Filled by Job::pids with the capacity of each query pass on this thread.
thread_local std::vector<std::size_t> t_pids_capacities;

// Saves this thread's last error right after a kernel32 call, successful
// or not, and passes the call's result on.
template <typename R>
R saved(R result) {
    // Read before anything else runs; successful calls overwrite the saved value too, which
    // Job::create relies on to see ERROR_ALREADY_EXISTS after a successful CreateJobObjectW.
    t_last_error = ::GetLastError();
    return result;
}

HANDLE as_handle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle as_int(HANDLE h) { return reinterpret_cast<Handle>(h); }

using NtResumeProcessFn = LONG(NTAPI*)(HANDLE);

// ntdll's NtResumeProcess, by its exported name; the module cannot work
// without it.
NtResumeProcessFn nt_resume_process() {
    // Looked up once per process; if the lookup throws, the static stays uninitialised and the
    // next call tries again.
    static const NtResumeProcessFn fn = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        FARPROC proc = ntdll ? ::GetProcAddress(ntdll, "NtResumeProcess") : nullptr;
        if (!proc) throw std::runtime_error("ntdll.dll has no NtResumeProcess");
        // Converted through void* to turn the generic FARPROC into the function's own pointer
        // type.
        return reinterpret_cast<NtResumeProcessFn>(reinterpret_cast<void*>(proc));
    }();
    return fn;
}

// Each call makes its own query, so active_processes and total_processes are separate snapshots.
JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting(const Job& job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    HANDLE h = as_handle(job.handle());
    if (!saved(::QueryInformationJobObject(h, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)))
        throw detail::fail();
    return info;
}

// The result is ignored but the last error is still saved, replacing any earlier one; that is why
// callers build fail() before closing.
void close_quietly(HANDLE h) { saved(::CloseHandle(h)); }

// Two lowercase digits per byte, high half first: the byte 0xA5 becomes "a5".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0xF];
    }
    return out;
}

// Never destroyed: the host's job lives as long as the process.
std::optional<Job>& host_job() {
    // Allocated and never deleted, so no destructor runs at exit and the job's handle closes only
    // when the process ends.
    static auto* job = new std::optional<Job>;
    return *job;
}

}  // namespace

// These checks stop the build if the SDK's struct layouts or flag values differ from the ones the
// header's own constants assume.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation.LimitFlags) == 16);
static_assert(offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, IoInfo) == 64);
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == 48);
static_assert(detail::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE_ == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
static_assert(detail::JOB_OBJECT_LIMIT_BREAKAWAY_OK_ == JOB_OBJECT_LIMIT_BREAKAWAY_OK);
static_assert(0x01000000 == CREATE_BREAKAWAY_FROM_JOB);  // the macro of <windows.h>

namespace detail {

std::uint32_t saved_last_error() { return t_last_error; }

// Reads t_last_error when called, so it must run before any other saved call on this thread.
OSError fail() { return OSError::from_windows(t_last_error); }

// The handle is not inheritable (FALSE), so children started later never receive it.
Handle open_process(std::uint32_t pid, std::uint32_t access) {
    HANDLE h = saved(::OpenProcess(access, FALSE, pid));
    if (!h) throw fail();
    return as_int(h);
}

// A negative NTSTATUS is a failure. Its 32 bits are written most significant byte first as eight
// hex digits, e.g. bits 0xC0000001 give "NTSTATUS 0xc0000001". The error is EINVAL in the generic
// category, so winerror() gives none.
std::optional<OSError> resume_failure(long status) {
    if (status >= 0) return std::nullopt;
    // Keeps only the low 32 bits where long is wider.
    unsigned long bits = static_cast<unsigned long>(status) & 0xFFFFFFFFul;
    unsigned char bytes[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                              static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    return OSError(std::error_code(EINVAL, std::generic_category()),
                   "NtResumeProcess failed (NTSTATUS 0x" + hex(bytes, 4) + ").");
}

const std::vector<std::size_t>& last_pids_capacities() { return t_pids_capacities; }

}  // namespace detail

// Carries the Windows code for "already exists", so winerror() returns it and the category maps it
// to std::errc::file_exists.
JobExistsError::JobExistsError(const std::string& name)
    : OSError(std::error_code(static_cast<int>(detail::ERROR_ALREADY_EXISTS_), windows::windows_category()),
              "A job named " + name + " exists already.") {}

// ---- Job ----------------------------------------------------------------------------

Job::Job(Handle handle, std::optional<std::string> name) : handle_(handle), name_(std::move(name)) {}

// The source's handle becomes 0, so only one Job ever closes a given handle and the moved-from one
// reports closed().
Job::Job(Job&& other) noexcept : handle_(other.handle_), name_(std::move(other.name_)) { other.handle_ = 0; }

// The target's earlier handle is replaced, not closed.
Job& Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        handle_ = other.handle_;
        name_ = std::move(other.name_);
        other.handle_ = 0;
    }
    return *this;
}

Job Job::create(const std::optional<std::string>& name, JobLimits limits) {
    std::wstring wide = name ? windows::widen(*name) : std::wstring();
    // An absent name passes null and makes an unnamed job.
    HANDLE h = saved(::CreateJobObjectW(nullptr, name ? wide.c_str() : nullptr));
    if (!h) throw detail::fail();
    // A handle with "already exists" is one to a job made before: never
    // joined nor changed.
    if (t_last_error == detail::ERROR_ALREADY_EXISTS_) {
        // The handle to the existing job is released untouched, and the error carries the
        // requested name, or an empty one for an unnamed request.
        close_quietly(h);
        throw JobExistsError(name.value_or(""));
    }
    // The handle is wrapped before limits are set, so the failure path below can close it through
    // the Job.
    Job job(as_int(h), name);
    DWORD flags = 0;
    if (limits.kill_on_close) flags |= detail::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE_;
    if (limits.breakaway_ok) flags |= detail::JOB_OBJECT_LIMIT_BREAKAWAY_OK_;
    // With neither limit asked for, no information is set on the job.
    if (flags == 0) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = flags;
    if (!saved(::SetInformationJobObject(as_handle(job.handle()), JobObjectExtendedLimitInformation, &info,
                                         sizeof info))) {
        // Built before close, whose CloseHandle would replace the saved error.
        OSError error = detail::fail();
        job.close();
        throw error;
    }
    return job;
}

// Opened with only the assign and query rights, not inherited.
Job Job::by_name(const std::string& name) {
    std::wstring wide = windows::widen(name);
    HANDLE h = saved(::OpenJobObjectW(detail::JOB_OBJECT_ASSIGN_PROCESS_ | detail::JOB_OBJECT_QUERY_, FALSE,
                                      wide.c_str()));
    if (!h) throw detail::fail();
    return Job(as_int(h), name);
}

Handle Job::handle() const {
    // Every operation goes through here, so any use after close throws std::logic_error instead of
    // passing a null handle to the kernel.
    if (handle_ == 0) throw std::logic_error("The job's handle is closed.");
    return handle_;
}

void Job::assign_current() {
    HANDLE job = as_handle(handle());
    // GetCurrentProcess gives a pseudo-handle that needs no closing.
    if (!saved(::AssignProcessToJobObject(job, saved(::GetCurrentProcess())))) throw detail::fail();
}

void Job::assign(std::uint32_t pid) {
    // Opened with the set-quota and terminate rights that assigning a process to a job needs.
    HANDLE process =
        as_handle(detail::open_process(pid, detail::PROCESS_SET_QUOTA_ | detail::PROCESS_TERMINATE_));
    try {
        HANDLE job = as_handle(handle());
        if (!saved(::AssignProcessToJobObject(job, process))) {
            OSError error = detail::fail();
            close_quietly(process);
            throw error;
        }
    } catch (const std::logic_error&) {
        close_quietly(process);
        throw;
    }
    close_quietly(process);
}

// The caller's handle is neither duplicated nor closed.
void Job::assign_handle(Handle process) {
    HANDLE job = as_handle(handle());
    if (!saved(::AssignProcessToJobObject(job, as_handle(process)))) throw detail::fail();
}

void Job::terminate(std::uint32_t exit_code) {
    HANDLE job = as_handle(handle());
    if (!saved(::TerminateJobObject(job, exit_code))) throw detail::fail();
}

std::uint32_t Job::active_processes() const { return accounting(*this).ActiveProcesses; }

std::uint32_t Job::total_processes() const { return accounting(*this).TotalProcesses; }

// Starts with room for 64 ids and quadruples after each ERROR_MORE_DATA, 64, 256, 1024 and so on,
// until the list fits; any other failure throws.
std::vector<std::uint32_t> Job::pids() const {
    t_pids_capacities.clear();
    std::size_t count = 64;
    for (;;) {
        // The kernel's list: two 32-bit counts, then `count` ids of pointer
        // width; laid out afresh, zero-filled, on every pass.
        std::size_t bytes = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) + count * sizeof(ULONG_PTR);
        // Rounded up to whole ULONG_PTRs so the list is aligned: on a 64-bit build, 8 bytes of
        // counts plus 64 × 8 of ids is 520 bytes, 65 elements.
        std::vector<ULONG_PTR> storage((bytes + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR), 0);
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
        t_pids_capacities.push_back(count);
        HANDLE h = as_handle(handle());
        if (saved(::QueryInformationJobObject(h, JobObjectBasicProcessIdList, list, static_cast<DWORD>(bytes),
                                              nullptr))) {
            std::vector<std::uint32_t> ids;
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
                ids.push_back(static_cast<std::uint32_t>(list->ProcessIdList[i]));
            return ids;
        }
        if (t_last_error != detail::ERROR_MORE_DATA_) throw detail::fail();
        count *= 4;
    }
}

void Job::close() {
    if (handle_ == 0) return;
    Handle h = handle_;
    handle_ = 0;  // closed from here on, whatever CloseHandle says
    close_quietly(as_handle(h));
}

// ---- module functions -------------------------------------------------------------

std::string session_job_name(std::int64_t session_id, std::optional<std::uint32_t> host_pid) {
    // The 8 random bytes become 16 hex digits: pid 1234 and session 7 give "Local\zarv-1234-<16
    // hex digits>-7". A failed BCryptGenRandom (negative status) throws an EIO error.
    std::uint32_t pid = host_pid ? *host_pid : ::GetCurrentProcessId();
    std::array<unsigned char, 8> random{};
    NTSTATUS status = ::BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw OSError(std::error_code(EIO, std::generic_category()), "No random bytes for a job name");
    return "Local\\zarv-" + std::to_string(pid) + "-" + hex(random.data(), random.size()) + "-" +
           std::to_string(session_id);
}

void terminate_process(std::uint32_t pid, std::uint32_t exit_code) {
    Handle process;
    try {
        // Only the terminate right is asked for.
        process = detail::open_process(pid, detail::PROCESS_TERMINATE_);
    } catch (const OSError&) {
        return;  // ended already, or never ours to end
    }
    // The result is not checked: the process may end by itself meanwhile.
    saved(::TerminateProcess(as_handle(process), exit_code));
    close_quietly(as_handle(process));
}

void resume_process(Handle process) {
    // The first call may throw std::runtime_error if ntdll lacks the export; a negative status
    // becomes the OSError thrown below.
    long status = nt_resume_process()(as_handle(process));
    if (auto error = detail::resume_failure(status)) throw *error;
}

bool in_a_job(std::optional<std::uint32_t> pid) {
    auto ask = [&](std::uint32_t access, bool& answer) -> std::optional<OSError> {
        // A pid gets an opened handle, closed after the query; without one, the pseudo-handle of
        // this process is used. An OpenProcess failure throws straight out of ask, so only an
        // IsProcessInJob failure comes back as a value.
        HANDLE process = pid ? as_handle(detail::open_process(*pid, access)) : saved(::GetCurrentProcess());
        BOOL in_job = FALSE;
        BOOL ok = saved(::IsProcessInJob(process, nullptr, &in_job));
        std::optional<OSError> error;
        // Built before close_quietly, which would overwrite the saved error.
        if (!ok) error = detail::fail();
        if (pid) close_quietly(process);
        answer = in_job != FALSE;
        return error;
    };
    bool answer = false;
    auto error = ask(detail::PROCESS_QUERY_LIMITED_INFORMATION_, answer);
    // Wine answers only a handle with the full query right; Windows takes
    // the limited one.
    if (error && pid && error->winerror() == ERROR_ACCESS_DENIED) error = ask(PROCESS_QUERY_INFORMATION, answer);
    if (error) throw *error;
    return answer;
}

Job& enter_host_job() {
    auto& g_host_job = host_job();
    // Later calls return the job made by the first successful one.
    if (g_host_job) return *g_host_job;
    // Kill-on-close with breakaway allowed. The handle is never closed, so the job ends its
    // members when this process ends.
    Job job = Job::create(std::nullopt, JobLimits{true, true});
    try {
        job.assign_current();
    } catch (...) {
        // On a failed join the job is closed and host_job stays empty, so a later call tries
        // again.
        job.close();
        throw;
    }
    g_host_job.emplace(std::move(job));
    return *g_host_job;
}

}  // namespace zarv::system::windows_job
