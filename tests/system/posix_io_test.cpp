// File locks and safe file operations, checked with real processes racing on
// real files.
#include "system/system.hpp"

#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zarv::testing {
namespace {

namespace system = zarv::system;
using namespace std::chrono_literals;

// Probes each descriptor number below 4096 with F_GETFD, which fails only on a closed one. Tests
// compare counts before and after an operation to catch a descriptor left open.
int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++count;
    return count;
}

// A FileLock taken by another process, held until that process is killed.
class OtherHolder {
public:
    // Forks a child that tries the lock without waiting and reports y, n, or e for an exception
    // through the pipe. The parent blocks on the read, so when the constructor returns, the child
    // has either taken the lock or given up.
    explicit OtherHolder(const fs::path& path) {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            char answer = 'e';
            try {
                system::FileLock lock(path);
                answer = lock.acquire(false) ? 'y' : 'n';
                if (write(p[1], &answer, 1) != 1) _exit(1);
                // The child keeps the lock by never returning: pause only ends on a signal, and
                // the SIGKILL from kill ends the whole process.
                for (;;) pause();
            } catch (...) {
                if (write(p[1], &answer, 1) != 1) _exit(1);
            }
            _exit(0);
        }
        close(p[1]);
        char answer = 0;
        // A child that dies before writing makes read return 0, which counts as not acquired.
        if (read(p[0], &answer, 1) != 1) answer = 0;
        close(p[0]);
        acquired_ = answer == 'y';
    }
    ~OtherHolder() { kill(); }
    bool acquired() const { return acquired_; }
    // The pid is reset after reaping, so a later call, including the one in the destructor, does
    // nothing.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        // Reaping waits until the child is gone, so the caller's next check sees the lock as the
        // dead process left it.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool acquired_ = false;
};

class FileLockTest : public IsolatedTest {
protected:
    fs::path lock_path() const { return root() / "host.lock"; }
};

TEST_F(FileLockTest, AnotherProcessHoldsTheLockUntilItIsKilled) {
    OtherHolder other(lock_path());
    ASSERT_TRUE(other.acquired());
    EXPECT_TRUE(system::lock_held(lock_path()));

    // The count is taken before mine is built, so matching it afterwards shows that construction
    // plus a refused acquire leave nothing open.
    int before = open_descriptors();
    system::FileLock mine(lock_path());
    EXPECT_FALSE(mine.acquire(false));
    EXPECT_FALSE(mine.held());
    EXPECT_EQ(open_descriptors(), before) << "a refused acquire must not leave its descriptor open";

    other.kill();
    EXPECT_FALSE(system::lock_held(lock_path()));
    EXPECT_TRUE(mine.acquire(false));
    EXPECT_TRUE(mine.held());
    EXPECT_TRUE(system::lock_held(lock_path()));
    mine.release();
    EXPECT_FALSE(system::lock_held(lock_path()));
}

TEST_F(FileLockTest, WaitingAcquireReturnsWhenTheHolderEnds) {
    OtherHolder other(lock_path());
    ASSERT_TRUE(other.acquired());
    system::FileLock mine(lock_path());
    auto taken = std::async(std::launch::async, [&] { return mine.acquire(true); });
    // Still pending after 200ms shows that acquire(true) is blocked rather than failing.
    EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout) << "acquire(true) must wait for the holder";
    other.kill();
    // The long limit only bounds a hang; the future becomes ready once the killed holder's lock is
    // gone.
    ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    EXPECT_TRUE(mine.held());
}

