// Process trees, bounded runs, pipe reading and background processes, with
// real children.
#include "system/system.hpp"

#include "support/db_race.hpp"
#include "support/testenv.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zarv::testing {
namespace {

namespace system = zarv::system;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ended: no such process, or a zombie that nobody has reaped yet (in a
// container the orphan's new parent may never reap it).
bool process_gone(pid_t pid) {
    // A zombie still accepts signal 0, so ESRCH alone proves only the first kind of end; the state
    // letter in /proc decides the zombie case.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The state letter follows the command name, which sits in parentheses and may itself contain
    // ')', so the last ')' is searched and the letter sits two places after it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a readable stat line, such as when the process vanished between the two checks, the
    // result of signal 0 decides.
    if (!std::getline(stat, line)) return ::kill(pid, 0) != 0;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

::testing::AssertionResult becomes_gone(pid_t pid) {
    // Polls process_gone until it holds or wait_for gives up, and names the process in the failure
    // message.
    return wait_for("process " + std::to_string(pid) + " to end", [pid] { return process_gone(pid); });
}

// Reads one line (the first) from a descriptor, waiting for it.
std::string read_line(int fd) {
    std::string line;
    // Reading one byte at a time leaves anything after the newline in the pipe for later readers;
    // end of file or a failed read also stops the loop and returns the partial line.
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void kill_quietly(pid_t pid) {
    // A pid of 0 or below would address a whole group or every process, so such values are never
    // signalled.
    if (pid > 0) ::kill(pid, SIGKILL);
}

// Standard input comes from the null device, and output and errors arrive on pipes the test reads.
system::StartOptions piped() {
    system::StartOptions options;
    options.in = system::Stream::null;
    options.out = system::Stream::pipe;
    options.err = system::Stream::pipe;
    return options;
}

class ProcessTreeTest : public IsolatedTest {};

TEST_F(ProcessTreeTest, KillTreeEndsTheChildAndItsGrandchild) {
    // The shell prints the background sleep's pid and then waits, so the child stays alive while
    // it has a grandchild.
    auto tree = system::start_tree({"sh", "-c", "sleep 300 & echo $!; wait"}, piped());
    // The child leads its own process group and session, which lets kill_tree reach the grandchild
    // through the group.
    EXPECT_EQ(getpgid(tree->pid()), tree->pid()) << "the child leads its own group";
    EXPECT_EQ(getsid(tree->pid()), tree->pid()) << "and its own session";
    // The grandchild's pid is the first line on standard output.
    pid_t grandchild = std::stoi(read_line(tree->stdout_fd()));
    EXPECT_FALSE(tree->killed());
    // poll returns no value while the child still runs.
    EXPECT_FALSE(tree->poll().has_value());
    tree->kill_tree();
    EXPECT_TRUE(tree->killed());
    // A death by signal comes back as the negated signal number.
    EXPECT_EQ(tree->wait(), -SIGKILL);
    EXPECT_TRUE(becomes_gone(grandchild)) << "grandchild " << grandchild << " survived";
    // Cleanup in case the grandchild survived.
    kill_quietly(grandchild);
    tree->release();
}

TEST_F(ProcessTreeTest, KillTreeAfterTheReapSendsNothing) {
    auto tree = system::start_tree({"true"}, piped());
    EXPECT_EQ(tree->wait(), 0);
    EXPECT_NO_THROW(tree->kill_tree());
    // A reaped id may already belong to another process, so kill_tree leaves killed() false and
    // sends nothing.
    EXPECT_FALSE(tree->killed()) << "no kill may be sent to a reaped (maybe reused) id";
    EXPECT_EQ(tree->returncode(), 0);
}

TEST_F(ProcessTreeTest, KillTreeOnAnExitedChildNotYetReapedRaisesNothing) {
    auto tree = system::start_tree({"sh", "-c", "exit 3"}, piped());
    // Wait for the end without reaping it.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child a zombie, so the tree has not reaped it and
    // kill_tree still signals it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(tree->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_NO_THROW(tree->kill_tree());
    EXPECT_TRUE(tree->killed());
    // The real exit status survives the later kill.
    EXPECT_EQ(tree->wait(), 3) << "the exit came before the kill";
}

TEST_F(ProcessTreeTest, KillTreeFromAnotherThreadEndsAReadInProgress) {
    auto tree = system::start_tree({"sh", "-c", "echo started; exec sleep 300"}, piped());
    // Each chunk's index is the position of its descriptor in this list, and chunks hold at most
    // 65536 bytes.
    system::PipeReader reader({tree->stdout_fd(), tree->stderr_fd()}, 65536);
    std::string out;
    std::thread killer;
    // The deadline ends the loop even if the kill never closes the streams.
    auto end = Clock::now() + 60s;
    while (reader.open() && Clock::now() < end) {
        for (auto& chunk : reader.read(1.0)) {
            if (chunk.index == 0) out += chunk.data;
            // The killer thread starts once, after the first line arrived, so the kill lands while
            // this thread is inside read.
            if (out == "started\n" && !killer.joinable()) killer = std::thread([&] { tree->kill_tree(); });
        }
    }
    // Joining first ensures kill_tree has returned before its effects are checked.
    if (killer.joinable()) killer.join();
    EXPECT_FALSE(reader.open()) << "the reading thread sees its streams end";
    reader.close();
    EXPECT_TRUE(tree->killed());
    EXPECT_EQ(tree->wait(), -SIGKILL);
}

TEST_F(ProcessTreeTest, StartOptionsReachTheChild) {
    fs::path work = root() / "work dir";
    fs::create_directory(work);
    system::StartOptions options = piped();
    options.cwd = work;
    // The environment replaces this process's environment rather than adding to it, so HOME is
    // unset in the child and the script prints "unset".
    options.env = system::Environment{{"PATH", std::getenv("PATH")}, {"ONLY", "this"}};
    auto tree = system::start_tree({"sh", "-c", "pwd; echo \"$ONLY\"; echo \"${HOME-unset}\"; echo err >&2"}, options);
    system::PipeReader reader({tree->stdout_fd(), tree->stderr_fd()}, 65536);
    std::string out, err;
    // The loop runs until both streams have ended; index 0 is standard output, any other index
    // standard error.
    while (reader.open())
        for (auto& chunk : reader.read(30.0)) (chunk.index == 0 ? out : err) += chunk.data;
    reader.close();
    EXPECT_EQ(tree->wait(), 0);
    EXPECT_EQ(out, work.string() + "\nthis\nunset\n");
    EXPECT_EQ(err, "err\n");
}

TEST_F(ProcessTreeTest, AChildThatCannotStartIsTheOperatingSystemsError) {
    // A failed start must signal nothing: a sentinel in a session of its own
    // survives every case (a stray kill of id -1 or 0 would end it).
    auto sentinel = system::start_tree({"sleep", "120"}, piped());
    write_file(root() / "not-executable", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        std::optional<fs::path> cwd;
        std::errc error;
    };
    // A bare name not found on PATH, an absolute path that does not exist, a file without the
    // execute bit, and a missing working folder.
    const Case cases[] = {
        {"missing program", {"zarv-no-such-program-here"}, std::nullopt, std::errc::no_such_file_or_directory},
        {"missing path", {(root() / "absent").string()}, std::nullopt, std::errc::no_such_file_or_directory},
        {"not executable", {(root() / "not-executable").string()}, std::nullopt, std::errc::permission_denied},
        {"missing folder", {"true"}, root() / "absent", std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system::StartOptions options = piped();
        // A case without a folder keeps cwd empty, so the child starts in this process's folder.
        options.cwd = c.cwd;
        try {
            system::start_tree(c.argv, options);
            ADD_FAILURE() << "started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.error) << e.what();
        }
        system::RunOptions run;
        run.cwd = c.cwd;
        // Each case is run without a time limit and with one.
        for (std::optional<double> timeout : {std::optional<double>{}, std::optional<double>{5.0}}) {
            try {
                auto result = system::run_bounded(c.argv, timeout, std::nullopt, run);
                ADD_FAILURE() << "ran, exit code " << result.returncode;
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), c.error) << e.what();
            }
        }
        try {
            system::start_background(c.argv);
            // start_background is given no folder, so the missing-folder case runs "true" normally
            // and only the other cases count a start as a failure.
            if (!c.cwd) ADD_FAILURE() << "started in the background";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.error) << e.what();
        }
    }
    // The sentinel still running and never killed shows that no failed start sent a signal.
    EXPECT_FALSE(sentinel->poll().has_value()) << "a failed start signalled other processes";
    EXPECT_FALSE(sentinel->killed());
    // Cleanup of the sentinel.
    sentinel->kill_tree();
    sentinel->wait();
}

TEST_F(ProcessTreeTest, ChildrenGetOnlyTheirStandardStreams) {
    // A descriptor that some library opened without close-on-exec, and the
    // system's own lock and temporary file.
    int leaked = ::open("/dev/null", O_RDONLY);
    // The descriptor is opened without close-on-exec, so only explicit closing keeps it out of
    // children.
    ASSERT_GE(leaked, 0);
    system::FileLock lock(root() / "host.lock");
    ASSERT_TRUE(lock.acquire(false));
    // Its descriptor stays open until the end of the test; the path is not needed.
    auto [fd, path] = system::mkstemp(root());
    // list_fds prints the child's open descriptors, separated by spaces.
    auto result = system::run_bounded({(fakes_dir() / "list_fds").string()}, 30.0);
    EXPECT_EQ(result.out, "0 1 2\n");
    auto tree = system::start_tree({(fakes_dir() / "list_fds").string()}, piped());
    // start_tree must close the same descriptors as run_bounded.
    EXPECT_EQ(read_line(tree->stdout_fd()), "0 1 2");
    tree->wait();
    ::close(fd);
    ::close(leaked);
}

// A lock shared with children: the children this thread starts meanwhile
// get it as their descriptor 3 and keep it taken after its holder died,
// until they end; children started outside the scope get nothing.
TEST_F(ProcessTreeTest, ALockSharedWithChildrenOutlivesItsHolderUntilTheyEnd) {
    const fs::path path = root() / "main.lock";
    const fs::path pid_file = root() / "child.pid";
    // The holder runs in a forked process; tell sends one character that listen receives here, and
    // hear blocks until something is sent back.
    Forked holder([&](Forked& self) {
        system::FileLock lock(path);
        if (!lock.acquire(false)) return std::string("not taken");
        std::string fds;
        std::unique_ptr<system::ProcessTree> sleeper;
        {
            // Only children started while this guard lives inherit the lock, as descriptor 3.
            const system::LockSharedWithChildren shared(lock);
            // A child started inside the scope must list 0 1 2 3.
            fds = system::run_bounded({(fakes_dir() / "list_fds").string()}, 30.0).out;
            // Its own session, as git's runs with a limit have: the holder's
            // death does not reach it.
            sleeper = system::start_tree({"sleep", "300"});
        }
        // After the scope a child lists only 0 1 2.
        const std::string after = system::run_bounded({(fakes_dir() / "list_fds").string()}, 30.0).out;
        // The sleeper's pid goes to a file so the test process can end it after the holder is
        // gone.
        std::ofstream(pid_file) << sleeper->pid() << "\n";
        self.tell(fds == "0 1 2 3\n" && after == "0 1 2\n" ? 'y' : 'n');
        // Nothing is ever sent, so the holder blocks here until the test kills it.
        self.hear();  // never answered: killed here
        return std::string("ended");
    });
    ASSERT_EQ(holder.listen(), 'y') << "the shared child did not get the lock, or a later child did";
    // The holder dies with its own descriptor for the lock, while the sleeper keeps its inherited
    // copy.
    holder.kill();

    system::FileLock other(path);
    // The sleeper's inherited descriptor still holds the lock.
    EXPECT_FALSE(other.acquire(false)) << "the lock went with its holder although its child runs";
    std::string pid_text;
    // Waits until the pid file exists and reads its content into pid_text.
    ASSERT_TRUE(wait_for_file(pid_file.string(), pid_text));
    const pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
    // The lock frees only once the sleeper's descriptor is gone, which may lag the kill, hence the
    // polling.
    EXPECT_TRUE(wait_for("the lock to be free once the child ended", [&] { return other.acquire(false); }));
}

// ---- run_bounded ------------------------------------------------------------------------

class RunBoundedTest : public IsolatedTest {};

// Every script runs without and with a time limit; a nonzero exit is a result, not an error, and
// death by SIGTERM reads as -SIGTERM.
TEST_F(RunBoundedTest, ExitCodesAreResultsAndOutputIsCaptured) {
    struct Case {
        const char* script;
        int code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"exit 0", 0, "", ""},
        {"echo out; echo err >&2; exit 1", 1, "out\n", "err\n"},
        {"printf 'x'; exit 128", 128, "x", ""},
        {"kill -TERM $$", -SIGTERM, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        for (std::optional<double> timeout : {std::optional<double>{}, std::optional<double>{30.0}}) {
            auto result = system::run_bounded({"sh", "-c", c.script}, timeout);
            // The result carries the argument list unchanged.
            EXPECT_EQ(result.args, (std::vector<std::string>{"sh", "-c", c.script}));
            EXPECT_EQ(result.returncode, c.code);
            EXPECT_EQ(result.out, c.out);
            EXPECT_EQ(result.err, c.err);
        }
    }
}

TEST_F(RunBoundedTest, TextDecodingReplacesBadBytesAndUnifiesLineEnds) {
    // Output holds CRLF, a lone CR, LF, the invalid byte 0xFF and a final CR; error output holds
    // one CRLF.
    const std::string script = "printf 'a\\r\\nb\\rc\\n\\377\\r'; printf 'e\\r\\n' >&2";
    // Default options return the bytes untouched.
    system::RunOptions bytes;
    auto raw = system::run_bounded({"sh", "-c", script}, 30.0, std::nullopt, bytes);
    EXPECT_EQ(raw.out, "a\r\nb\rc\n\xff\r");
    EXPECT_EQ(raw.err, "e\r\n");
    system::RunOptions text;
    text.text = true;
    auto decoded = system::run_bounded({"sh", "-c", script}, 30.0, std::nullopt, text);
    // With text on, CRLF and lone CR each become LF and 0xFF becomes U+FFFD, bytes EF BF BD:
    // "a\r\nb\rc\n\xff\r" turns into "a\nb\nc\n", U+FFFD and "\n".
    EXPECT_EQ(decoded.out, "a\nb\nc\n\xEF\xBF\xBD\n");
    EXPECT_EQ(decoded.err, "e\n");
}

TEST_F(RunBoundedTest, WholeEnvironmentFolderAndProgramSearchAreTheChilds) {
    // The program is found along the PATH of the child's environment, not
    // this process's.
    fs::path bin = root() / "bin";
    fs::create_directory(bin);
    // The probe prints ONLY, HOME or "unset", and its working folder.
    write_file(bin / "zarv-probe", "#!/bin/sh\necho \"probe $ONLY ${HOME-unset} $(pwd)\"\n");
    // owner_all includes the execute bit the search needs.
    fs::permissions(bin / "zarv-probe", fs::perms::owner_all);
    fs::path work = root() / "work";
    fs::create_directory(work);
    system::RunOptions options;
    options.cwd = work;
    // The child's PATH lists bin first, so zarv-probe is found there.
    options.env = system::Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"ONLY", "1"}};
    auto result = system::run_bounded({"zarv-probe"}, 30.0, std::nullopt, options);
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.out, "probe 1 unset " + work.string() + "\n");
    // Without these options the search uses this process's PATH, where bin is absent.
    EXPECT_THROW(system::run_bounded({"zarv-probe"}, 30.0), std::system_error) << "not on this process's PATH";
}

