// The git command runner: outputs as text, failures as GitError, the time
// limit, the caller's environment and input, and the index-lock wait.

#include "git/git.hpp"

#include "support/git_fixtures.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>

namespace zarv::git {
namespace {

namespace fs = std::filesystem;
using testing::GitRepoTest;
using testing::ScopedEnv;
using testing::write_file;

// ---- errors ------------------------------------------------------------------------

TEST(GitErrorTest, MessageHoldsTheArgumentsTheExitCodeAndTheStrippedErrorOutput) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
        std::string stripped;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"rev-parse", "HEAD"}, 128, "boom\n", "boom", "git rev-parse HEAD failed (128): boom"},
        {{"diff", "--quiet"}, 1, "", "", "git diff --quiet failed (1): "},
        {{"commit", "-m", "two words"}, 1, "  \n\tnothing to commit\n\n", "nothing to commit",
         "git commit -m two words failed (1): nothing to commit"},
    };
    for (const Case& c : cases) {
        // GitError is built directly here, with no git process run. The message is "git ", then
        // the arguments joined by single spaces, unquoted, then " failed (code): ", then the
        // stripped error output. So the empty-output case still ends in ": ", and "two words"
        // shows up as two bare words.
        GitError e(c.args, c.code, c.err);
        EXPECT_EQ(e.what(), c.message);
        EXPECT_EQ(e.args_run, c.args);
        EXPECT_EQ(e.returncode, c.code);
        EXPECT_EQ(e.stderr, c.stripped);
    }
}

// The expected texts drop trailing zeros ("1", "60", "0") and switch to exponent form at a million
// ("1e+06"), so the limit is not printed with a fixed number of decimals.
TEST(GitErrorTest, TimeoutNamesTheLimitInItsShortestForm) {
    const std::vector<std::pair<double, std::string>> cases = {
        {60.0, "60"}, {0.5, "0.5"}, {1.0, "1"}, {1e6, "1e+06"}, {2.25, "2.25"}, {0.0, "0"},
    };
    for (const auto& [limit, shown] : cases) {
        GitTimeoutError e({"commit", "-F", "-"}, limit);
        // There is no exit code for a killed run, so -1 stands in the code slot. The stderr field
        // holds only the time-out sentence, which what() wraps in the same "failed (code):" frame
        // as any other failure.
        EXPECT_EQ(e.what(), "git commit -F - failed (-1): timed out after " + shown + " s");
        EXPECT_EQ(e.returncode, -1);
        EXPECT_EQ(e.stderr, "timed out after " + shown + " s");
        EXPECT_EQ(e.args_run, (std::vector<std::string>{"commit", "-F", "-"}));
    }
}

// The limit must print with a point even after a locale with a comma decimal separator is
// installed. Checking ok() first matters: if no such locale could be set up, the expectation would
// pass without testing anything.
TEST(GitErrorTest, TimeoutTextKeepsItsPointUnderACommaLocale) {
    testing::TempDir dir;
    testing::CommaLocale comma(dir.path() / "locale");
    ASSERT_TRUE(comma.ok());
    GitTimeoutError e({"status"}, 0.5);
    EXPECT_EQ(e.stderr, "timed out after 0.5 s");
}

// Lone CR and CR LF both become LF, so "\r\r\n" gives two line feeds, not three. An invalid byte
// becomes the UTF-8 bytes of the replacement character U+FFFD, while valid multi-byte text passes
// through.
TEST(GitTextTest, DecodesWithReplacementAndMakesEveryLineEndALineFeed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\nb\rc\n", "a\nb\nc\n"},
        {"\r\r\n", "\n\n"},
        {"x\xff y", "x\xef\xbf\xbd y"},
        {"\xc3\xa9\r", "\xc3\xa9\n"},
        {"", ""},
    };
    // Streaming the input bytes into the failure message names the case that went wrong.
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(detail::text(bytes), expected) << bytes;
}

// ---- runs ----------------------------------------------------------------------------

class GitRunTest : public GitRepoTest {};

