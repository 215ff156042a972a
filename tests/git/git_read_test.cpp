/*
 * Tests the git read call, which runs git in a folder and returns its standard output cut to a
 * byte limit and an optional line limit, with a flag for whether anything was cut. Failures come
 * back as ReadError with text framed as "git <word> failed: ...", time limits as ReadTimeout, and
 * a failed start as the raw system error. Every read is registered while it runs:
 * detail::running_count shows how many are in flight, and kill_running ends all of them from
 * another thread. Shell aliases stand in for git commands so that git prints, fails, sleeps or
 * leaves children behind when a test needs it.
 */
#include "git/git_read.hpp"

#include "support/testenv.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace zarv::git_read {
namespace {

using zarv::testing::sh;
using zarv::testing::shq;
using zarv::testing::write_file;
namespace fs = std::filesystem;

// SetUp makes a fresh repository under the isolated root before each test; aliases defined with
// "!" run their script in the shell inside that repository.
class GitReadTest : public zarv::testing::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        repo_ = root() / "repo";
        fs::create_directories(repo_);
        sh("git init -q", repo_);
    }

    // Commits `content` as a file and returns the object name of its blob,
    // so `cat-file blob` prints exactly those bytes.
    std::string blob(const std::string& content) {
        write_file(repo_ / "blob.bin", content);
        // hash-object -w stores the blob without staging or committing it; its output ends in a
        // newline, so only the text before the first newline is the object name.
        std::string name = sh("git hash-object -w blob.bin", repo_);
        return name.substr(0, name.find('\n'));
    }

    // A git command word of our own, run by the shell in the repository.
    void alias(const std::string& name, const std::string& script) {
        sh("git config alias." + name + " " + shq("!" + script), repo_);
    }

    // Waits until the process is gone or only a zombie waiting for its
    // parent.
    static ::testing::AssertionResult dead(int pid) {
        return zarv::testing::wait_for("process " + std::to_string(pid) + " to end", [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            // A missing or unreadable stat file counts as gone. The state letter sits two
            // characters after the last ')', and the last one is used because the command name in
            // parentheses may itself hold ')'.
            if (!stat || !std::getline(stat, line)) return true;
            auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        });
    }

    // A shell command that writes the process id `pid` (a shell word) into
    // `file` whole, and the id read back once the file is there.
    static std::string write_pid(const std::string& pid, const fs::path& file) {
        return zarv::testing::shell_write_whole(pid, file.string());
    }
    static int read_pid(const fs::path& file) { return zarv::testing::read_pid_file(file.string()); }

    fs::path repo_;
};

// `output` is what git prints; `data` and `truncated` are the Output the read is expected to
// return.
struct LimitCase {
    const char* name;
    std::string output;
    std::size_t limit_bytes;
    std::optional<std::size_t> limit_lines;
    std::string data;
    bool truncated;
};