TEST_F(RunBoundedTest, ProgramSearchSkipsEmptyAndRelativePathEntries) {
    fs::path work = root() / "work";
    fs::create_directories(work / "bin");
    for (const fs::path& planted : {work / "zarv-planted", work / "bin" / "zarv-planted"}) {
        write_file(planted, "#!/bin/sh\necho planted\n");
        fs::permissions(planted, fs::perms::owner_all);
    }
    system::RunOptions options;
    options.cwd = work;
    // A leading colon and a doubled colon are empty entries, and "bin" and "." are relative ones;
    // each would resolve to a planted copy in the working folder or its bin, so none may be
    // searched.
    for (const char* path : {":/usr/bin:/bin", "bin:/usr/bin:/bin", ".:/usr/bin:/bin", "/usr/bin::/bin"}) {
        SCOPED_TRACE(path);
        options.env = system::Environment{{"PATH", path}};
        EXPECT_THROW(system::run_bounded({"zarv-planted"}, 30.0, std::nullopt, options), std::system_error);
    }
    // A word with a slash is still run where it points.
    options.env = system::Environment{{"PATH", "/usr/bin:/bin"}};
    // A name containing a slash is not searched for and resolves against the child's working
    // folder.
    EXPECT_EQ(system::run_bounded({"./zarv-planted"}, 30.0, std::nullopt, options).out, "planted\n");
}