TEST_F(GitRunTest, OutputReadsWithLineFeedsWithAndWithoutInput) {
    // The committed blob holds CR LF, a lone CR and an invalid byte exactly as written. `git show`
    // returns them raw, so the expected output proves the runner converts them.
    commit_file("crlf.txt", "one\r\ntwo\rthree\n\xff\n", "line ends");
    CompletedRun shown = run({"show", "HEAD:crlf.txt"}, {.cwd = repo()});
    EXPECT_EQ(shown.returncode, 0);
    EXPECT_EQ(shown.out, "one\ntwo\nthree\n\xef\xbf\xbd\n");
    // The recorded command starts with "git" and a -c option that points core.hooksPath at
    // /dev/null, ahead of the caller's arguments. That is what keeps repository hooks from
    // running.
    EXPECT_EQ(shown.args, (std::vector<std::string>{"git", "-c", "core.hooksPath=/dev/null", "show", "HEAD:crlf.txt"}));

    // With input the outputs come back the same way.
    CompletedRun batch = run({"cat-file", "--batch"}, {.cwd = repo(), .input = "HEAD:crlf.txt\n"});
    EXPECT_EQ(batch.returncode, 0);
    // `cat-file --batch` prints a header line holding the object id and size before the content.
    // The content is therefore searched for after the header's newline instead of comparing the
    // whole output.
    EXPECT_NE(batch.out.find("\none\ntwo\nthree\n"), std::string::npos) << batch.out;
    // No CR is left anywhere, so the line-end conversion also applies when input was sent.
    EXPECT_EQ(batch.out.find('\r'), std::string::npos);
}

TEST_F(GitRunTest, InputReachesGitAsItsBytesWithLineEndsUnchanged) {
    write_file(repo() / "a.txt", "a\n");
    git("add a.txt");
    const std::string message = "Subject line\n\nBody with \xc3\xa9 and\nthree lines\n";
    run({"commit", "-q", "-F", "-"}, {.cwd = repo(), .input = message});
    // `log %B` prints the raw message plus one trailing newline, hence `message + "\n"`. The blank
    // line, the non-ASCII bytes and the LF line ends all arrive as sent.
    EXPECT_EQ(git("log -1 --format=%B"), message + "\n");
}