TEST_F(FileLockTest, ProbeNeverTakesTheLockWhileAnotherProcessKeepsAcquiring) {
    // The child takes and gives back the lock without waiting, over and over;
    // a probe that took the lock even for a moment would make some of those
    // takes fail.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fs::path path = lock_path();
    {
        // The lock is taken and released once so the file exists, because probing a missing file
        // reports it free without creating it.
        system::FileLock create(path);  // the file exists before the race
        ASSERT_TRUE(create.acquire(false));
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int refused = 0;
        try {
            system::FileLock lock(path);
            for (int i = 0; i < 20000; ++i) {
                if (lock.acquire(false)) lock.release();
                else ++refused;
            }
        } catch (...) {
            refused = -1;
        }
        if (write(p[1], &refused, sizeof refused) != sizeof refused) _exit(1);
        _exit(0);
    }
    close(p[1]);
    // Non-blocking reads let the parent keep probing until the child's count arrives.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    int refused = -2;
    int probes = 0, seen_held = 0;
    for (;;) {
        // The child writes only once, after all 20000 attempts, so the parent probes for the whole
        // race.
        if (read(p[0], &refused, sizeof refused) == sizeof refused) break;
        ++probes;
        if (system::lock_held(path)) ++seen_held;
    }
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    // 0 means every take succeeded. -1 means the child hit an exception, and -2 means nothing was
    // read.
    EXPECT_EQ(refused, 0) << "after " << probes << " probes, " << seen_held << " of them saw the lock held";
    EXPECT_GT(probes, 0);
}

TEST_F(FileLockTest, TwoHoldersInOneProcessExcludeEachOther) {
    system::FileLock a(lock_path());
    system::FileLock b(lock_path());
    ASSERT_TRUE(a.acquire(false));
    // Exclusion holds between separate FileLock objects even within one process.
    EXPECT_FALSE(b.acquire(false));
    EXPECT_TRUE(system::lock_held(lock_path())) << "the probe sees a lock of its own process";
    a.release();
    EXPECT_TRUE(b.acquire(false));
    // a released the lock and b now holds it, so a is the one refused.
    EXPECT_FALSE(a.acquire(false));
}