// Polls for `path` every 10 ms for at most `limit`.
bool appears(const fs::path& path, std::chrono::seconds limit = 60s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, so an appearance just at the end still counts.
    return fs::exists(path);
}

TEST_F(RunBoundedTest, AChildWhoseReaderDiedGetsAWriteErrorAndGoesOnToItsEnd) {
    // The process that runs the child (a host) is killed while the child
    // still has output to write to it: the child's write fails, and the
    // child goes on to its own end instead of dying where it stands.  With
    // a time limit the child leads a group of its own; without one it is in
    // its parent's.
    const std::string script =
        ": > started; while [ ! -e go ]; do sleep 0.01; done; "
        "echo lost; echo \"$?\" > status.tmp; mv status.tmp status";
    // With a time limit and without one.
    for (const std::optional<double> limit : {std::optional<double>(), std::optional<double>(120.0)}) {
        SCOPED_TRACE(limit ? "with a time limit" : "without a time limit");
        const fs::path dir = root() / (limit ? "limited" : "unlimited");
        fs::create_directories(dir);
        Forked host([&](Forked&) {
            system::RunOptions options;
            options.cwd = dir;
            // Captured output goes to a pipe whose only reader is the host.
            options.capture = true;
            system::run_bounded({"sh", "-c", script}, limit, std::nullopt, options);
            return std::string("returned");
        });
        ASSERT_TRUE(appears(dir / "started")) << "the child did not start";
        // The host dies before "go" exists, so the child's echo meets a pipe without a reader.
        host.kill();
        write_file(dir / "go", "");
        // The status file appears through mv only once fully written, so its existence shows the
        // child ran past the failed echo.
        ASSERT_TRUE(appears(dir / "status")) << "the child died of its write to the dead host's pipe";
        // A nonzero status from echo shows its write failed rather than vanished.
        EXPECT_NE(read_file(dir / "status"), "0\n") << "the write to the dead host's pipe did not fail";
    }

    // A tree's child (an agent program's) keeps SIGPIPE at its default,
    // also when this process now ignores it.
    system::StartOptions options = piped();
    // Standard input is a pipe here so the test can release the read.
    options.in = system::Stream::pipe;
    auto tree = system::start_tree({"sh", "-c", "read line; echo lost; echo \"$?\" >&2"}, options);
    // Closing the test's read end leaves the child's echo without a reader.
    tree->close_stdout();
    const std::string line = "go\n";
    ASSERT_EQ(::write(tree->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The child dies of SIGPIPE, so its default disposition was kept.
    EXPECT_EQ(tree->wait(), -SIGPIPE);
}

TEST_F(RunBoundedTest, AChildsLostStatusIsAFailureAndEveryEntryKeepsIt) {
    // A process started with SIGCHLD ignored (exec passes that on) has its
    // children reaped by the kernel: their statuses are lost.  Run in a
    // child process of the test so the test's own signal state is untouched.
    pid_t pid = ::fork();
    // The child process below reports each failed check through its exit code, 90 to 93, and the
    // parent checks only for 0.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGCHLD, SIG_IGN);
        // Starting values that neither run can return.
        int lost = -1000, kept = -1000;
        try {
            lost = system::run_bounded({"sh", "-c", "exit 1"}, 30.0).returncode;
            // With SIGCHLD's disposition restored, the next run's status is kept.
            system::restore_child_signals();
            kept = system::run_bounded({"sh", "-c", "exit 1"}, 30.0).returncode;
        } catch (...) {
            ::_exit(90);
        }
        if (lost == 0) ::_exit(91);       // a failure read as success
        // A lost status must read as LOST_EXIT_CODE.
        if (lost != system::LOST_EXIT_CODE) ::_exit(92);
        if (kept != 1) ::_exit(93);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RunBoundedTest, LargeInputAndOutputDoNotDeadlock) {
    std::string input;
    // Numbered lines up to 4 MiB, larger than a pipe buffer usually holds, so writing all input
    // before reading any output would block.
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    auto result = system::run_bounded({"cat"}, 120.0, input);
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.out.size(), input.size());
    // EXPECT_TRUE on the comparison avoids the 4 MiB of text that EXPECT_EQ would print on
    // failure.
    EXPECT_TRUE(result.out == input);
    // Also without a time limit, and with output on both streams.
    auto both = system::run_bounded({"sh", "-c", "tee /dev/stderr"}, std::nullopt, input);
    EXPECT_TRUE(both.out == input);
    EXPECT_TRUE(both.err == input);
}

TEST_F(RunBoundedTest, InputThatTheChildNeverReadsIsNoError) {
    std::string input(4 * 1024 * 1024, 'x');
    // The child closes its input at once, so the rest of the 4 MiB cannot be written; run_bounded
    // must not treat that as an error.
    auto result = system::run_bounded({"sh", "-c", "exec 0<&-; echo done"}, 60.0, input);
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.out, "done\n");
    // An empty input gives cat end of file at once.
    auto empty = system::run_bounded({"cat"}, 60.0, std::string());
    EXPECT_EQ(empty.out, "");
}

