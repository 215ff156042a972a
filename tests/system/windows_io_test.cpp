// Files and locks on Windows: the lock and its probe across processes,
// replace over an open target, temporary files, the safe open, read-only
// removal and refused links.
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace sys = zarv::system;
namespace win = zarv::system::windows;
using Clock = std::chrono::steady_clock;

// The running test binary, started again with child subcommands so that it acts as a separate
// process.
std::string self() { return sys::executable_path().string(); }

// Each test gets a fresh folder under the temp directory, named with std::random_device. The
// folder and its contents are removed afterwards, ignoring removal errors.
class WindowsIo : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("zarv-io-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// A child that holds path's lock until its standard input ends.
std::unique_ptr<sys::ProcessTree> holder(const fs::path& lock) {
    // stdin is piped so that closing it ends the holder; stdout is piped so the test can wait for
    // its report.
    sys::StartOptions o;
    o.in = o.out = sys::Stream::pipe;
    auto child = sys::start_tree({self(), "child", "lock", lock.string()}, o);
    char buf[16] = {};
    // The read waits for the child to report, so the lock is held before holder returns. A failed
    // read gives an empty string and a failed check.
    int n = ::_read(child->stdout_fd(), buf, 6);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "locked");
    return child;
}

TEST_F(WindowsIo, LockIsExclusiveAcrossProcessesAndDiesWithItsHolder) {
    fs::path lock = dir_ / "host.lock";
    EXPECT_FALSE(sys::lock_held(lock));
    EXPECT_FALSE(fs::exists(lock)) << "the probe must never create the file";
    auto child = holder(lock);
    EXPECT_TRUE(sys::lock_held(lock));
    sys::FileLock mine(lock);
    // A non-waiting acquire that loses returns false and leaves this FileLock not held, rather
    // than throwing.
    EXPECT_FALSE(mine.acquire(false));
    EXPECT_FALSE(mine.held());
    // The holder's process ends: the system drops both its lock and its mark.
    child->kill_tree();
    child->wait();
    EXPECT_FALSE(sys::lock_held(lock));
    EXPECT_TRUE(mine.acquire(false));
    EXPECT_TRUE(sys::lock_held(lock));
    mine.release();
    EXPECT_FALSE(sys::lock_held(lock));
    // Releasing keeps the lock file on disk, empty; only the hold goes away.
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST_F(WindowsIo, AWaitingAcquireTakesTheLockSoonAfterTheHolderEnds) {
    fs::path lock = dir_ / "edit.lock";
    auto child = holder(lock);
    std::thread end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child->close_stdin();  // the holder exits
    });
    sys::FileLock mine(lock);
    // The thread closes the holder's stdin after 300 ms, so this waiting acquire must return true
    // once the holder has exited.
    EXPECT_TRUE(mine.acquire(true));
    end.join();
    child->wait();
}