TEST_F(GitRunTest, FailureRaisesWithCheckAndIsReturnedWithout) {
    write_file(repo() / "tracked.txt", "one\n");
    git("add tracked.txt");
    git("commit -q -m tracked");
    // The tracked file is changed after its commit so that `diff --quiet` finds a difference and
    // exits 1.
    write_file(repo() / "tracked.txt", "two\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // `rev-parse --verify` of an unknown name exits 128 with a fatal message. `diff --quiet` exits
    // 1 with no error output at all, so a failure with empty error text still counts.
    const std::vector<Case> cases = {
        {{"rev-parse", "--verify", "no-such-branch"}, 128, "fatal: Needed a single revision"},
        {{"diff", "--quiet"}, 1, ""},
    };
    for (const Case& c : cases) {
        try {
            // With check left at its default, a non-zero exit is thrown as GitError rather than
            // returned.
            run(c.args, {.cwd = repo()});
            ADD_FAILURE() << "no GitError for " << c.args.front();
        } catch (const GitTimeoutError&) {
            ADD_FAILURE() << "a failure is no time-out";
        } catch (const GitError& e) {
            EXPECT_EQ(e.args_run, c.args);
            EXPECT_EQ(e.returncode, c.code);
            EXPECT_EQ(e.stderr, c.err);
        }
        CompletedRun result = run(c.args, {.cwd = repo(), .check = false});
        EXPECT_EQ(result.returncode, c.code);
        // Here err is the raw error output, so it is stripped before comparing. GitError::stderr
        // arrives already stripped.
        EXPECT_EQ(text::strip(result.err), c.err);
    }
}

TEST_F(GitRunTest, RepositoryHooksNeverRun) {
    fs::path hook = repo() / ".git" / "hooks" / "pre-commit";
    // If it ran, this hook would write a marker file and exit 1, which would abort the commit. A
    // commit that succeeds with no marker shows the hook was skipped.
    write_file(hook, "#!/bin/sh\necho ran > \"$GIT_DIR/../hook-ran\"\nexit 1\n");
    // owner_all makes the hook executable. git ignores hooks that are not executable, so without
    // this the test would pass whether or not the runner disables hooks.
    fs::permissions(hook, fs::perms::owner_all);
    write_file(repo() / "a.txt", "a\n");
    git("add a.txt");
    run({"commit", "-q", "-m", "no hooks"}, {.cwd = repo()});
    EXPECT_FALSE(fs::exists(repo() / "hook-ran"));
    EXPECT_EQ(git_line("log -1 --format=%s"), "no hooks");
}

TEST_F(GitRunTest, TimeLimitEndsGitWithATimeoutErrorWhateverCheckSays) {
    // An alias that runs longer than the limit.
    const std::vector<std::string> slow = {"-c", "alias.slow=!sleep 30", "slow"};
    // Both values of check are tried, because a time-out must throw even when failures are
    // otherwise returned.
    for (bool check : {true, false}) {
        auto started = std::chrono::steady_clock::now();
        try {
            run(slow, {.cwd = repo(), .check = check, .timeout = 0.5});
            ADD_FAILURE() << "no time-out";
        } catch (const GitTimeoutError& e) {
            EXPECT_EQ(e.returncode, -1);
            EXPECT_EQ(e.stderr, "timed out after 0.5 s");
            EXPECT_EQ(e.args_run, slow);
            // The operating system's time-out is kept as the cause.
            try {
                // rethrow_if_nested rethrows only if the error carries a nested exception;
                // otherwise it returns and the failure below fires. The empty handler accepts
                // system::TimeoutExpired, and any other nested type escapes the test as an
                // uncaught exception.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause attached";
            } catch (const system::TimeoutExpired&) {
            }
        }
        // The 20 s bound leaves room for slow machines but is below the alias's 30 s sleep, so it
        // catches a runner that waited for the child to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
}

TEST_F(GitRunTest, CallerEnvironmentIsLaidOverThisProcesssEnvironment) {
    ScopedEnv a("ZARV_GIT_TEST_A", "outer");
    ScopedEnv b("ZARV_GIT_TEST_B", "kept");
    const std::vector<std::string> show = {"-c", "alias.penv=!printenv ZARV_GIT_TEST_A ZARV_GIT_TEST_B", "penv"};
    // The caller's value of A overrides this process's value, while B, which the caller did not
    // name, is still inherited. The caller's Env is merged over the process environment rather
    // than replacing it.
    EXPECT_EQ(run(show, {.cwd = repo(), .env = Env{{"ZARV_GIT_TEST_A", "inner"}}}).out, "inner\nkept\n");
    EXPECT_EQ(run(show, {.cwd = repo()}).out, "outer\nkept\n");
}

TEST_F(GitRunTest, OutIsTheTrimmedOutput) {
    std::string hash = detail::out({"rev-parse", "HEAD"}, repo());
    EXPECT_EQ(hash, head());
    // A full hash is 40 characters, so this size shows the trailing newline was removed.
    EXPECT_EQ(hash.size(), 40u);
}

TEST_F(GitRunTest, GitThatCannotStartIsAnOperatingSystemError) {
    try {
        // A missing working directory stops the child before git can run. That must surface as
        // std::system_error and not be folded into a GitError.
        run({"status"}, {.cwd = root() / "missing"});
        ADD_FAILURE() << "no error";
    } catch (const GitError&) {
        ADD_FAILURE() << "a failed start is no GitError";
    } catch (const std::system_error&) {
    }
}

// ---- the index-lock wait --------------------------------------------------------------

// A clock that only moves when the wait pauses, so attempts take no time and
// the pauses are recorded.
struct FakeClock {
    // The clock starts away from zero. The "waited" figure in the lock note therefore only comes
    // out right if it is measured as a difference from the first reading.
    double now = 100.0;
    std::vector<double> pauses;
    // A WaitClock is a pair of callables, one that reads the time and one that pauses. Here the
    // pause records its length and advances now, so elapsed time equals the sum of the pauses.
    // Both lambdas capture this, so the FakeClock must outlive the returned clock.
    detail::WaitClock clock() {
        return {[this] { return now; },
                [this](double seconds) {
                    pauses.push_back(seconds);
                    now += seconds;
                }};
    }
};

void expect_pauses(const std::vector<double>& actual, const std::vector<double>& expected) {
    // ASSERT_EQ in a void helper returns only from this helper, so the calling test goes on. The
    // 1e-9 tolerance absorbs rounding in the growing pauses.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "pause " << i;
}

// Each pause is 1.5 times the one before, starting at 0.2 (0.2, 0.3, 0.45, 0.675), then stays at
// 1. The twelve pauses sum to 1.625 + 8 = 9.625 s, which the note shows as "9.6".
const std::vector<double> FULL_WAIT = {0.2, 0.3, 0.45, 0.675, 1, 1, 1, 1, 1, 1, 1, 1};

std::string lock_note(const fs::path& lock, const std::string& waited) {
    return "Another git process holds " + lock.string() + " (waited " + waited +
           " s). If none is running, a crashed one left it: remove it by hand.";
}

class GitLockTest : public GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        // An untracked file gives `git add` something to stage, so the command needs the index
        // lock.
        write_file(repo() / "a.txt", "a\n");
    }
    // This is the main checkout's lock. A linked worktree has its own, found from its own git
    // directory.
    fs::path lock() const { return repo() / ".git" / "index.lock"; }
    bool staged(const std::string& name, const fs::path& dir = {}) {
        // This is a substring match on the staged names, which is enough because the test file
        // names are distinct.
        return git("diff --cached --name-only", dir).find(name) != std::string::npos;
    }
};