TEST_F(RunBoundedTest, TimeLimitHoldsWhenAGrandchildKeepsThePipes) {
    // The child exits at once; the process it left holds its output for far
    // longer than the limit.  The limit leaves a busy machine time to start
    // the shell and the grandchild.
    auto started = Clock::now();
    std::string pid_file = (root() / "grandchild.pid").string();
    try {
        // The shell exits at once while the background sleep keeps its output pipes open, so end
        // of output never arrives and only the 2.5 s limit ends the run.
        system::run_bounded({"sh", "-c", "sleep 120 & " + shell_write_whole("$!", pid_file) + "; exit 0"}, 2.5);
        FAIL() << "no time-out";
    } catch (const system::TimeoutExpired& e) {
        // The exception carries the limit, the arguments and a message listing the command.
        EXPECT_EQ(e.timeout(), 2.5);
        EXPECT_EQ(e.args().size(), 3u);
        EXPECT_EQ(std::string(e.what()).rfind("Command ['sh', '-c', ", 0), 0u) << e.what();
    }
    // The bound is far above the limit to allow for a slow machine.
    EXPECT_LT(Clock::now() - started, 60s);
    ASSERT_TRUE(fs::exists(pid_file)) << "the shell had not started its grandchild within the time limit";
    pid_t grandchild = read_pid_file(pid_file);
    // The time limit kills the whole group, so the grandchild ends too.
    EXPECT_TRUE(becomes_gone(grandchild)) << "the time limit ends the child's whole group";
    kill_quietly(grandchild);
}