TEST_F(GitReadTest, ByteAndLineLimitsAreStrictlyGreaterThan) {
    const std::string big(200000, 'x');
    // For example, "a\nb\nc\n" holds 3 newlines against a limit of 2, so the data stops after the
    // second newline and is marked as cut. "a\nb\nc" holds exactly 2 and is returned whole,
    // because only going past a limit counts.
    const LimitCase cases[] = {
        {"exactly the byte limit", "abcde", 5, std::nullopt, "abcde", false},
        {"one byte over", "abcdef", 5, std::nullopt, "abcde", true},
        {"exactly N newlines and a partial line", "a\nb\nc", 100, 2, "a\nb\nc", false},
        {"N+1 newlines", "a\nb\nc\n", 100, 2, "a\nb\n", true},
        {"byte cut leaves fewer lines", "a\nb\nc\nd", 3, 2, "a\nb", true},
        {"line limit zero, no newline", "abc", 100, 0, "abc", false},
        {"line limit zero, a newline", "ab\ncd", 100, 0, "", true},
        {"several chunks, exactly at the limit", big, 200000, std::nullopt, big, false},
        {"several chunks, one over", big + "y", 200000, std::nullopt, big, true},
        {"empty output", "", 0, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string object = blob(c.output);
        Output out = read({"cat-file", "blob", object}, repo_, c.limit_bytes, c.limit_lines);
        EXPECT_EQ(out.data, c.data);
        EXPECT_EQ(out.truncated, c.truncated);
        // Checked after every case: a read that has returned, whether cut or not, is gone from the
        // registry.
        EXPECT_EQ(detail::running_count(), 0u);
    }
}

TEST_F(GitReadTest, CutKeepsWholeLinesWithinTheByteLimit) {
    struct Case {
        std::string data;
        std::size_t bytes;
        std::optional<std::size_t> lines;
        std::string expected;
    };
    // The byte cut may end inside a line ("one\ntw" at 6 bytes). The line limit keeps text up to
    // and including the Nth newline: at 8 bytes with 2 lines, "one\ntwo\n" holds exactly 2
    // newlines, so it stays whole.
    const Case cases[] = {
        {"one\ntwo\nthree\n", 100, std::nullopt, "one\ntwo\nthree\n"},
        {"one\ntwo\nthree\n", 6, std::nullopt, "one\ntw"},
        {"one\ntwo\nthree\n", 100, 1, "one\n"},
        {"one\ntwo\nthree\n", 100, 0, ""},
        {"one\ntwo\nthree\n", 6, 2, "one\ntw"},
        {"one\ntwo\nthree\n", 8, 2, "one\ntwo\n"},
        {"\n\n\n", 100, 2, "\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::cut(c.data, c.bytes, c.lines), c.expected) << c.data << " " << c.bytes;
    }
}

TEST_F(GitReadTest, StopsGitThatPrintsWithoutEnd) {
    // `yes` would print forever: the read returns at its limit and kills it.
    alias("flood", "yes line");
    // Ten lines of "line\n" take 50 bytes, so the line limit is reached long before the byte
    // limit; the read must stop `yes` itself, since `yes` never ends on its own.
    Output out = read({"flood"}, repo_, 1000, 10);
    EXPECT_TRUE(out.truncated);
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "line\n";
    EXPECT_EQ(out.data, expected);
    EXPECT_EQ(detail::running_count(), 0u);
}

TEST_F(GitReadTest, FailureMessages) {
    write_file(repo_ / "a.txt", "a\n");
    write_file(repo_ / "b.txt", "b\n");
    alias("shout", "echo '  bad thing happened  ' >&2; exit 3");
    alias("warn", "echo 'warning: ignored' >&2; printf fine");
    alias("quiet", "exit 4");
    // The kept standard error is cut at its first 8,192 bytes before it is
    // decoded, so a two-byte character across the cut reads as U+FFFD.
    alias("long", "printf '%8191s' '' | tr ' ' x >&2; printf '\\303\\251 tail' >&2; exit 2");

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The diff exits 1 with nothing on standard error, so the message falls back to the exit code.
    // The "shout" case shows that spaces around the error text are trimmed.
    const Case cases[] = {
        {{"diff", "--no-index", "--quiet", "a.txt", "b.txt"}, "git diff failed: exit code 1"},
        {{"shout"}, "git shout failed: bad thing happened"},
        {{"quiet"}, "git quiet failed: exit code 4"},
        {{"long"}, "git long failed: " + std::string(8191, 'x') + "\xef\xbf\xbd"},
        {{"cat-file", "-e", "0000000000000000000000000000000000000000"}, "git cat-file failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        try {
            read(c.args, repo_, 1024);
            ADD_FAILURE() << "no error";
        } catch (const ReadTimeout& e) {
            ADD_FAILURE() << "time-out: " << e.what();
        } catch (const ReadError& e) {
            // cat-file's error text comes from git, so only the prefix is compared, and the
            // message must be longer than that prefix.
            if (c.args[0] == "cat-file") {
                // git's own wording; only the frame is ours.
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
                EXPECT_GT(std::string(e.what()).size(), c.message.size());
            } else {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        EXPECT_EQ(detail::running_count(), 0u);
    }

    // Warnings on standard error of a successful run are ignored.
    Output out = read({"warn"}, repo_, 1024);
    // The alias exits 0, so its standard error is dropped and only its standard output is
    // returned.
    EXPECT_EQ(out.data, "fine");
    EXPECT_FALSE(out.truncated);
}

TEST_F(GitReadTest, ALimitPassedNeverFails) {
    alias("late", "printf 'abcdef'; sleep 0.2; echo boom >&2; exit 5");
    // The 3-byte limit is passed as soon as "abcdef" arrives, so the read returns cut output. The
    // alias's exit code 5 comes later and is never reported as a failure.
    Output out = read({"late"}, repo_, 3);
    EXPECT_EQ(out.data, "abc");
    EXPECT_TRUE(out.truncated);
}

TEST_F(GitReadTest, TimeOutKillsAGrandchildThatHoldsThePipes) {
    // The alias exits at once but leaves a process holding standard output.
    // The time limit leaves a busy machine time to start git and the alias
    // before the read is ended.
    fs::path pid_file = root() / "sleeper.pid";
    // "$!" is the background sleep's process id. It is written whole so that read_pid never sees
    // half of it.
    alias("linger", "sleep 60 & " + write_pid("$!", pid_file) + "; echo started");
    auto start = std::chrono::steady_clock::now();
    try {
        // The background sleep keeps standard output open for 60 s, so the read has to end on its
        // 2.5 s time limit instead of waiting for the pipe to close.
        read({"linger"}, repo_, 1024, std::nullopt, 2.5);
        FAIL() << "no time-out";
    } catch (const ReadTimeout& e) {
        EXPECT_EQ(std::string(e.what()), "git linger took longer than 2.5 s and was stopped.");
    }
    // The 30 s bound is well under the sleep's 60 s, which shows the read did not wait for the
    // grandchild to close the pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(fs::exists(pid_file)) << "the alias had not started its grandchild within the time limit";
    const int pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(dead(pid)) << "the grandchild still runs";
    EXPECT_EQ(detail::running_count(), 0u);
}

TEST_F(GitReadTest, TimeOutMessageUsesGeneralNumberNotation) {
    alias("nap", "sleep 60");
    // The seconds are printed without trailing zeros: 1.0 appears as "1".
    const std::pair<double, std::string> cases[] = {{0.25, "0.25"}, {1.0, "1"}};
    for (const auto& [timeout, shown] : cases) {
        try {
            read({"nap"}, repo_, 1024, std::nullopt, timeout);
            ADD_FAILURE() << "no time-out";
        } catch (const ReadTimeout& e) {
            EXPECT_EQ(std::string(e.what()), "git nap took longer than " + shown + " s and was stopped.");
        }
    }
}

TEST_F(GitReadTest, TimeLimitsAreMeasuredOnTheCallingThreadsClock) {
    alias("nap", "sleep 0.5; echo awake");
    {
        // A clock that stands still: the limit never comes.
        const detail::ClockOverride still([] { return 0.0; });
        // This clock always reads 0, so the 0.1 s limit never passes and the 0.5 s nap finishes
        // normally.
        EXPECT_EQ(read({"nap"}, repo_, 1024, std::nullopt, 0.1).data, "awake\n");
        // One that races ahead: the limit is past at the first look.
        double ahead = 0.0;
        // Each look at this clock adds 10 s, so the first check already sees more than the 5 s
        // limit.
        const detail::ClockOverride racing([&ahead] { return ahead += 10.0; });
        EXPECT_THROW(read({"nap"}, repo_, 1024, std::nullopt, 5.0), ReadTimeout);
    }
    EXPECT_EQ(detail::running_count(), 0u);
}

TEST_F(GitReadTest, KillRunningFromAnotherThreadStopsTheRead) {
    kill_running();  // nothing in flight: nothing happens
    fs::path pid_file = root() / "nap.pid";
    // "$$" is the alias shell's process id; exec turns that same process into the sleep, so dead()
    // checks the sleep itself.
    alias("nap", write_pid("$$", pid_file) + "; exec sleep 60");

    std::string message;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        try {
            read({"nap"}, repo_, 1024, std::nullopt, 60);
            message = "no error";
        } catch (const ReadTimeout& e) {
            message = std::string("time-out: ") + e.what();
        } catch (const ReadError& e) {
            message = e.what();
        }
        done = true;
    });
    // Wait until the read is registered and its shell has started.
    const bool started = zarv::testing::wait_for("the read to start its shell", [&] {
        // Both conditions are needed: killing as soon as the read is registered could stop the
        // shell before it writes the pid file, and read_pid would then have nothing to read.
        return detail::running_count() == 1 && fs::exists(pid_file);
    });
    EXPECT_TRUE(started);
    kill_running();
    reader.join();
    // This is asserted only after join, so the reader thread is joined even when the test stops at
    // this line.
    ASSERT_TRUE(started);
    EXPECT_TRUE(done);
    // A kill is reported as an ordinary ReadError saying the run was stopped, not as a time-out.
    EXPECT_EQ(message, "git nap failed: it was stopped");
    EXPECT_EQ(detail::running_count(), 0u);
    EXPECT_TRUE(dead(read_pid(pid_file)));
}

TEST_F(GitReadTest, EnvironmentLayers) {
    alias("env", "printf '%s|%s|%s' \"$GIT_OPTIONAL_LOCKS\" \"$GIT_LITERAL_PATHSPECS\" \"$ZARV_READ_EXTRA\"");
    // By default GIT_OPTIONAL_LOCKS is 0, GIT_LITERAL_PATHSPECS is 1 and the extra variable is
    // empty. The map replaces one default and adds a new variable while the remaining default
    // stays as it was.
    EXPECT_EQ(read({"env"}, repo_, 1024).data, "0|1|");
    Output over = read({"env"}, repo_, 1024, std::nullopt, TIMEOUT,
                       std::map<std::string, std::string>{{"GIT_OPTIONAL_LOCKS", "1"}, {"ZARV_READ_EXTRA", "x"}});
    EXPECT_EQ(over.data, "1|1|x");
}

TEST_F(GitReadTest, PathsArePrintedUnquotedAndHooksAreOff) {
    write_file(repo_ / "caf\xc3\xa9.txt", "x");
    sh("git add -A", repo_);
    Output names = read({"ls-files"}, repo_, 4096);
    // The name comes out as raw UTF-8 because core.quotepath is off; git would otherwise print it
    // quoted with octal escapes.
    EXPECT_EQ(names.data, "caf\xc3\xa9.txt\n");
    // Commands that git starts see the options the read put in front.
    alias("show-config", "git config core.hooksPath; git config core.quotepath");
    EXPECT_EQ(read({"show-config"}, repo_, 4096).data, "/dev/null\noff\n");
}

TEST_F(GitReadTest, AFailedStartIsTheSystemError) {
    try {
        // The working folder does not exist, so git cannot start. The std::system_error with
        // ENOENT must pass through unchanged rather than be wrapped in a ReadError.
        read({"status"}, root() / "no-such-folder", 1024);
        FAIL() << "no error";
    } catch (const ReadError& e) {
        FAIL() << "wrapped: " << e.what();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_EQ(detail::running_count(), 0u);
}

TEST_F(GitReadTest, ConcurrentReadsAreAllEndedByOneKill) {
    alias("nap", "exec sleep 60");
    constexpr int N = 3;
    std::vector<std::string> messages(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        // Each thread catches only ReadError; any other ending leaves its message empty, and the
        // check after join fails.
        threads.emplace_back([&, i] {
            try {
                read({"nap"}, repo_, 1024, std::nullopt, 60);
            } catch (const ReadError& e) {
                messages[i] = e.what();
            }
        });
    }
    const bool registered = zarv::testing::wait_for("every read to be registered", [&] {
        return detail::running_count() == static_cast<std::size_t>(N);
    });
    EXPECT_TRUE(registered);
    kill_running();
    for (auto& t : threads) t.join();
    for (const auto& m : messages) EXPECT_EQ(m, "git nap failed: it was stopped");
    EXPECT_EQ(detail::running_count(), 0u);
    kill_running();  // the finished reads are gone from the registry
}

}  // namespace
}  // namespace zarv::git_read