TEST_F(GitLockTest, LockHeldThroughoutEndsWithTheLockNoteAndLeavesTheLock) {
    write_file(lock(), "");
    FakeClock first;
    // A first run with check off captures git's own wording for a held lock, so the later
    // expectation does not depend on that wording. The only requirement is the "fatal: " start.
    const std::string own_error =
        text::strip(detail::run_with(first.clock(), {"add", "a.txt"}, {.cwd = repo(), .check = false}).err);
    ASSERT_TRUE(text::starts_with(own_error, "fatal: ")) << own_error;
    FakeClock fake;
    try {
        detail::run_with(fake.clock(), {"add", "a.txt"}, {.cwd = repo()});
        ADD_FAILURE() << "no GitError";
    } catch (const GitTimeoutError&) {
        ADD_FAILURE() << "the lock wait never ends with a time-out";
    } catch (const GitError& e) {
        EXPECT_EQ(e.returncode, 128);
        EXPECT_EQ(e.args_run, (std::vector<std::string>{"add", "a.txt"}));
        // git's own error output first, then the note on its own line.
        EXPECT_EQ(e.stderr, own_error + "\n" + lock_note(lock(), "9.6"));
        EXPECT_EQ(e.what(), "git add a.txt failed (128): " + own_error + "\n" + lock_note(lock(), "9.6"));
    }
    // 13 attempts, 12 pauses.
    expect_pauses(fake.pauses, FULL_WAIT);
    // The wait never deletes the lock, even after giving up; the note leaves its removal to the
    // user.
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_FALSE(staged("a.txt"));
}