TEST_F(RunBoundedTest, TimeLimitEndsAChildThatWritesNothing) {
    // Captured output and inherited streams both obey the limit.
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "captured" : "inherited");
        system::RunOptions options;
        options.capture = capture;
        auto started = Clock::now();
        EXPECT_THROW(system::run_bounded({"sleep", "120"}, 0.3, std::nullopt, options), system::TimeoutExpired);
        EXPECT_LT(Clock::now() - started, 60s);
    }
}

TEST_F(RunBoundedTest, ZeroTimeLimitStillRunsNothingPastIt) {
    // A zero limit ends the run at once instead of meaning no limit.
    EXPECT_THROW(system::run_bounded({"sleep", "120"}, 0.0), system::TimeoutExpired);
}

// ---- PipeReader --------------------------------------------------------------------------

class PipeReaderTest : public IsolatedTest {};

TEST_F(PipeReaderTest, ChunksAreBoundedAndEachEndIsReportedOnce) {
    // 10,000 bytes on output and 3,000 on error.
    auto tree = system::start_tree(
        {"sh", "-c", "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; "
                     "i=0; while [ $i -lt 300 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done"},
        piped());
    // Chunks of at most 100 bytes; 1000 lines of 10 bytes give 10,000 on output and 300 lines give
    // 3,000 on error.
    system::PipeReader reader({tree->stdout_fd(), tree->stderr_fd()}, 100);
    std::string data[2];
    int ends[2] = {0, 0};
    auto end = Clock::now() + 60s;
    while (reader.open() && Clock::now() < end) {
        auto chunks = reader.read(5.0);
        std::set<int> seen;
        for (auto& chunk : chunks) {
            ASSERT_TRUE(chunk.index == 0 || chunk.index == 1);
            // One read yields at most one chunk per stream.
            EXPECT_TRUE(seen.insert(chunk.index).second) << "two pairs for one stream in one read";
            EXPECT_LE(chunk.data.size(), 100u);
            EXPECT_EQ(ends[chunk.index], 0) << "data or an end after the stream's end";
            // An empty chunk marks a stream's end and comes exactly once.
            if (chunk.data.empty()) ++ends[chunk.index];
            data[chunk.index] += chunk.data;
        }
    }
    EXPECT_FALSE(reader.open());
    EXPECT_EQ(ends[0], 1);
    EXPECT_EQ(ends[1], 1);
    EXPECT_EQ(data[0].size(), 10000u);
    EXPECT_EQ(data[1].size(), 3000u);
    EXPECT_EQ(data[0].substr(0, 20), "000000000\n000000001\n");
    // Once every stream has ended, read returns nothing.
    EXPECT_TRUE(reader.read(0.1).empty()) << "nothing more once every stream has ended";
    reader.close();
    EXPECT_EQ(tree->wait(), 0);
}