// Two FileLock objects in one process still exclude each other. std::system_error derives from
// std::runtime_error, so its catch clause must come first to tell an operating-system error from
// the usage error.
TEST_F(WindowsIo, TwoLocksOfOneProcessExcludeEachOtherAndASecondAcquireIsAUsageError) {
    fs::path lock = dir_ / "a.lock";
    sys::FileLock a(lock), b(lock);
    ASSERT_TRUE(a.acquire(false));
    EXPECT_FALSE(b.acquire(false));
    try {
        a.acquire(false);
        FAIL();
    } catch (const std::system_error&) {
        FAIL() << "a usage error, not an operating-system error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), lock.string() + " is already locked by this holder.");
    }
    EXPECT_TRUE(a.held());
    a.release();
    a.release();  // free: nothing
    EXPECT_TRUE(b.acquire(false));
    // A lock in a folder that does not exist fails with std::system_error, and no folder is
    // created.
    EXPECT_THROW(sys::FileLock(dir_ / "missing" / "x.lock").acquire(false), std::system_error);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(WindowsIo, MutexNamesIgnoreCaseSlashesAndRelativeSpelling) {
    fs::path lock = dir_ / "Host.Lock";
    std::string name = win::mutex_name(lock);
    // The name is 75 characters, with an 11-character Local\zarv- prefix. The same name from upper
    // case, forward slashes, a relative path and a .\sub\.. spelling shows the path is made
    // absolute, normalised and case-folded first.
    EXPECT_EQ(name.size(), 75u);
    EXPECT_EQ(name.substr(0, 11), "Local\\zarv-");
    std::string upper = lock.string();
    for (auto& c : upper) {
        if (c == '\\') c = '/';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    EXPECT_EQ(win::mutex_name(upper), name);
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(win::mutex_name("host.lock"), name);
    EXPECT_EQ(win::mutex_name(".\\sub\\..\\HOST.LOCK"), name);
    fs::current_path(old);
    sys::FileLock held(upper);
    ASSERT_TRUE(held.acquire(false));
    // A lock taken through the upper-case spelling is seen by a probe on the original spelling.
    EXPECT_TRUE(sys::lock_held(lock));
}

TEST_F(WindowsIo, ReplaceWaitsOutAReaderAndGivesUpAfterTheRetry) {
    fs::path source = dir_ / "new", target = dir_ / "settings.json";
    std::ofstream(source) << "new";
    std::ofstream(target) << "old";
    {
        // A reader holds the target for a moment.
        int fd = ::_wopen(target.c_str(), _O_RDONLY);
        ASSERT_GE(fd, 0);
        std::thread closer([fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::_close(fd);
        });
        // The reader closes after 500 ms, inside the retry window, so this replace succeeds.
        sys::replace(source, target);
        closer.join();
    }
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    in.close();
    EXPECT_EQ(content, "new");
    // A missing source fails at once.
    auto start = Clock::now();
    EXPECT_THROW(sys::replace(dir_ / "nothing", target), std::system_error);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // A reader that stays: refused after about REPLACE_RETRY, source kept.
    std::ofstream(source) << "newer";
    int fd = ::_wopen(target.c_str(), _O_RDONLY);
    start = Clock::now();
    try {
        sys::replace(source, target);
        ADD_FAILURE() << "replaced over an open target";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
    }
    // A lower bound of 1900 ms shows the full retry was waited out before the refusal.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
    ::_close(fd);
    EXPECT_TRUE(fs::exists(source));
}

TEST_F(WindowsIo, MkstempNamesAndRefusals) {
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    // A relative folder still yields an absolute path, which stays valid after the working folder
    // changes back.
    sys::TempFile t = sys::mkstemp(".");
    fs::current_path(old);
    ASSERT_GE(t.fd, 0);
    EXPECT_TRUE(t.path.is_absolute());
    std::string name = t.path.filename().string();
    // Worked example: tmp plus 12 lowercase hex digits is 15 characters.
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 3), "tmp");
    for (char c : name.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << name;
    EXPECT_EQ(::_write(t.fd, "x", 1), 1);
    ::_close(t.fd);
    sys::TempFile u = sys::mkstemp(dir_, "report-", ".md");
    EXPECT_EQ(u.path.extension(), ".md");
    ::_close(u.fd);
    EXPECT_THROW(sys::mkstemp(dir_ / "no-such-folder"), std::system_error);
    sys::readable_by_all(u.fd);  // nothing, on any descriptor
}

TEST_F(WindowsIo, OpenRegularReadsAFileAndRefusesWhatIsMissing) {
    fs::path file = dir_ / "plan.md";
    std::ofstream(file) << "plan";
    int fd = sys::open_regular(file);
    char buf[8] = {};
    EXPECT_EQ(::_read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "plan");
    ::_close(fd);
    try {
        sys::open_regular(dir_ / "missing.md");
        FAIL();
    } catch (const std::system_error& e) {
        // A missing file surfaces as std::system_error matching the generic
        // no_such_file_or_directory condition.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(WindowsIo, OpenRegularRefusesALink) {
    fs::path target = dir_ / "real.md", link = dir_ / "link.md";
    std::ofstream(target) << "x";
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec || !fs::is_symlink(fs::symlink_status(link)))
        GTEST_SKIP() << "needs real Windows: symbolic links cannot be made here (Wine reports success and makes none)";
    try {
        sys::open_regular(link);
        FAIL();
    } catch (const win::OSError& e) {
        // The link is refused with an OSError carrying ELOOP, rather than being followed.
        EXPECT_EQ(e.code().value(), ELOOP);
        EXPECT_EQ(e.message(), "It is a link");
    }
}

TEST_F(WindowsIo, RemoveReadOnlyClearsTheAttributeOnlyForARefusedReadOnlyFile) {
    fs::path file = dir_ / "object";
    std::ofstream(file) << "git object";
    ASSERT_EQ(::_wchmod(file.c_str(), _S_IREAD), 0);
    std::error_code ec;
    fs::remove(file, ec);
    ASSERT_TRUE(ec) << "a read-only file was removed at once";
    auto refused = std::make_exception_ptr(std::system_error(ec, file.string()));
    auto remove = [](const fs::path& p) { fs::remove(p); };
    // remove_read_only takes the removal function, the path and the error the first removal
    // raised. Per these cases, it clears the attribute and retries only for a refused read-only
    // file; any other error, a writable file or a missing path rethrows the given error.
    sys::remove_read_only(remove, file, refused);
    EXPECT_FALSE(fs::exists(file));
    // Anything else: the given error comes back.
    std::ofstream(file) << "plain";
    auto other = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "other"));
    EXPECT_THROW(sys::remove_read_only(remove, file, other), std::system_error);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_THROW(sys::remove_read_only(remove, file, refused), std::system_error);  // not read-only
    EXPECT_THROW(sys::remove_read_only(remove, dir_ / "gone", refused), std::system_error);
}

TEST(WindowsLinks, RefusedOnlyForPrivilegeNotHeld) {
    // Code 1314 counts in either the Windows or the system category, and so does an OSError built
    // from it. Code 5, or 1314 in the generic category, does not count.
    EXPECT_TRUE(sys::links_refused(std::error_code(1314, win::windows_category())));
    EXPECT_TRUE(sys::links_refused(std::error_code(1314, std::system_category())));
    EXPECT_FALSE(sys::links_refused(std::error_code(5, win::windows_category())));
    EXPECT_FALSE(sys::links_refused(std::error_code(1314, std::generic_category())));
    EXPECT_TRUE(sys::links_refused(win::OSError::from_windows(1314)));
}

}  // namespace