TEST_F(FileLockTest, SecondAcquireOnTheSameHolderIsRefusedAndKeepsTheLock) {
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "waiting" : "not waiting");
        system::FileLock lock(lock_path());
        ASSERT_TRUE(lock.acquire(false));
        // With waiting, a holder that reached the locking call would wait for
        // ever on its own lock; this must fail at once instead.
        auto second = std::async(std::launch::async, [&] {
            try {
                lock.acquire(wait);
                return std::string("no error");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
        // The error names the path, and the first acquisition stays in force, as held() and a
        // fresh holder's refusal show.
        EXPECT_EQ(second.get(), lock_path().string() + " is already locked by this holder.");
        EXPECT_TRUE(lock.held());
        system::FileLock other(lock_path());
        EXPECT_FALSE(other.acquire(false));
        lock.release();
    }
}

TEST_F(FileLockTest, ReleaseLeavesTheEmptyFileAndIsHarmlessWhenNotHeld) {
    system::FileLock lock(lock_path());
    // Releasing before any acquire does nothing, and a second release after one does nothing too.
    EXPECT_NO_THROW(lock.release());
    ASSERT_TRUE(lock.acquire(false));
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_NO_THROW(lock.release());
    ASSERT_TRUE(fs::exists(lock_path()));
    // release gives up only the lock; the file stays, with no content.
    EXPECT_EQ(fs::file_size(lock_path()), 0u);
}

TEST_F(FileLockTest, DestroyingAHeldLockReleasesIt) {
    {
        system::FileLock lock(lock_path());
        ASSERT_TRUE(lock.acquire(false));
    }
    EXPECT_FALSE(system::lock_held(lock_path()));
    system::FileLock moved_from(lock_path());
    ASSERT_TRUE(moved_from.acquire(false));
    // Moving transfers the held lock. The moved-to object holds it, the source reports not held,
    // and the lock stays taken throughout.
    system::FileLock moved(std::move(moved_from));
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(moved_from.held());
    EXPECT_TRUE(system::lock_held(lock_path()));
}

TEST_F(FileLockTest, MissingFolderIsAnOperatingSystemError) {
    // The lock's folder does not exist, so acquire fails with no_such_file_or_directory and, per
    // the descriptor count, leaves nothing open.
    system::FileLock lock(root() / "missing" / "host.lock");
    int before = open_descriptors();
    try {
        lock.acquire(false);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FileLockTest, ProbeOfAMissingFileCreatesNothing) {
    EXPECT_FALSE(system::lock_held(lock_path()));
    EXPECT_FALSE(fs::exists(lock_path()));
    // A free lock reads free and stays free for a taker in another process.
    system::FileLock{lock_path()}.acquire(false);
    EXPECT_FALSE(system::lock_held(lock_path()));
    // Another process can still take the lock, so neither the probe nor the temporary left it
    // held.
    OtherHolder other(lock_path());
    EXPECT_TRUE(other.acquired());
}

TEST_F(FileLockTest, AChildStartedWhileTheLockIsHeldDoesNotKeepItAlive) {
    system::FileLock lock(lock_path());
    ASSERT_TRUE(lock.acquire(false));
    system::StartOptions options;
    options.in = system::Stream::null;
    // The child starts while the lock is held. The checks below show that releasing frees the lock
    // even though sleep is still running.
    auto child = system::start_tree({"sleep", "60"}, options);
    lock.release();
    EXPECT_FALSE(system::lock_held(lock_path()));
    system::FileLock again(lock_path());
    EXPECT_TRUE(again.acquire(false));
    // Killing the tree and waiting removes the sleep before the test ends.
    child->kill_tree();
    child->wait();
}

// ---- temporary files, replace, safe open ----------------------------------------------

class SafeFileTest : public IsolatedTest {};

TEST_F(SafeFileTest, TemporaryFileIsPrivateUntilMadeReadableByAll) {
    // mkstemp returns the descriptor and the path. The name is the prefix, a random part and the
    // suffix, in the given folder.
    auto [fd, path] = system::mkstemp(root(), ".report-", ".md");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(path.parent_path(), root());
    std::string name = path.filename().string();
    EXPECT_TRUE(name.starts_with(".report-")) << name;
    EXPECT_TRUE(name.ends_with(".md")) << name;
    EXPECT_GT(name.size(), std::string(".report-.md").size()) << "a random part between prefix and suffix";
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A new temporary file starts as owner read and write only (0600); readable_by_all widens it
    // to 0644 through the open descriptor.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "not inherited by children";
    EXPECT_EQ(write(fd, "abc", 3), 3) << "open for writing";
    system::readable_by_all(fd);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    close(fd);
}

TEST_F(SafeFileTest, TemporaryFilesNeverShareAName) {
    std::set<fs::path> seen;
    // Two hundred files in one folder all get distinct names, and with no prefix given each name
    // starts with tmp.
    for (int i = 0; i < 200; ++i) {
        auto [fd, path] = system::mkstemp(root());
        close(fd);
        EXPECT_TRUE(path.filename().string().starts_with("tmp"));
        EXPECT_TRUE(seen.insert(path).second) << path;
    }
}

TEST_F(SafeFileTest, TemporaryFileInAFolderThatCannotBeWrittenFailsAtOnce) {
    fs::path locked = root() / "locked";
    fs::create_directory(locked);
    // The folder gets read and execute but no write for anyone, and root() gains read and execute
    // for others, so an unprivileged child can reach it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    fs::permissions(root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    // The super-user may write any folder, so the attempt runs in a child
    // that has given up that right.
    pid_t pid = fork();
    if (pid == 0) {
        // A child running as the super-user switches group and then user to an unprivileged id;
        // the group goes first because changing the user first would remove the right to change
        // the group. Exit 3 reports that the switch failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        try {
            auto made = system::mkstemp(locked);
            (void)made;
            _exit(1);
        } catch (const std::system_error& e) {
            // Exit codes carry the outcome to the parent: 0 for permission denied, 2 for any other
            // system error and 4 for anything else.
            _exit(e.code() == std::errc::permission_denied ? 0 : 2);
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a file was made; 2: another error; 3: could not drop privileges";
    // No file was left behind in the locked folder.
    EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(SafeFileTest, TemporaryFileInAMissingFolderIsAnError) {
    EXPECT_THROW(system::mkstemp(root() / "missing"), std::system_error);
}

TEST_F(SafeFileTest, ReplaceLeavesOnlyTheSourcesContentUnderTheTarget) {
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "over a file" : "new name");
        fs::path source = root() / ".settings-new";
        fs::path target = root() / "settings.json";
        fs::remove(target);
        write_file(source, "new");
        if (target_exists) write_file(target, "old content that is longer");
        // replace moves the source onto the target whether or not the target exists, leaving no
        // source file and none of the longer old content.
        system::replace(source, target);
        EXPECT_EQ(read_file(target), "new");
        EXPECT_FALSE(fs::exists(source));
    }
    try {
        // A missing source raises no_such_file_or_directory and leaves the existing target
        // untouched, as the following read shows.
        system::replace(root() / "absent", root() / "settings.json");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(read_file(root() / "settings.json"), "new");
}

TEST_F(SafeFileTest, OpenRegularRefusesAFinalLinkAndMissingFiles) {
    write_file(root() / "plan.md", "# plan\n");
    fs::create_symlink(root() / "plan.md", root() / "link.md");
    fs::create_directory(root() / "real");
    write_file(root() / "real" / "inner.md", "inner");
    fs::create_directory_symlink(root() / "real", root() / "dirlink");
    struct Case {
        const char* name;
        std::optional<std::errc> error;
    };
    // A symbolic link as the final component fails with too_many_symbolic_link_levels. A missing
    // file fails with no_such_file_or_directory.
    const Case cases[] = {
        {"plan.md", std::nullopt},
        {"link.md", std::errc::too_many_symbolic_link_levels},
        {"absent.md", std::errc::no_such_file_or_directory},
        // Only the last component is tested; the caller guards the folders.
        {"dirlink/inner.md", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            int fd = system::open_regular(root() / c.name);
            EXPECT_FALSE(c.error.has_value());
            // A successful open is read-only and close-on-exec.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        } catch (const std::system_error& e) {
            ASSERT_TRUE(c.error.has_value()) << e.what();
            EXPECT_EQ(e.code(), *c.error) << e.what();
        }
    }
}

TEST_F(SafeFileTest, OpenRegularDoesNotBlockOnANamedPipe) {
    fs::path fifo = root() / "plan.md";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading can block until a writer appears, so the open runs on another
    // thread with a time limit.
    auto opened = std::async(std::launch::async, [&] { return system::open_regular(fifo); });
    if (opened.wait_for(10s) != std::future_status::ready) {
        // Free the blocked open before failing, so that the test can end.
        int unblock = open(fifo.c_str(), O_RDWR);
        close(opened.get());
        close(unblock);
        FAIL() << "open_regular blocked on a named pipe";
    }
    int fd = opened.get();
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the caller's fstat test is what refuses it";
    close(fd);
}

TEST_F(SafeFileTest, RemovalErrorIsRaisedAgainUnchangedAndLinksAreNeverRefused) {
    bool called = false;
    // retry records whether remove_read_only ever calls it.
    auto retry = [&](const fs::path&) { called = true; };
    std::exception_ptr error = std::make_exception_ptr(
        fs::filesystem_error("cannot remove", root() / "x", std::make_error_code(std::errc::permission_denied)));
    try {
        // Given a permission_denied error, remove_read_only rethrows the same filesystem_error,
        // with its code and path intact, and never calls retry.
        system::remove_read_only(retry, root() / "x", error);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
        EXPECT_EQ(e.path1(), root() / "x");
    }
    EXPECT_FALSE(called);

    // None of these codes counts as links being refused, whether passed as an error_code or
    // wrapped in a system_error.
    for (auto code : {std::errc::operation_not_permitted, std::errc::permission_denied, std::errc::file_exists}) {
        EXPECT_FALSE(system::links_refused(std::make_error_code(code)));
        EXPECT_FALSE(system::links_refused(std::system_error(std::make_error_code(code))));
    }
}

}  // namespace
}  // namespace zarv::testing