TEST_F(PipeReaderTest, ReadReturnsNothingWhenTheTimeRunsOut) {
    auto tree = system::start_tree({"sleep", "120"}, piped());
    system::PipeReader reader({tree->stdout_fd(), tree->stderr_fd()}, 65536);
    // A read whose time runs out returns nothing; a zero timeout only looks once.
    EXPECT_TRUE(reader.read(0.05).empty());
    EXPECT_TRUE(reader.read(0).empty());
    EXPECT_TRUE(reader.open());
    tree->kill_tree();
    EXPECT_EQ(tree->wait(), -SIGKILL);
    reader.close();
    EXPECT_FALSE(reader.open());
}

TEST_F(PipeReaderTest, ReadReturnsAsSoonAsAStreamIsReady) {
    auto tree = system::start_tree({"sh", "-c", "echo hi; exec sleep 120"}, piped());
    // Standard error is not watched here.
    system::PipeReader reader({tree->stdout_fd()}, 65536);
    auto started = Clock::now();
    std::string got;
    while (got != "hi\n" && Clock::now() - started < 60s)
        for (auto& chunk : reader.read(120.0)) got += chunk.data;
    EXPECT_EQ(got, "hi\n");
    // The read returns as soon as data is ready, long before its 120 s timeout.
    EXPECT_LT(Clock::now() - started, 60s) << "the whole time-out was waited out";
    tree->kill_tree();
    tree->wait();
}

// ---- background processes ----------------------------------------------------------------

class BackgroundTest : public IsolatedTest {};

TEST_F(BackgroundTest, OutlivesItsStarterInASessionOfItsOwnOnTheNullDevice) {
    // The result carries the pid and the arguments unchanged.
    auto child = system::start_background({"sleep", "120"});
    EXPECT_EQ(child.args, (std::vector<std::string>{"sleep", "120"}));
    // The background process leads its own session.
    EXPECT_EQ(getsid(child.pid), child.pid);
#if defined(__linux__)
    for (int fd : {0, 1, 2}) {
        // On Linux each standard stream is checked through /proc to point at /dev/null.
        auto target = fs::read_symlink("/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(fd));
        EXPECT_EQ(target, "/dev/null") << "stream " << fd;
    }
#endif
    ::kill(child.pid, SIGKILL);
    // Nobody waits for it, and still it leaves no zombie behind.
    auto end = Clock::now() + 30s;
    while (::kill(child.pid, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    // A zombie would still accept signal 0, so failure here shows that something reaped the
    // process.
    EXPECT_NE(::kill(child.pid, 0), 0) << "the ended background process was not reaped";
}

}  // namespace
}  // namespace zarv::testing
