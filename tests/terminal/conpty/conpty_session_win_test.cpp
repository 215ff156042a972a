// The Windows session over a scripted console: the spawn description, the
// reader with the console text filters, input decoding, liveness and exit
// codes, stop, tree_gone and close.  The session's job is a real job.
#include "terminal/conpty/conpty_session.hpp"

#include "terminal/conpty/filters.hpp"
#include "terminal/conpty/start_helpers.hpp"
#include "win_support.hpp"
#include "orchestrator/spawn_spec.hpp"
#include "system/windows_limits.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace zarv::conpty_session {
namespace {

using namespace std::string_literals;
using pty_session::StopOutcome;
using wintest::self;

// One scripted read: its text, then whether the output ended with it, or a
// failure of the "gone" kind.
struct Read {
    // UTF-16 text that read() hands back to the session's reader for this step of the script.
    std::u16string text;
    // Copied into FakeConsole::ended by read(), so eof() reports true only after a read marked as
    // the end has been consumed.
    bool ended = false;
    // When set, read() throws system_error 109 after it has consumed the entry, so a failing read
    // still counts in reads_done and events.
    bool fails = false;
};

// A console that plays a script of reads and records everything else.
class FakeConsole final : public PseudoConsole {
public:
    // The arguments of the most recent start call, kept so a test can take the job name out of the
    // launcher's arguments.
    struct Started {
        std::string program, arguments, cwd, env_block;
    };

    // Records the call before it can throw, so AFailedStartClosesTheJob can still read the job
    // name from started when start_fails is set.
    void start(const std::string& program, const std::string& arguments, const std::string& cwd,
               const std::string& env_block) override {
        std::lock_guard<std::mutex> lock(mutex);
        started = Started{program, arguments, cwd, env_block};
        if (start_fails) throw std::system_error(5, std::system_category(), "start refused");
    }
    int pid() const override { return 4242; }
    // Blocks on `more` until push adds an entry, so with an empty script the session's reader
    // thread waits here; AfterADrainThatTimedOutNothingIsDelivered depends on that.
    std::u16string read() override {
        std::unique_lock<std::mutex> lock(mutex);
        more.wait(lock, [&] { return !script.empty(); });
        Read next = script.front();
        script.pop_front();
        ++reads_done;
        events.push_back("read");
        // The entry is already popped and logged, so a failure is played once and the next read
        // takes the following entry.
        if (next.fails) throw std::system_error(109, std::system_category(), "gone");
        ended = next.ended;
        return next.text;
    }
    bool eof() override {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    // With write_fails set it throws before recording, so a refused write appears in neither
    // written nor events.
    void write(std::u16string_view text) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (write_fails) throw std::system_error(232, std::system_category(), "pipe closing");
        written.emplace_back(text);
        events.push_back("write");
        // Only a write of exactly one U+0003 counts as Ctrl+C; text that merely contains it leaves
        // the console alive.
        if (dies_on_ctrl_c && text == u"\x03") alive = false;
    }
    void set_size(int cols, int rows) override {
        std::lock_guard<std::mutex> lock(mutex);
        sizes.emplace_back(cols, rows);
    }
    bool is_alive() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++alive_asked;
        return alive;
    }
    // status_asked lets ExitCodesAreRead32BitsWideAndOnce check that the session asks for the code
    // a single time and keeps its answer.
    std::optional<std::int64_t> exit_status() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++status_asked;
        return status;
    }

    // Notifies after releasing the lock, which wakes a read() blocked on an empty script.
    void push(Read next) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            script.push_back(std::move(next));
        }
        more.notify_all();
    }
    // Sets the code and marks the process dead under one lock, so is_alive and exit_status never
    // disagree; std::nullopt is what the session turns into 137.
    void end(std::optional<std::int64_t> code) {
        std::lock_guard<std::mutex> lock(mutex);
        status = code;
        alive = false;
    }
    // Returns a copy taken under the lock, because the reader thread may write answers while the
    // test compares.
    std::vector<std::u16string> writes() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

    // Also locked by the fixture's output callback to append "deliver", so events gives one order
    // across reads, deliveries and writes.
    std::mutex mutex;
    std::condition_variable more;
    std::deque<Read> script;
    bool ended = false;
    int reads_done = 0;
    std::optional<Started> started;
    bool start_fails = false;
    bool write_fails = false;
    bool dies_on_ctrl_c = false;
    bool alive = true;
    std::optional<std::int64_t> status = 0;
    int alive_asked = 0;
    int status_asked = 0;
    std::vector<std::u16string> written;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::string> events;  // reads, writes and deliveries, in order
};

