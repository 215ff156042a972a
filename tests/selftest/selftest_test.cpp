// The self-test's records, files, lock and scheduling, and the run of one
// program as far as it goes without an agent session.
#include "selftest/selftest.hpp"

#include "adapters/registry.hpp"
#include "json_text.hpp"
#include "selftest_support.hpp"
#include "support/fake_adapter.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A background run launched by a test starts this very binary as
// `selftest --background`; here it only notes the launch and ends, before
// any test could run.
namespace {
const bool background_stub = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string word;
    for (char c : all) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (words.size() == 3 && words[1] == "selftest" && words[2] == "--background") {
        const char* dir = std::getenv("ZARV_CONFIG_DIR");
        if (dir && *dir) {
            std::ofstream out(std::string(dir) + "/launched", std::ios::app);
            out << "launched\n";
        }
        std::_Exit(0);
    }
    return true;
}();
}  // namespace

namespace {

namespace fs = std::filesystem;
using namespace zarv;
using selftest::Json;
using zarv::testing::LockHolder;
using zarv::testing::read_file;
using zarv::testing::ScopedEnv;
using zarv::testing::write_file;

// Only claude is installed unless a test says otherwise.
class SelftestTest : public zarv::testing::OnlyClaudeTest {
protected:
    fs::path config() const { return selftest::config_dir(); }
};

// ---- the config folder and the reading rule ------------------------------------------

TEST_F(SelftestTest, ConfigFolderRule) {
    ScopedEnv local;
    local.set("ZARV_CONFIG_DIR", "");
    EXPECT_EQ(selftest::config_dir(), fs::path(std::getenv("HOME")) / ".config" / "zarv");
    local.set("ZARV_CONFIG_DIR", "~/rel");  // as given: no expansion, not made absolute
    EXPECT_EQ(selftest::config_dir(), fs::path("~/rel"));
    EXPECT_EQ(selftest::config_dir(), adapters::detail::config_dir());
}

TEST_F(SelftestTest, NothingRecordedYet) {
    EXPECT_EQ(selftest::verified("claude"), std::nullopt);
    EXPECT_EQ(selftest::state("claude"), Json::object());
    EXPECT_TRUE(selftest::needs_check("claude", "2.1.0"));
    EXPECT_FALSE(selftest::running());
    EXPECT_FALSE(fs::exists(config() / "selftest.lock"));
    EXPECT_EQ(selftest::banner_text("Claude Code", Json::object(), "2.1.0"), "Claude Code 2.1.0: self-test starting\u2026");
}

TEST_F(SelftestTest, BrokenFilesReadAsEmptyAndStayAsTheyAre) {
    const fs::path path = config() / "selftest" / "state.json";
    const std::string good = "{\"claude\": {\"version\": \"1\", \"status\": \"failed\"}}";
    const std::vector<std::string> broken = {
        "\xEF\xBB\xBF" + good,               // a byte-order mark
        "{\"claude\": {\"version\": \"\xFF\"}}",  // not UTF-8
        "[1, 2]",                              // not an object
        "{\"claude\": ",                       // not JSON
        "",
    };
    for (const std::string& content : broken) {
        write_file(path, content);
        EXPECT_EQ(selftest::state("claude"), Json::object()) << content;
        EXPECT_EQ(read_file(path), content);
    }
    fs::remove(path);
    fs::create_directories(path);  // a folder where the file should be
    EXPECT_EQ(selftest::state("claude"), Json::object());
    fs::remove(path);
    write_file(path, good);
    EXPECT_EQ(selftest::state("claude")["status"], "failed");
    // A value that is not an object is no entry.
    write_file(path, "{\"claude\": \"running\"}");
    EXPECT_EQ(selftest::state("claude"), Json::object());
}

TEST_F(SelftestTest, NeedsCheckComparesExactText) {
    selftest::record("claude", "2.1.0");
    EXPECT_FALSE(selftest::needs_check("claude", "2.1.0"));
    EXPECT_TRUE(selftest::needs_check("claude", "2.1.0 (Claude Code)"));
    EXPECT_TRUE(selftest::needs_check("codex", "2.1.0"));
    selftest::record("claude", "unknown");
    EXPECT_TRUE(selftest::needs_check("claude", "unknown"));
    // A recorded value that is not a text equals no version.
    write_file(config() / "agent_versions.json", "{\"claude\": 1}");
    EXPECT_EQ(selftest::verified("claude"), std::nullopt);
    EXPECT_TRUE(selftest::needs_check("claude", "1"));
}

TEST_F(SelftestTest, RecordKeepsKeysInPlaceAndWritesTheFileForm) {
    selftest::record("claude", "1.0");
    selftest::record("codex", "0.9 \u00e9");
    selftest::record("claude", "1.1");
    EXPECT_EQ(read_file(config() / "agent_versions.json"),
              "{\n  \"claude\": \"1.1\",\n  \"codex\": \"0.9 \\u00e9\"\n}\n");
    EXPECT_FALSE(fs::exists(config() / "agent_versions.tmp"));
    // A file that is no object becomes an object with the one key.
    write_file(config() / "agent_versions.json", "[]");
    selftest::record("agy", "1.4.12");
    EXPECT_EQ(read_file(config() / "agent_versions.json"), "{\n  \"agy\": \"1.4.12\"\n}\n");
}

TEST_F(SelftestTest, SetStateReplacesOneEntryAndKeepsTheRest) {
    const fs::path path = config() / "selftest" / "state.json";
    write_file(path, "[\"old\"]");
    EXPECT_EQ(selftest::state("claude"), Json::object());
    selftest::detail::set_state("claude", Json{{"version", "1"}, {"status", "running"}});
    EXPECT_EQ(read_file(path), "{\n  \"claude\": {\n    \"version\": \"1\",\n    \"status\": \"running\"\n  }\n}\n");
    // An older flat layout's keys stay beside the entries; the entry is
    // replaced whole, nothing merged.
    write_file(path, "{\"version\": \"9\", \"claude\": {\"version\": \"1\", \"log\": \"x\"}, \"codex\": 3}");
    selftest::detail::set_state("claude", Json{{"status", "passed"}});
    selftest::detail::set_state("agy", Json::object());
    Json all = json_text::parse(read_file(path));
    EXPECT_EQ(json_text::dump(all),
              "{\"version\": \"9\", \"claude\": {\"status\": \"passed\"}, \"codex\": 3, \"agy\": {}}");
    EXPECT_FALSE(fs::exists(config() / "selftest" / "state.tmp"));
}

TEST_F(SelftestTest, BannerLines) {
    const std::string log = "/c/selftest/claude.log";
    struct Case {
        Json entry;
        std::string line;
    } cases[] = {
        {Json{{"version", "2.0"}, {"status", "passed"}}, "Claude Code 2.1: self-test starting\u2026"},
        {Json{{"version", "2.1"}, {"status", "running"}, {"log", log}}, "Claude Code 2.1: self-test running\u2026"},
        {Json{{"version", "2.1"}, {"status", "passed"}}, "Claude Code 2.1 verified"},
        {Json{{"version", "2.1"}, {"status", "inconclusive"}, {"log", log}, {"reason", "the run ended without a result"}},
         "Claude Code 2.1: self-test inconclusive (Claude Code service error) \u2014 log: " + log},
        {Json{{"version", "2.1"}, {"status", "failed"}, {"step", 2}, {"name", "completion"}, {"log", log}},
         "Claude Code 2.1: step 2 failed (completion) \u2014 log: " + log},
        // An unexpected error: no step number.
        {Json{{"version", "2.1"}, {"status", "failed"}, {"step", nullptr}, {"name", "error"}, {"log", log}},
         "Claude Code 2.1: step None failed (error) \u2014 log: " + log},
        {Json{{"version", "2.1"}, {"status", "failed"}}, "Claude Code 2.1: step None failed (None) \u2014 log: None"},
        {Json{{"version", "2.1"}, {"status", "queued"}}, ""},
        {Json{{"version", "2.1"}}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(selftest::banner_text("Claude Code", c.entry, "2.1"), c.line) << c.entry;
}

// ---- the lock ---------------------------------------------------------------------------

TEST_F(SelftestTest, ASecondProcessHoldingTheLockIsSeenAndNeverTaken) {
    LockHolder holder;
    ASSERT_TRUE(holder.ok());
    EXPECT_TRUE(selftest::running());
    EXPECT_TRUE(selftest::lock(false) == nullptr);
    EXPECT_FALSE(selftest::run().has_value());  // the foreground run gives up at once
    EXPECT_TRUE(selftest::running());
    holder.end();
    // The system dropped the lock with its holder; the file stays.
    EXPECT_FALSE(selftest::running());
    EXPECT_TRUE(fs::exists(config() / "selftest.lock"));
}

TEST_F(SelftestTest, TheProbeNeverTakesTheLockEvenForAMoment) {
    std::atomic<bool> stop{false};
    std::thread prober([&] {
        while (!stop) (void)selftest::running();
    });
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<system::FileLock> held = selftest::lock(false);
        if (!held) {
            ++refused;
        } else {
            EXPECT_TRUE(selftest::running());
        }
    }
    stop = true;
    prober.join();
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(selftest::running());
}

TEST_F(SelftestTest, ABlockingLockWaitsForTheHolder) {
    auto holder = std::make_unique<LockHolder>();
    ASSERT_TRUE(holder->ok());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        std::unique_ptr<system::FileLock> held = selftest::lock(true);
        taken = held != nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(taken);
    holder.reset();
    waiter.join();
    EXPECT_TRUE(taken);
}

// ---- scheduling --------------------------------------------------------------------------

// A tester that records what it was asked and passes or fails as told.
struct StubTester {
    std::vector<std::string> tested;  // "name version"
    std::vector<bool> marker_seen;    // was the program's marker there during its test
    std::function<void(const std::string& name)> during;
    bool pass = false;

    selftest::Tester tester() {
        return [this](const adapters::base::Adapter& adapter, const std::string& version, const selftest::Echo&) {
            const std::string name(adapter.name());
            tested.push_back(name + " " + version);
            marker_seen.push_back(selftest::queued(name));
            if (during) during(name);
            selftest::Result result;
            result.cli = name;
            result.version = version;
            result.passed = pass;
            if (pass) selftest::record(name, version);
            return result;
        };
    }
};

TEST_F(SelftestTest, StaleRunsBecomeInconclusive) {
    const fs::path path = config() / "selftest" / "state.json";
    write_file(path,
               "{\"claude\": {\"version\": \"1\", \"status\": \"running\", \"log\": \"/l\", \"started_at\": \"t\"}, "
               "\"codex\": {\"version\": \"2\", \"status\": \"running\", \"reason\": \"old\", \"log\": \"/m\"}, "
               "\"agy\": {\"version\": \"3\", \"status\": \"passed\"}, \"flat\": \"running\"}");
    selftest::detail::end_stale_runs();
    EXPECT_EQ(json_text::dump(json_text::parse(read_file(path))),
              "{\"claude\": {\"version\": \"1\", \"status\": \"inconclusive\", \"log\": \"/l\", \"started_at\": \"t\", "
              "\"reason\": \"the run ended without a result\"}, "
              "\"codex\": {\"version\": \"2\", \"status\": \"inconclusive\", \"reason\": \"the run ended without a "
              "result\", \"log\": \"/m\"}, \"agy\": {\"version\": \"3\", \"status\": \"passed\"}, \"flat\": \"running\"}");
    // Nothing stale: nothing written.
    write_file(path, "{\"claude\": {\"status\": \"passed\"}}");
    selftest::detail::end_stale_runs();
    EXPECT_EQ(read_file(path), "{\"claude\": {\"status\": \"passed\"}}");
    EXPECT_EQ(selftest::banner_text("Claude Code",
                                    Json{{"version", "1"}, {"status", "inconclusive"}, {"log", "/l"},
                                         {"reason", "the run ended without a result"}},
                                    "1"),
              "Claude Code 1: self-test inconclusive (Claude Code service error) \u2014 log: /l");
}

TEST_F(SelftestTest, StartIfNeededLaunchesOnlyForAConnectedProgramThatIsDue) {
    // Verified and not asked for: nothing under test, nothing launched.
    selftest::record("claude", "2.1.0");
    EXPECT_TRUE(selftest::start_if_needed().empty());
    // Not signed in: a version that needs a check is not tested.
    env.set("FAKE_CLAUDE_VERSION", "2.2.0");
    env.set("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");
    EXPECT_TRUE(selftest::start_if_needed().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(zarv::testing::launches(), 0);
    // Connected and due: under test, one background run.
    env.unset("FAKE_CLAUDE_AUTH");
    using Mapping = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(selftest::start_if_needed(), (Mapping{{"claude", "2.2.0"}}));
    EXPECT_EQ(zarv::testing::wait_launches(1), 1);
    // A request makes a verified version due again.
    env.unset("FAKE_CLAUDE_VERSION");
    write_file(selftest::detail::marker("claude"), "");
    EXPECT_EQ(selftest::start_if_needed(), (Mapping{{"claude", "2.1.0"}}));
    EXPECT_EQ(zarv::testing::wait_launches(2), 2);
}

TEST_F(SelftestTest, StartIfNeededWhileATestRunsLaunchesNothing) {
    selftest::detail::set_state("claude", Json{{"version", "2.1.0"}, {"status", "running"}, {"log", "/l"}});
    selftest::record("claude", "2.1.0");
    // A "running" entry that no process holds is no test.
    EXPECT_TRUE(selftest::start_if_needed().empty());
    LockHolder holder;
    ASSERT_TRUE(holder.ok());
    // Under test even when not signed in: no status query is needed.
    env.set("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");
    using Mapping = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(selftest::start_if_needed(), (Mapping{{"claude", "2.1.0"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(zarv::testing::launches(), 0);
}

TEST_F(SelftestTest, StartIfNeededGivesNothingOnAnOperatingSystemError) {
    // The config folder is a file: the lock probe's folder cannot exist.
    ScopedEnv local;
    write_file(root() / "not-a-folder", "");
    local.set("ZARV_CONFIG_DIR", (root() / "not-a-folder" / "zarv").string());
    EXPECT_NO_THROW({ EXPECT_TRUE(selftest::start_if_needed().empty()); });
}

TEST_F(SelftestTest, QueueLeavesAMarkerAndAlwaysLaunches) {
    EXPECT_FALSE(selftest::queued("claude"));
    selftest::queue("claude");
    EXPECT_TRUE(selftest::queued("claude"));
    EXPECT_TRUE(fs::is_regular_file(config() / "selftest" / "queued-claude"));
    LockHolder holder;  // even while a run holds the lock
    ASSERT_TRUE(holder.ok());
    selftest::queue("claude");
    EXPECT_EQ(zarv::testing::wait_launches(2), 2);
}

TEST_F(SelftestTest, ForegroundRunTestsEveryInstalledProgramAndLeavesMarkers) {
    env.set("ZARV_CODEX_COMMAND", (zarv::testing::fakes_dir() / "codex").string());
    env.set("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");  // connected or not
    selftest::record("claude", "2.1.0");                  // verified or not
    write_file(selftest::detail::marker("codex"), "");
    selftest::detail::set_state("claude", Json{{"version", "2.1.0"}, {"status", "running"}});
    StubTester stub;
    std::optional<std::vector<selftest::Result>> results = selftest::run(nullptr, std::nullopt, stub.tester());
    ASSERT_TRUE(results);
    EXPECT_EQ(stub.tested, (std::vector<std::string>{"claude 2.1.0", "codex 0.9.0"}));
    EXPECT_EQ(results->size(), 2u);
    EXPECT_TRUE(selftest::queued("codex"));
    // The stale entry was ended first.
    EXPECT_EQ(selftest::state("claude")["status"], "inconclusive");
    // Names limit the run; a name no program has gives an empty list.
    stub.tested.clear();
    EXPECT_EQ(selftest::run(nullptr, std::vector<std::string>{"codex"}, stub.tester())->size(), 1u);
    EXPECT_EQ(stub.tested, (std::vector<std::string>{"codex 0.9.0"}));
    EXPECT_TRUE(selftest::run(nullptr, std::vector<std::string>{"nope"}, stub.tester())->empty());
    EXPECT_FALSE(selftest::running());
}

TEST_F(SelftestTest, BackgroundRunTriesEachWantedVersionOnce) {
    // Unverified and connected: tested once even though it fails.
    StubTester stub;
    std::vector<selftest::Result> results = selftest::run_background(stub.tester());
    EXPECT_EQ(stub.tested, (std::vector<std::string>{"claude 2.1.0"}));
    EXPECT_EQ(results.size(), 1u);
    // The next run tries the failed version again.
    selftest::run_background(stub.tester());
    EXPECT_EQ(stub.tested.size(), 2u);
    EXPECT_FALSE(selftest::running());
}

TEST_F(SelftestTest, BackgroundRunTakesMarkersAndPicksUpChanges) {
    selftest::record("claude", "2.1.0");
    write_file(selftest::detail::marker("claude"), "");
    StubTester stub;
    stub.pass = true;
    // While claude is tested, a new version appears: tested in the same run.
    stub.during = [&](const std::string&) { env.set("FAKE_CLAUDE_VERSION", "2.3.0"); };
    selftest::run_background(stub.tester());
    EXPECT_EQ(stub.tested, (std::vector<std::string>{"claude 2.1.0", "claude 2.3.0"}));
    // The marker is removed before the test, so it shows as running, not queued.
    EXPECT_EQ(stub.marker_seen, (std::vector<bool>{false, false}));
    // A passed version without a request is not wanted again.
    stub.tested.clear();
    stub.during = nullptr;
    EXPECT_TRUE(selftest::run_background(stub.tester()).empty());
    EXPECT_TRUE(stub.tested.empty());
}

TEST_F(SelftestTest, BackgroundRunLeavesAProgramThatIsNotSignedIn) {
    env.set("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}");
    write_file(selftest::detail::marker("claude"), "");
    StubTester stub;
    EXPECT_TRUE(selftest::run_background(stub.tester()).empty());
    EXPECT_TRUE(selftest::queued("claude"));  // waits until it is connected
}

TEST_F(SelftestTest, UnknownVersionIsAlwaysDue) {
    env.set("FAKE_CLAUDE_VERSION", "");  // prints nothing: "unknown"
    StubTester stub;
    stub.pass = true;
    selftest::run_background(stub.tester());
    selftest::run_background(stub.tester());
    EXPECT_EQ(stub.tested, (std::vector<std::string>{"claude unknown", "claude unknown"}));
}

// ---- the run of one program, up to the environment step ------------------------------------

// A program whose model list is given by the test.
class ListingAdapter : public zarv::testing::FakeAdapter {
public:
    ListingAdapter() : FakeAdapter("fake", "Fake") {}
    std::function<std::vector<std::string>()> listing;
    mutable std::vector<std::string> forgotten;
    std::vector<std::string> models(double) const override { return listing(); }
    std::int64_t forget_under(const fs::path& root, double) const override {
        forgotten.push_back(root.string());
        return 0;
    }
};

struct Ran {
    selftest::Result result;
    std::vector<std::string> echoed;
    std::string log;
};

Ran run_fake(const ListingAdapter& adapter, const std::string& version) {
    Ran ran;
    ran.result = selftest::detail::run_one(adapter, version,
                                           [&](const std::string& line) { ran.echoed.push_back(line); });
    ran.log = read_file(ran.result.log);
    return ran;
}

// The log's lines without their time prefix ("HH:MM:SS "); raw lines as they are.
std::vector<std::string> untimed(const std::string& log) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        std::string line = log.substr(pos, end - pos);
        if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line = line.substr(9);
        out.push_back(line);
        pos = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
}

TEST_F(SelftestTest, AnUnlistedPinIsInconclusiveAtTheEnvironmentStep) {
    ListingAdapter adapter;
    adapter.listing = [] { return std::vector<std::string>{"m2", "mx", "it's"}; };
    Ran ran = run_fake(adapter, "1.0 beta/2");
    const selftest::Result& r = ran.result;
    EXPECT_FALSE(r.passed);
    EXPECT_TRUE(r.inconclusive);
    EXPECT_EQ(r.status(), "inconclusive");
    EXPECT_EQ(r.step, 0);
    EXPECT_EQ(r.name, "environment");
    EXPECT_EQ(r.reason, "Fake does not list m: ['m2', 'mx', \"it's\"]");
    // Blanks and slashes of the version become "_" in the log's name.
    const std::string file = r.log.filename().string();
    EXPECT_TRUE(file.rfind("fake-1.0_beta_2-", 0) == 0) << file;
    EXPECT_EQ(r.log.parent_path(), config() / "selftest");
    const std::vector<std::string> expected = {
        "zarv self-test: Fake 1.0 beta/2, model m, effort low",
        "INCONCLUSIVE step 0 (environment): Fake does not list m: ['m2', 'mx', \"it's\"]",
        "--- last session output (raw history; may be trimmed) ---",
        "(no session)",
        "removed 0 records of the run",
    };
    EXPECT_EQ(untimed(ran.log), expected);
    // The echo gets every line but the raw output.
    std::vector<std::string> echoed = expected;
    echoed.erase(echoed.begin() + 3);
    EXPECT_EQ(ran.echoed, echoed);
    // The end entry, in its key order; nothing recorded as verified.
    Json entry = selftest::state("fake");
    std::vector<std::string> keys;
    for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "step", "name", "reason", "log", "started_at",
                                              "ended_at"}));
    EXPECT_EQ(entry["status"], "inconclusive");
    EXPECT_EQ(entry["step"], 0);
    EXPECT_EQ(entry["log"], r.log.string());
    EXPECT_EQ(selftest::verified("fake"), std::nullopt);
    // The records were forgotten under the throwaway project, and the whole
    // temporary folder is gone.
    ASSERT_EQ(adapter.forgotten.size(), 1u);
    const fs::path project = adapter.forgotten[0];
    EXPECT_EQ(project.filename(), "proj");
    EXPECT_TRUE(project.parent_path().filename().string().rfind("zarv-selftest-", 0) == 0);
    EXPECT_FALSE(fs::exists(project.parent_path()));
    EXPECT_EQ(selftest::banner_text("Fake", entry, "1.0 beta/2"),
              "Fake 1.0 beta/2: self-test inconclusive (Fake service error) \u2014 log: " + r.log.string());
}

TEST_F(SelftestTest, AFailedListingIsInconclusiveWithItsMessage) {
    ListingAdapter adapter;
    adapter.listing = []() -> std::vector<std::string> {
        throw adapters::base::AdapterError("fake models did not answer in 60 s");
    };
    Ran ran = run_fake(adapter, "1");
    EXPECT_EQ(ran.result.reason, "fake models did not answer in 60 s");
    EXPECT_TRUE(ran.result.inconclusive);
}

TEST_F(SelftestTest, AnUnexpectedErrorFailsWithItsKindAndMessage) {
    ListingAdapter adapter;
    adapter.listing = []() -> std::vector<std::string> { throw std::runtime_error("boom"); };
    Ran ran = run_fake(adapter, "1");
    const selftest::Result& r = ran.result;
    EXPECT_EQ(r.status(), "failed");
    EXPECT_EQ(r.step, std::nullopt);
    EXPECT_EQ(r.name, "error");
    EXPECT_EQ(r.reason, "runtime_error('boom')");
    EXPECT_EQ(untimed(ran.log), (std::vector<std::string>{"zarv self-test: Fake 1, model m, effort low",
                                                          "FAILED: runtime_error('boom')",
                                                          "removed 0 records of the run"}));
    Json entry = selftest::state("fake");
    EXPECT_TRUE(entry["step"].is_null());
    EXPECT_EQ(selftest::banner_text("Fake", entry, "1"), "Fake 1: step None failed (error) \u2014 log: " + r.log.string());
}

TEST_F(SelftestTest, PinMatchingAndListForm) {
    using selftest::detail::listed;
    EXPECT_TRUE(listed({"sonnet"}, "sonnet"));
    EXPECT_TRUE(listed({"x", "sonnet-20260101"}, "sonnet"));
    EXPECT_FALSE(listed({"sonnetx", "Sonnet"}, "sonnet"));
    EXPECT_FALSE(listed({}, "sonnet"));
    EXPECT_EQ(selftest::detail::list_text({}), "[]");
    EXPECT_EQ(selftest::detail::list_text({"a", "b\n"}), "['a', 'b\\n']");
}

TEST_F(SelftestTest, TimesAreIsoWithMicroseconds) {
    const std::string now = selftest::detail::iso_now();
    ASSERT_TRUE(now.size() == 25 || now.size() == 32) << now;
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
    if (now.size() == 32) {
        EXPECT_EQ(now[19], '.');
    }
    EXPECT_TRUE(text::parse_iso8601(now).has_value());
}



TEST_F(SelftestTest, AnInterruptionCleansUpAndWritesNoResult) {
    ListingAdapter adapter;
    adapter.listing = []() -> std::vector<std::string> { throw system::Interrupted(SIGINT); };
    EXPECT_THROW(selftest::detail::run_one(adapter, "1"), system::Interrupted);
    // The start entry stays "running" for the next lock holder to end.
    Json entry = selftest::state("fake");
    EXPECT_EQ(entry["status"], "running");
    EXPECT_EQ(selftest::verified("fake"), std::nullopt);
    ASSERT_EQ(adapter.forgotten.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::path(adapter.forgotten[0]).parent_path()));
    EXPECT_EQ(untimed(read_file(entry["log"].get<std::string>())),
              (std::vector<std::string>{"zarv self-test: Fake 1, model m, effort low", "removed 0 records of the run"}));
}

}  // namespace