TEST_F(GitLockTest, TimeLimitCutsTheWaitShortWithTheLockNote) {
    write_file(lock(), "");
    FakeClock fake;
    try {
        // The pauses 0.2 + 0.3 + 0.45 + 0.675 add up to 1.625 s. The next pause of 1 s would reach
        // 2.625, past the 2.6 s limit, so waiting stops after the fifth attempt with "1.6" in the
        // note.
        detail::run_with(fake.clock(), {"add", "a.txt"}, {.cwd = repo(), .timeout = 2.6});
        ADD_FAILURE() << "no GitError";
    } catch (const GitTimeoutError&) {
        ADD_FAILURE() << "a deadline reached while waiting gives the lock note";
    } catch (const GitError& e) {
        EXPECT_TRUE(text::ends_with(e.stderr, lock_note(lock(), "1.6"))) << e.stderr;
    }
    // 5 attempts, 4 pauses: a pause of 1.0 s would reach the deadline.
    expect_pauses(fake.pauses, {0.2, 0.3, 0.45, 0.675});
    EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(GitLockTest, WithoutCheckTheLastAttemptIsReturnedUnchanged) {
    write_file(lock(), "");
    FakeClock fake;
    // With check off there is no note: the result of the thirteenth attempt comes back as git gave
    // it, after the same full wait.
    CompletedRun result = detail::run_with(fake.clock(), {"add", "a.txt"}, {.cwd = repo(), .check = false});
    EXPECT_EQ(result.returncode, 128);
    EXPECT_NE(result.err.find("index.lock"), std::string::npos);
    EXPECT_EQ(result.err.find("(waited "), std::string::npos);
    expect_pauses(fake.pauses, FULL_WAIT);
    EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(GitLockTest, FatalErrorWithoutALockFailsAtOnce) {
    FakeClock fake;
    // This is a 128 exit with no index.lock present, so it is not retried and fails on the first
    // attempt.
    EXPECT_THROW(detail::run_with(fake.clock(), {"rev-parse", "--verify", "no-such"}, {.cwd = repo()}), GitError);
    CompletedRun result =
        detail::run_with(fake.clock(), {"rev-parse", "--verify", "no-such"}, {.cwd = repo(), .check = false});
    EXPECT_EQ(result.returncode, 128);
    EXPECT_TRUE(fake.pauses.empty());
}

TEST_F(GitLockTest, LinkedWorktreeWaitsForItsOwnLockOnly) {
    fs::path wt = root() / "wt";
    git("worktree add -q -b task " + testing::shq(wt.string()) + " main");
    write_file(wt / "b.txt", "b\n");
    // `--absolute-git-dir` run in the linked worktree gives that worktree's own git directory, so
    // its index.lock differs from the main checkout's.
    fs::path own_lock = fs::path(git_line("rev-parse --absolute-git-dir", wt)) / "index.lock";
    ASSERT_NE(own_lock, lock());

    // The main checkout's lock does not hold up the linked worktree.
    write_file(lock(), "");
    FakeClock free_clock;
    detail::run_with(free_clock.clock(), {"add", "b.txt"}, {.cwd = wt});
    EXPECT_TRUE(free_clock.pauses.empty());
    EXPECT_TRUE(staged("b.txt", wt));
    // The main lock is removed so it plays no part in the second half.
    fs::remove(lock());

    // Its own lock does, and the note names that lock.
    write_file(wt / "c.txt", "c\n");
    write_file(own_lock, "");
    FakeClock held;
    try {
        detail::run_with(held.clock(), {"add", "c.txt"}, {.cwd = wt});
        ADD_FAILURE() << "no GitError";
    } catch (const GitError& e) {
        EXPECT_TRUE(text::ends_with(e.stderr, lock_note(own_lock, "9.6"))) << e.stderr;
    }
    // Only the count is checked here; the pauses themselves are the same as in the full wait.
    EXPECT_EQ(held.pauses.size(), FULL_WAIT.size());
    EXPECT_TRUE(fs::exists(own_lock));
}

TEST_F(GitLockTest, LockRemovedByAnotherProcessLetsTheCommandSucceed) {
    write_file(lock(), "");
    // The other process lets the lock go while the call pauses after its
    // first attempt failed on it, however long that attempt took on a busy
    // machine.
    FakeClock fake;
    detail::WaitClock clock = fake.clock();
    // The original pause is captured by value before clock.sleep is replaced; calling clock.sleep
    // itself would recurse. The lock is removed inside the first pause, so the retry succeeds
    // regardless of real timing.
    clock.sleep = [this, pause = clock.sleep](double seconds) {
        pause(seconds);
        fs::remove(lock());
    };
    // The result is optional so that an exception can be recorded as a failure and the ASSERT
    // below then stops the test cleanly.
    std::optional<CompletedRun> result;
    try {
        result = detail::run_with(clock, {"add", "a.txt"}, {.cwd = repo()});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->returncode, 0);
    EXPECT_TRUE(staged("a.txt"));
    // Exactly one pause: the first attempt hit the lock, and the second succeeded after it was
    // removed.
    expect_pauses(fake.pauses, {0.2});
}

}  // namespace
}  // namespace zarv::git