// Each test gets a fresh temporary directory, a fresh FakeConsole handed out by the factory, and
// an output collector.
class ScriptedSession : public ::testing::Test {
protected:
    // The default argv has a word with a blank to exercise quoting, and the environment is listed
    // B before A to check the block keeps the given order rather than sorting.
    orchestrator::SpawnSpec spec(std::vector<std::string> argv = {}) {
        orchestrator::SpawnSpec s;
        s.session_id = 31;
        s.role = "zuz";
        s.argv = argv.empty() ? std::vector<std::string>{self(), "--flag", "a b"} : std::move(argv);
        s.env = {{"B", "2"}, {"A", "1"}};
        s.cwd = dir.path();
        return s;
    }
    // Records (cols, rows) on every call and returns the console current at call time, so `made`
    // staying empty proves no console was made.
    ConsoleFactory factory() {
        return [this](int cols, int rows) {
            made.emplace_back(cols, rows);
            return console;
        };
    }
    std::unique_ptr<ConPtySession> start(int rows = 40, int cols = 120) {
        // Takes rows before columns while the factory receives columns first; a start(40, 120)
        // must therefore record {120, 40}.
        return detail::spawn(spec(), [this](std::string_view data) {
            {
                std::lock_guard<std::mutex> lock(console->mutex);
                console->events.push_back("deliver");
            }
            output.callback()(data);
        }, rows, cols, factory());
    }
    // The session's reader ends with the script.
    void finish(ConPtySession& session) {
        console->push(Read{u"", true});
        session.close();
    }
    // Polls for about ten seconds (1000 steps of 10 ms), then gives the condition a final check.
    static bool waits(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    wintest::TempDir dir;
    // Replaced per case in ExitCodesAreRead32BitsWideAndOnce before start(), which works because
    // the factory reads this member when called.
    std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
    std::vector<std::pair<int, int>> made;
    wintest::Collected output;
};

TEST_F(ScriptedSession, StartsTheLauncherWithTheSpawnDescription) {
    auto session = start(40, 120);
    EXPECT_EQ(made, (std::vector<std::pair<int, int>>{{120, 40}}));  // columns first
    ASSERT_TRUE(console->started);
    const FakeConsole::Started& s = *console->started;
    EXPECT_EQ(s.program, self());
    // "launch", the session's job name, "--" and the agent's words, quoted.
    const std::string prefix = "launch Local\\zarv-";
    ASSERT_EQ(s.arguments.rfind(prefix, 0), 0u) << s.arguments;
    const std::size_t job_end = s.arguments.find(' ', prefix.size());
    // "launch " is seven characters, so the job name starts at index 7 and runs to the next blank;
    // with session_id 31 it ends in "-31".
    const std::string job = s.arguments.substr(7, job_end - 7);
    EXPECT_EQ(job.substr(job.size() - 3), "-31");
    EXPECT_EQ(s.arguments.substr(job_end), " -- " + command_line(spec().argv));
    EXPECT_EQ(s.cwd, dir.text());
    EXPECT_EQ(s.env_block, "B=2\0A=1\0"s);
    EXPECT_EQ(session->pid(), 4242);
    // The job exists and is the session's until the session lets go of it.
    system::windows_job::Job opened = system::windows_job::Job::by_name(job);
    opened.close();
    console->end(0);
    finish(*session);
    EXPECT_TRUE(session->tree_gone());
    EXPECT_TRUE(session->job_closed());
    EXPECT_THROW(system::windows_job::Job::by_name(job), system::windows::OSError);
}

TEST_F(ScriptedSession, RefusalsComeBeforeAnythingIsMade) {
    // A program found nowhere: before the job and the console.
    try {
        // The program lookup fails with ENOENT and the given name before the factory runs, as the
        // empty `made` later confirms.
        detail::spawn(spec({"no-such-agent-program"}), output.callback(), 40, 120, factory());
        FAIL() << "spawned";
    } catch (const system::windows::OSError& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(e.message(), "The agent's program was not found");
        EXPECT_EQ(e.filename(), std::filesystem::path("no-such-agent-program"));
    }
    // A command line one unit over the limit.
    const std::string launcher = self();
    std::vector<std::string> argv{self(), "x"};
    auto length = [&] {
        std::vector<std::string> words{"launch", system::windows_job::session_job_name(31), "--"};
        words.insert(words.end(), argv.begin(), argv.end());
        return system::windows_limits::command_line_length(launcher, command_line(words));
    };
    // With "x" the line is L long; replacing it by LIMIT - L + 1 characters gives LIMIT, e.g. L =
    // 200 gives 32568 x's and 32767 units, and the push_back makes it one over.
    argv[1] = std::string(static_cast<std::size_t>(system::windows_limits::COMMAND_LINE_LIMIT - length() + 1), 'x');
    argv[1].push_back('x');
    EXPECT_THROW(detail::spawn(spec(argv), output.callback(), 40, 120, factory()),
                 system::windows_limits::CommandTooLong);
    argv[1].pop_back();
    ASSERT_EQ(length(), system::windows_limits::COMMAND_LINE_LIMIT);
    // Neither refusal reached the factory, so no console was made for them.
    EXPECT_TRUE(made.empty());
    // At the limit it starts.
    auto session = detail::spawn(spec(argv), output.callback(), 40, 120, factory());
    EXPECT_EQ(made.size(), 1u);
    console->end(0);
    finish(*session);
}

TEST_F(ScriptedSession, AFailedStartClosesTheJob) {
    // start records its arguments and then throws; the job named in them must no longer open.
    console->start_fails = true;
    EXPECT_THROW(start(), std::system_error);
    const std::string& args = console->started->arguments;
    const std::string job = args.substr(7, args.find(' ', 7) - 7);
    EXPECT_THROW(system::windows_job::Job::by_name(job), system::windows::OSError);
    // A console that cannot be made: the same.
    auto failing = [](int, int) -> std::shared_ptr<PseudoConsole> { throw std::system_error(8, std::system_category()); };
    EXPECT_THROW(detail::spawn(spec(), output.callback(), 40, 120, failing), std::system_error);
}

TEST_F(ScriptedSession, TheReaderAnswersTheStartQuestionAfterDeliveringAndFlushesAtTheEnd) {
    auto session = start();
    // One read carries a cursor-hide sequence, the start question ESC [ c and text; only the
    // question is removed from what is delivered.
    console->push(Read{u"\x1b[?25l\x1b[c" u"hi"});
    ASSERT_TRUE(waits([&] { return console->writes().size() == 1; }));
    EXPECT_EQ(output.bytes(), "\x1b[?25lhi");
    // The answer goes to the console only after the text was delivered, as the event order read,
    // deliver, write shows.
    EXPECT_EQ(console->writes()[0], u"\x1b[?1;2c");
    {
        std::lock_guard<std::mutex> lock(console->mutex);
        EXPECT_EQ(console->events, (std::vector<std::string>{"read", "deliver", "write"}));
    }
    // An empty read delivers nothing; a read ending in a first half holds it.
    console->push(Read{u""});
    console->push(Read{u"x\xD83D"});
    // Two deliveries: the first read's and "x"; the empty read added none and the high surrogate
    // stays held.
    ASSERT_TRUE(waits([&] { return output.reads() == 2; }));
    EXPECT_EQ(output.bytes(), "\x1b[?25lhix");
    // The end: the held half comes out as U+FFFD; a second question passes.
    console->push(Read{u"\x1b[c", true});
    ASSERT_TRUE(waits([&] { return output.reads() == 3; }));
    EXPECT_EQ(output.bytes(), "\x1b[?25lhix\xEF\xBF\xBD\x1b[c");
    EXPECT_EQ(console->writes().size(), 1u);
    console->end(0);
    session->close();
    EXPECT_TRUE(session->output_complete());
}

TEST_F(ScriptedSession, AGoneConsoleEndsTheReaderAfterWhatTheFiltersHeld) {
    auto session = start();
    // ESC [ alone is held by the filters, which wait for more of the sequence.
    console->push(Read{u"\x1b["});   // carried: nothing yet
    console->push(Read{u"\xD83D"});  // a first half: held
    console->push(Read{u"", false, true});
    ASSERT_TRUE(waits([&] { return output.reads() == 1; }));
    // The failing read flushes both held pieces in one delivery: the carried ESC [ as text and the
    // lone high surrogate as U+FFFD.
    EXPECT_EQ(output.bytes(), "\x1b[\xEF\xBF\xBD");
    console->end(0);
    session->close();
    EXPECT_TRUE(session->output_complete());
}

TEST_F(ScriptedSession, AfterADrainThatTimedOutNothingIsDelivered) {
    auto session = start();
    console->push(Read{u"before"});
    ASSERT_TRUE(waits([&] { return output.reads() == 1; }));
    console->end(0);
    // The script is empty, so the reader is blocked in read() and close gives up waiting for it;
    // output_complete reports false.
    session->close();  // the reader is blocked in its read: the drain gives up
    EXPECT_FALSE(session->output_complete());
    console->push(Read{u"after", true});
    // The reader did take the later read, yet "after" never reached the callback; the sleep gives
    // a late delivery time to show.
    ASSERT_TRUE(waits([&] { return console->reads_done == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(output.bytes(), "before");
}

TEST_F(ScriptedSession, InputIsDecodedIncrementallyAndRefusedAfterClose) {
    auto session = start();
    // Bytes of an unfinished UTF-8 sequence are held, so this write produces no console write at
    // all.
    session->write("\xE2\x82");
    EXPECT_TRUE(console->writes().empty());
    session->write("\xAC!");
    session->write("\xFF" "a");
    session->write("\xF0\x9F\x98");
    session->write("\x80");
    // "\xFF" becomes U+FFFD before "a", and the four bytes split over two writes become one
    // surrogate pair in one console write.
    EXPECT_EQ(console->writes(), (std::vector<std::u16string>{u"\u20AC!", u"\uFFFDa", u"\U0001F600"}));
    // resize takes rows then columns and the console receives columns first: (100, 30).
    session->resize(30, 100);
    {
        std::lock_guard<std::mutex> lock(console->mutex);
        EXPECT_EQ(console->sizes, (std::vector<std::pair<int, int>>{{100, 30}}));
    }
    // A failing console write reaches the writer, but not the answers.
    console->write_fails = true;
    EXPECT_THROW(session->write("x"), std::system_error);
    console->write_fails = false;
    console->end(0);
    finish(*session);
    try {
        session->write("x");
        FAIL() << "written after close";
    } catch (const std::system_error& e) {
        // After close, write throws with this message and resize is ignored, so the size list
        // keeps its single entry.
        EXPECT_STREQ(e.what(), "The session's terminal is closed.");
    }
    session->resize(10, 10);
    std::lock_guard<std::mutex> lock(console->mutex);
    EXPECT_EQ(console->sizes.size(), 1u);
}

TEST_F(ScriptedSession, ExitCodesAreRead32BitsWideAndOnce) {
    struct Case {
        std::optional<std::int64_t> status;
        std::uint32_t code;
    };
    // A status of -1 reads back as 0xFFFFFFFF, no status as 137, 0x1'0000'0005 keeps only its low
    // 32 bits (5), and 259 stays 259.
    for (const Case& c : {Case{-1, 4294967295u}, Case{std::nullopt, 137u}, Case{0xC000013A, 0xC000013Au},
                          Case{0x1'0000'0005, 5u}, Case{259, 259u}}) {
        console = std::make_shared<FakeConsole>();
        auto session = start();
        // While the fake process is alive the session reports no code at all.
        EXPECT_EQ(session->exit_status(), std::nullopt);
        console->end(c.status);
        ASSERT_TRUE(session->exit_status().has_value());
        EXPECT_EQ(static_cast<std::uint32_t>(*session->exit_status()), c.code);
        EXPECT_FALSE(session->is_alive());
        // exit_status, is_alive and the later checks all used one query of the console's status.
        EXPECT_EQ(console->status_asked, 1);
        finish(*session);
        EXPECT_EQ(static_cast<std::uint32_t>(*session->exit_status()), c.code);
    }
}

TEST_F(ScriptedSession, CloseOfALiveSessionEndsTheJobAndReports137) {
    auto session = start();
    const std::string& args = console->started->arguments;
    const std::string job = args.substr(7, args.find(' ', 7) - 7);
    // A real process in the session's job stands for the tree.
    auto member = system::windows::detail::start_child({self(), "child", "sleep", "60"}, {}, 0);
    {
        system::windows_job::Job opened = system::windows_job::Job::by_name(job);
        // Puts a real sleeping child into the session's job; closing this handle leaves the
        // session's own handle and the job in place.
        opened.assign_handle(member->handle());
        opened.close();
    }
    std::thread ender([&] {
        // The console's process ends once its job has been ended.
        while (member->poll() == std::nullopt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        console->end(std::nullopt);
    });
    console->push(Read{u"", true});
    session->close();
    ender.join();
    // Close ended the job's member with 137.
    EXPECT_EQ(member->returncode(), 137);
    EXPECT_EQ(session->exit_status(), 137);
    EXPECT_TRUE(session->tree_gone());
    EXPECT_TRUE(session->job_closed());
    session->close();  // a second close does no harm
    EXPECT_EQ(session->exit_status(), 137);
}

TEST_F(ScriptedSession, StopTypesCtrlCOnceWhenTheAgentEndsAndStillEndsTheJob) {
    console->dies_on_ctrl_c = true;
    auto session = start();
    const std::string& args = console->started->arguments;
    const std::string job = args.substr(7, args.find(' ', 7) - 7);
    auto member = system::windows::detail::start_child({self(), "child", "sleep", "60"}, {}, 0);
    {
        system::windows_job::Job opened = system::windows_job::Job::by_name(job);
        opened.assign_handle(member->handle());
        opened.close();
    }
    // The fake console dies at the first Ctrl+C, so stop reports TERMINATED after a single U+0003.
    EXPECT_EQ(session->stop(5.0), StopOutcome::TERMINATED);
    EXPECT_EQ(session->stop_outcome(), StopOutcome::TERMINATED);
    EXPECT_EQ(console->writes(), (std::vector<std::u16string>{u"\x03"}));
    // Even after the clean exit the stop ended the job, so the member also ended with 137.
    EXPECT_TRUE(member->wait(10.0).has_value()) << "the job was not ended after a clean exit";
    EXPECT_EQ(member->returncode(), 137);
    // A second stop finds the agent gone.
    EXPECT_EQ(session->stop(5.0), StopOutcome::ALREADY_EXITED);
    EXPECT_EQ(session->stop_outcome(), StopOutcome::ALREADY_EXITED);
    EXPECT_EQ(console->writes().size(), 1u);
    finish(*session);
}

TEST_F(ScriptedSession, StopOfAnAgentThatIgnoresCtrlCKillsTheJob) {
    auto session = start();
    std::thread ender;
    std::atomic<bool> killed_seen{false};
    const std::string& args = console->started->arguments;
    const std::string job = args.substr(7, args.find(' ', 7) - 7);
    auto member = system::windows::detail::start_child({self(), "child", "sleep", "60"}, {}, 0);
    {
        system::windows_job::Job opened = system::windows_job::Job::by_name(job);
        opened.assign_handle(member->handle());
        opened.close();
    }
    ender = std::thread([&] {
        // When the job ends, the outcome is already KILLED.
        while (member->poll() == std::nullopt) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Checked at the moment the member ends, which shows the outcome is set to KILLED before
        // the job is ended.
        killed_seen = session->stop_outcome() == StopOutcome::KILLED;
        console->end(std::nullopt);
    });
    const double before = pty_session::monotonic();
    EXPECT_EQ(session->stop(0.4), StopOutcome::KILLED);
    ender.join();
    // Two Ctrl+C writes separated by CTRL_C_GAP, then the 0.4 s grace, must pass before the job is
    // killed.
    EXPECT_GE(pty_session::monotonic() - before, CTRL_C_GAP + 0.4);
    EXPECT_TRUE(killed_seen);
    EXPECT_EQ(console->writes(), (std::vector<std::u16string>{u"\x03", u"\x03"}));
    EXPECT_EQ(session->exit_status(), 137);
    // A console gone before the Ctrl+C: the stop goes on to end the job.
    finish(*session);
}

TEST_F(ScriptedSession, ACtrlCIntoAGoneConsoleIsIgnored) {
    // Every Ctrl+C write fails; stop does not pass the error on and still kills the job after its
    // 0.1 s grace.
    console->write_fails = true;
    auto session = start();
    EXPECT_EQ(session->stop(0.1), StopOutcome::KILLED);
    console->end(1);
    finish(*session);
}

TEST_F(ScriptedSession, TreeGoneWaitsForTheProcessAndTheJob) {
    auto session = start();
    const std::string& args = console->started->arguments;
    const std::string job = args.substr(7, args.find(' ', 7) - 7);
    // tree_gone needs both the console's process ended and the job empty.
    EXPECT_FALSE(session->tree_gone());  // the console's process runs
    auto member = system::windows::detail::start_child({self(), "child", "sleep", "60"}, {}, 0);
    {
        system::windows_job::Job opened = system::windows_job::Job::by_name(job);
        opened.assign_handle(member->handle());
        opened.close();
    }
    console->end(0);
    EXPECT_FALSE(session->tree_gone());  // the job still has a process
    EXPECT_FALSE(session->job_closed());
    member->kill();
    member->wait();
    // Once the member has ended, tree_gone turns true and the job is released as closed.
    ASSERT_TRUE(waits([&] { return session->tree_gone(); }));
    EXPECT_TRUE(session->job_closed());
    EXPECT_TRUE(session->tree_gone());
    session->reap_group();  // nothing once released
    finish(*session);
}

TEST(Utf8Decoder, HoldsOnlyAWellFormedUnfinishedEnd) {
    struct Case {
        std::string bytes;
        std::u16string out;
        std::u16string flushed;
    };
    // Only a well-formed unfinished end is held and flushed as U+FFFD; overlong (E0 80) and
    // surrogate (ED A0) starts and a stray continuation byte become U+FFFD at once.
    for (const Case& c : {Case{"ab", u"ab", u""}, Case{"a\xE2\x82", u"a", u"\uFFFD"}, Case{"\xF0\x9F", u"", u"\uFFFD"},
                          Case{"\xE0\x80", u"\uFFFD\uFFFD", u""}, Case{"\xED\xA0", u"\uFFFD\uFFFD", u""},
                          Case{"\x80", u"\uFFFD", u""}, Case{"\xC3", u"", u"\uFFFD"},
                          Case{"\xF0\x9F\x98\x80", u"\U0001F600", u""}}) {
        Utf8Decoder decoder;
        EXPECT_EQ(decoder.feed(c.bytes), c.out) << c.bytes;
        EXPECT_EQ(decoder.flush(), c.flushed) << c.bytes;
        EXPECT_EQ(decoder.flush(), u"");
    }
    Utf8Decoder decoder;
    // A four-byte sequence fed a byte at a time stays held until its last byte arrives, then comes
    // out with the following "z".
    EXPECT_EQ(decoder.feed("\xF0"), u"");
    EXPECT_EQ(decoder.feed("\x9F"), u"");
    EXPECT_EQ(decoder.feed("\x98"), u"");
    EXPECT_EQ(decoder.feed("\x80z"), u"\U0001F600z");
    EXPECT_EQ(decoder.feed("\xC3"), u"");
    // A held lead byte followed by a non-continuation byte yields U+FFFD, and that byte is then
    // decoded on its own.
    EXPECT_EQ(decoder.feed("a"), u"\uFFFDa");  // a held start not continued
}

}  // namespace
}  // namespace zarv::conpty_session
