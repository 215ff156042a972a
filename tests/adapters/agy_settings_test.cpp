// agy's global files: where they are, the reader, the edit lock, the atomic
// writer, the tool-server entry, a session's --settings value and the
// clean-up of agy's settings file.

#include "adapters/agy_settings.hpp"

#include "json_text.hpp"
#include "support/project_fixtures.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"
#include "system/system.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zarv::adapters::agy_settings {
namespace {

namespace fs = std::filesystem;
using detail::Json;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;

using testing::message_of;

// Collects the names in folder that begin with ".settings-", which these tests treat as the atomic
// writer's leftover temporary files. The rfind(..., 0) == 0 call is a prefix test. Any iteration
// error, such as a missing folder, just ends the scan, so a folder that is not there yields an
// empty set.
std::set<std::string> temporaries(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(".settings-", 0) == 0) out.insert(name);
    }
    return out;
}

class AgySettingsTest : public IsolatedTest {
protected:
    fs::path settings() const { return settings_path(); }
    fs::path mcp() const { return mcp_config_path(); }
    // The lock is derived from the settings file's folder, not from the tool-server file's. The
    // explicit-path test below relies on this.
    fs::path lock_file() const { return settings().parent_path() / ".zarv-settings.lock"; }
    static Json entry() { return mcp_entry(); }
    // Renders a value through the same json_text::file_text the writer is expected to use, so
    // tests can compare whole files byte for byte.
    static std::string pretty(const Json& value) { return json_text::file_text(value); }
};

// ---- locations ---------------------------------------------------------------------------------

TEST_F(AgySettingsTest, Locations) {
    // HOME comes from the isolated test environment, so every default path below is built under
    // the test's own home.
    fs::path home = std::getenv("HOME");
    EXPECT_EQ(settings_path(), home / ".agy" / "settings.json");  // the test environment's override
    EXPECT_EQ(settings_path(fs::path("/x/s.json")), "/x/s.json");
    EXPECT_EQ(mcp_config_path(fs::path("/x/m.json")), "/x/m.json");
    {
        // An empty variable counts as unset, so both paths fall back to their defaults under HOME.
        EnvVar empty("ZARV_AGY_SETTINGS", "");
        EnvVar empty_mcp("ZARV_AGY_MCP_CONFIG", "");
        EXPECT_EQ(settings_path(), home / ".gemini" / "antigravity-cli" / "settings.json");
        EXPECT_EQ(mcp_config_path(), home / ".gemini" / "config" / "mcp_config.json");
    }
    // A leading "~" is not expanded; the variable's value is used exactly as given.
    EnvVar unexpanded("ZARV_AGY_SETTINGS", "~/s.json");
    EXPECT_EQ(settings_path(), "~/s.json");
}

// ---- reading -------------------------------------------------------------------------------------

TEST_F(AgySettingsTest, LoadReadsObjectsAndRefusesTheRest) {
    // A file that does not exist loads as an empty object rather than an error.
    fs::path file = root() / "f.json";
    EXPECT_EQ(detail::load(file), Json::object());
    // Empty text and text of only blanks and newlines are also read as an empty object.
    for (const std::string blank : {"", "  \n\t\n"}) {
        write_file(file, blank);
        EXPECT_EQ(detail::load(file), Json::object());
    }
    write_file(file, R"({"b": 1, "a": [true]})");
    EXPECT_EQ(detail::load(file).dump(), R"({"b":1,"a":[true]})");  // member order kept

    // Valid JSON that is not an object is refused with a single message, whether it is an array,
    // null, a string or a number.
    for (const std::string value : {"[]", "null", "\"x\"", "3"}) {
        write_file(file, value);
        EXPECT_EQ(message_of<AgySettingsError>([&] { detail::load(file); }),
                  file.string() + " does not contain a JSON object.")
            << value;
    }
    write_file(file, "{");
    std::string message = message_of<AgySettingsError>([&] { detail::load(file); });
    EXPECT_EQ(message.rfind(file.string() + " is not valid JSON: ", 0), 0u) << message;
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    // A number beyond a double is refused the same way, not let through as
    // the JSON library's own error.
    write_file(file, "{\"a\": [1e400]}");
    EXPECT_EQ(message_of<AgySettingsError>([&] { detail::load(file); }),
              file.string() + " is not valid JSON: parse error at line 1, column 12: number overflow parsing '1e400'");

    // A 0xff byte inside a string is refused as a read failure ("Could not read ..."), not as
    // invalid JSON.
    write_file(file, "{\"a\": \"\xff\"}");
    message = message_of<AgySettingsError>([&] { detail::load(file); });
    EXPECT_EQ(message.rfind("Could not read " + file.string() + ": ", 0), 0u) << message;

    // A folder where the file should be is also reported as a read failure.
    fs::create_directories(root() / "dir.json");
    message = message_of<AgySettingsError>([&] { detail::load(root() / "dir.json"); });
    EXPECT_EQ(message.rfind("Could not read " + (root() / "dir.json").string() + ": ", 0), 0u) << message;
}

// ---- writing ---------------------------------------------------------------------------------------

TEST_F(AgySettingsTest, AtomicWriteMakesThePrettyFile) {
    // Neither parent folder exists yet; the write must create both.
    fs::path file = root() / "new" / "deeper" / "s.json";
    Json data = Json::parse(R"({"z": 1, "a": {"caf\u00e9": [1.0, null]}})");
    EXPECT_TRUE(detail::atomic_write(file, data));
    EXPECT_EQ(read_file(file), "{\n  \"z\": 1,\n  \"a\": {\n    \"caf\\u00e9\": [\n      1.0,\n      null\n    ]\n  }\n}\n");
    // The result is readable and writable by the owner only.
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_TRUE(temporaries(file.parent_path()).empty());
}

TEST_F(AgySettingsTest, AFailedReplaceKeepsTheOldContent) {
    // A folder in the file's place cannot be replaced by a file.
    fs::path file = root() / "s.json";
    // The folder is not empty, so it cannot be replaced by the new file.
    fs::create_directories(file / "inside");
    std::string message = message_of<AgySettingsError>([&] { detail::atomic_write(file, Json::object()); });
    EXPECT_EQ(message.rfind("Could not write " + file.string() + ": ", 0), 0u) << message;
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    // Even after the failure, no temporary file is left in the folder.
    EXPECT_TRUE(temporaries(root()).empty());
}

TEST_F(AgySettingsTest, AWriteThatFindsTheFileChangedMovesNothing) {
    fs::path file = root() / "s.json";
    write_file(file, "{\"agy\": 2}\n");
    // The third argument is a nested optional whose inner text "{}" differs from the file's actual
    // text {"agy": 2}. The write therefore returns false and leaves the file as it was.
    EXPECT_FALSE(detail::atomic_write(file, Json::object(), std::make_optional(std::optional<std::string>("{}"))));
    EXPECT_EQ(read_file(file), "{\"agy\": 2}\n");
    EXPECT_TRUE(temporaries(root()).empty());
}

TEST_F(AgySettingsTest, ALinkedFileIsWrittenWhereItLeads) {
    fs::path real = root() / "dotfiles" / "mcp.json";
    write_file(real, "{}");
    fs::create_directories(mcp().parent_path());
    // The tool-server path is a link to a file elsewhere. After the write, the link is still a
    // link and the entry lands in its target.
    fs::create_symlink(real, mcp());
    EXPECT_TRUE(ensure_mcp_entry());
    EXPECT_TRUE(fs::is_symlink(mcp()));
    EXPECT_EQ(Json::parse(read_file(real))["mcpServers"]["zarv"], entry());

    // The settings file too.
    fs::path real_settings = root() / "dotfiles" / "settings.json";
    // Of these two allow entries, only "command(ls)" is removed by the clean-up, as the expected
    // result below shows.
    write_file(real_settings, R"J({"permissions": {"allow": ["command(ls)", "command(make)"]}})J");
    fs::create_symlink(real_settings, settings());
    // The projects folder root()/projects is passed explicitly.
    EXPECT_TRUE(clean_settings(root() / "projects"));
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_EQ(Json::parse(read_file(real_settings)).dump(), R"J({"permissions":{"allow":["command(make)"]}})J");
}

// ---- the edit lock ----------------------------------------------------------------------------------

TEST_F(AgySettingsTest, TheLockMovesWithTheSettingsFileAndStaysEmpty) {
    // Moving the settings path moves the lock with it, even though ensure_mcp_entry writes only
    // the tool-server file.
    EnvVar moved("ZARV_AGY_SETTINGS", (root() / "elsewhere" / "s.json").string());
    EXPECT_TRUE(ensure_mcp_entry());
    fs::path lock = root() / "elsewhere" / ".zarv-settings.lock";
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
    // Taking the lock creates the lock file but never the settings file itself.
    EXPECT_FALSE(fs::exists(root() / "elsewhere" / "s.json"));
}

TEST_F(AgySettingsTest, ALockThatCannotBeMadeIsRefused) {
    // root()/file is a regular file, so no folder can be made under it to hold the lock.
    write_file(root() / "file", "x");
    EnvVar moved("ZARV_AGY_SETTINGS", (root() / "file" / "s.json").string());
    std::string message = message_of<AgySettingsError>([] { ensure_mcp_entry(); });
    // The error names the settings path, and the tool-server file is never written.
    EXPECT_EQ(message.rfind("Could not lock " + (root() / "file" / "s.json").string() + ": ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(mcp()));
}

// A second process waits while the first holds the lock, and goes on when
// the first releases it or ends.
TEST_F(AgySettingsTest, AnotherProcessWaitsForTheLock) {
    // The loop runs twice. In the first pass the child releases the lock by leaving its scope. In
    // the second it is killed while holding the lock, which shows the lock also ends with the
    // process.
    for (bool crash : {false, true}) {
        // The "ready" pipe tells the parent the child holds the lock. The "go" pipe tells the
        // child to let it go.
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        pid_t child = ::fork();
        if (child == 0) {
            int code = 0;
            try {
                // The lock is held until the end of the try block, or until SIGKILL.
                detail::Locked lock(settings());
                char c = 'r';
                // Exit codes 3 and 4 mark pipe failures and 2 marks a lock that threw, so a zero
                // exit means the child held and released the lock cleanly.
                if (::write(ready[1], &c, 1) != 1) code = 3;
                if (::read(go[0], &c, 1) != 1) code = 4;
                if (crash) ::raise(SIGKILL);
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        char c = 0;
        // The parent blocks here until the child holds the lock, so the waiter below is certain to
        // contend for it.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        std::atomic<bool> got{false};
        // This thread blocks while the child holds the lock, and sets got only once it acquires
        // it.
        std::thread waiter([&] {
            detail::Locked lock(settings());
            got = true;
        });
        // After 300 ms, a lock that was wrongly granted would already have set got.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(got.load()) << "crash=" << crash;
        ASSERT_EQ(::write(go[1], &c, 1), 1);
        // The join returns only after the child has released the lock or died, and the waiter has
        // taken it.
        waiter.join();
        EXPECT_TRUE(got.load());
        int status = 0;
        ::waitpid(child, &status, 0);
        // Only the normal pass is checked, because a child killed by SIGKILL has no exit status.
        if (!crash) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    }
}

// Processes that all find the entry missing: exactly one writes it.
TEST_F(AgySettingsTest, RacingProcessesWriteTheEntryOnce) {
    // All N children block reading the start pipe, so they call ensure_mcp_entry at nearly the
    // same moment.
    constexpr int N = 4;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < N; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            char c;
            // Each child reads one byte. The parent writes N bytes at once, one per child.
            if (::read(start[0], &c, 1) != 1) ::_exit(3);
            int code = 2;
            try {
                // Exit 1 means this child wrote the entry, 0 means it found the entry already in
                // place, and 2 means it threw.
                code = ensure_mcp_entry() ? 1 : 0;
            } catch (...) {
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    std::string go(N, 'g');
    ASSERT_EQ(::write(start[1], go.data(), go.size()), N);
    int wrote = 0, unchanged = 0;
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 1) ++wrote;
        if (WEXITSTATUS(status) == 0) ++unchanged;
    }
    ::close(start[0]);
    ::close(start[1]);
    // Under the lock, only the first child finds the entry missing. Every later child rereads the
    // file and finds nothing to do.
    EXPECT_EQ(wrote, 1);
    EXPECT_EQ(unchanged, N - 1);
    // The file holds a single entry, not one per child.
    EXPECT_EQ(read_file(mcp()), pretty(Json{{"mcpServers", Json{{"zarv", entry()}}}}));
}

// ---- the global tool-server entry -------------------------------------------------------------

TEST_F(AgySettingsTest, TheEntryIsTheSystemsScript) {
    Json value = mcp_entry();
    // A /bin/sh script that execs $ZARV_MCP_SERVER when it is set and otherwise exits with status
    // 0. One global entry thus starts whichever server each session's environment names.
    EXPECT_EQ(value.dump(), Json({{"command", "/bin/sh"},
                                  {"args", {"-c", "if [ -n \"$ZARV_MCP_SERVER\" ]; then exec \"$ZARV_MCP_SERVER\"; "
                                                  "fi; exit 0"}}})
                                .dump());
}

TEST_F(AgySettingsTest, ANewFileHoldsOnlyTheEntry) {
    EXPECT_TRUE(ensure_mcp_entry());
    EXPECT_EQ(read_file(mcp()), pretty(Json{{"mcpServers", Json{{"zarv", entry()}}}}));
    // The first "command" key in the text is the one followed by ": \"/bin/sh\"", which checks the
    // pretty spacing of the written entry.
    EXPECT_EQ(read_file(mcp()).find("\"command\""), read_file(mcp()).find("\"command\": \"/bin/sh\""));
    // The second call finds the right entry, returns false and leaves the modification time
    // unchanged.
    auto before = testing::age(mcp());
    EXPECT_FALSE(ensure_mcp_entry());
    EXPECT_EQ(fs::last_write_time(mcp()), before);
}

TEST_F(AgySettingsTest, EnsureKeepsEverythingElse) {
    struct Case {
        std::string before;
        std::string after;  // compact JSON of the file afterwards
    };
    // The compact entry text, spliced into each case's expected result.
    const std::string e = entry().dump();
    // Member order is kept: a new "zarv" goes at the end of mcpServers, and a new mcpServers goes
    // at the end of the file. A null mcpServers or a null "zarv" counts as absent.
    const std::vector<Case> cases = {
        {R"({"theme": "dark", "mcpServers": {"other": {"command": "x"}}, "last": [1, 2.5]})",
         R"({"theme":"dark","mcpServers":{"other":{"command":"x"},"zarv":)" + e + R"(},"last":[1,2.5]})"},
        {R"({"a": 1, "mcpServers": null, "b": 2})", R"({"a":1,"mcpServers":{"zarv":)" + e + R"(},"b":2})"},
        {R"({"a": 1})", R"({"a":1,"mcpServers":{"zarv":)" + e + "}}"},
        {"", R"({"mcpServers":{"zarv":)" + e + "}}"},
        {" \n ", R"({"mcpServers":{"zarv":)" + e + "}}"},
        {R"({"mcpServers": {"zarv": null}})", R"({"mcpServers":{"zarv":)" + e + "}}"},
        // Older versions' entries are replaced where they stand.
        {R"({"mcpServers": {"a": {}, "zarv": {"command": "/opt/zarv/bin/zarv-mcp"}, "b": {}}})",
         R"({"mcpServers":{"a":{},"zarv":)" + e + R"(,"b":{}}})"},
        {R"({"mcpServers": {"zarv": {"command": "C:\\Program Files\\zarv\\ZARV-MCP.EXE", "args": []}}})",
         R"({"mcpServers":{"zarv":)" + e + "}}"},
        {R"({"mcpServers": {"zarv": {"command": "/bin/sh", "args": ["-c", "exec $ZARV_MCP_SERVER"]}}})",
         R"({"mcpServers":{"zarv":)" + e + "}}"},
        {R"({"mcpServers": {"zarv": {"command": "cmd.exe", "args": ["/d", "/c", "if defined ZARV_MCP_SERVER x"]}}})",
         R"({"mcpServers":{"zarv":)" + e + "}}"},
        // The right entry with an extra member is the system's, but not right.
        {R"({"mcpServers": {"zarv": )" + e.substr(0, e.size() - 1) + R"(, "env": {"A": "1"}}}})",
         R"({"mcpServers":{"zarv":)" + e + "}}"},
    };
    // Each case must write once and then find nothing more to do on a second call.
    for (const Case& c : cases) {
        write_file(mcp(), c.before);
        EXPECT_TRUE(ensure_mcp_entry()) << c.before;
        EXPECT_EQ(Json::parse(read_file(mcp())).dump(), c.after) << c.before;
        EXPECT_FALSE(ensure_mcp_entry()) << c.before;
    }
}

TEST_F(AgySettingsTest, ARightEntryInAnotherOrderIsLeftAlone) {
    // The same two members in swapped order count as the right entry.
    const std::string text = R"({"mcpServers": {"zarv": {"args": )" + entry()["args"].dump() +
                             R"(, "command": "/bin/sh"}}})";
    write_file(mcp(), text);
    EXPECT_FALSE(ensure_mcp_entry());
    EXPECT_EQ(read_file(mcp()), text);
    EXPECT_FALSE(fs::exists(lock_file()));  // no lock taken when nothing is to be done
}

TEST_F(AgySettingsTest, RefusalsLeaveTheFileByteForByte) {
    // The message used for a "zarv" entry that the code does not recognise as its own.
    const std::string path = mcp().string();
    const std::string foreign = path + " already has a server named \"zarv\" that is not zarv's; zarv leaves it alone.";
    // A "/bin/sh" command with other arguments, a non-string command, a string entry, or a close
    // but different name all count as someone else's server.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"mcpServers": [1]})", path + ": 'mcpServers' is not an object."},
        {R"({"mcpServers": "x"})", path + ": 'mcpServers' is not an object."},
        {R"({"mcpServers": {"zarv": {"command": "node", "args": ["server.js"]}}})", foreign},
        {R"({"mcpServers": {"zarv": {"command": "/bin/sh", "args": ["-c", "my-server"]}}})", foreign},
        {R"({"mcpServers": {"zarv": {"command": 7}}})", foreign},
        {R"({"mcpServers": {"zarv": "zarv-mcp"}})", foreign},
        {R"({"mcpServers": {"zarv": {"command": "zarv-mcp2"}}})", foreign},
        {"[]", path + " does not contain a JSON object."},
    };
    for (const auto& [text, expected] : cases) {
        write_file(mcp(), text);
        // Each refusal throws, and the following check shows the file is left unchanged byte for
        // byte.
        EXPECT_EQ(message_of<AgySettingsError>([] { ensure_mcp_entry(); }), expected) << text;
        EXPECT_EQ(read_file(mcp()), text);
    }
    // Invalid JSON is refused by the first check, before any lock.
    write_file(mcp(), "{\"mcpServers\": ");
    std::string message = message_of<AgySettingsError>([] { ensure_mcp_entry(); });
    EXPECT_EQ(message.rfind(path + " is not valid JSON: ", 0), 0u) << message;
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_TRUE(temporaries(mcp().parent_path()).empty());
}

TEST_F(AgySettingsTest, AnExplicitPathKeepsTheLockBesideTheSettingsFile) {
    // An explicit tool-server path is written there, while the lock stays beside the default
    // settings file.
    fs::path other = root() / "other" / "mcp.json";
    EXPECT_TRUE(ensure_mcp_entry(other));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_FALSE(fs::exists(other.parent_path() / ".zarv-settings.lock"));
    EXPECT_FALSE(fs::exists(mcp()));
}

// ---- a session's --settings value ---------------------------------------------------------------

TEST_F(AgySettingsTest, SessionSettingsGolden) {
    fs::path folder = root() / "proj";
    fs::create_directories(folder);
    // The canonical path is passed in, and it is the first trusted workspace.
    fs::path real = fs::canonical(folder);
    std::string allow =
        R"J(["mcp(zarv/*)","command(git status)","command(git log)","command(git diff)","command(git show)",)J"
        R"J("command(ls)","command(pwd)","command(cat)","command(head)","command(tail)","command(wc)",)J"
        R"J("command(grep)","command(rg)","command(tree)","command(jq)","command(git add)","command(git commit)"])J";
    // Compact JSON with "permissions" before "trustedWorkspaces", and the allow entries in exactly
    // the order listed above.
    EXPECT_EQ(session_settings(real),
              R"({"permissions":{"allow":)" + allow + R"(},"trustedWorkspaces":[)" +
                  json_text::string_literal(real.string()) + "]}");

    fs::path link = root() / "link";
    // When the folder is reached through a link, both the resolved path and the link path are
    // trusted, resolved first.
    fs::create_directory_symlink(real, link);
    Json value = Json::parse(session_settings(link));
    EXPECT_EQ(value["trustedWorkspaces"], Json::array({real.string(), link.string()}));
    // The allow list has exactly the 17 entries spelled out above.
    EXPECT_EQ(ALLOW_ENTRIES.size(), 17u);
}

TEST_F(AgySettingsTest, SessionSettingsQuoteAnyPath) {
    // A folder name with a double quote, a backslash and non-ASCII characters, to check the
    // value's quoting.
    fs::path odd = root() / "a \"quote\" back\\slash caf\xc3\xa9 \xf0\x9f\x98\x80";
    fs::create_directories(odd);
    std::string value = session_settings(fs::canonical(odd));
    for (unsigned char c : value) EXPECT_LT(c, 0x80);
    EXPECT_EQ(value.find(' ') != std::string::npos, true);  // blanks inside the path only
    // A character outside the Basic Multilingual Plane is escaped as a surrogate pair.
    EXPECT_NE(value.find("\\u00e9"), std::string::npos);
    EXPECT_NE(value.find("\\ud83d\\ude00"), std::string::npos);
    EXPECT_EQ(Json::parse(value)["trustedWorkspaces"][0].get<std::string>(), fs::canonical(odd).string());
    // Compact output, with no ", " separators anywhere.
    EXPECT_EQ(value.find(", "), std::string::npos);
}

// ---- cleaning agy's settings file -----------------------------------------------------------------

TEST(AgyFolderRulesTest, WhichTrustedFoldersAreTheSystems) {
    const fs::path projects = "/Users/u/zarv";
    // Matching is by path components: "zarv2" and "zar" do not match "zarv", "~" is not expanded,
    // and the ".zarv/worktrees" pair counts under any folder, compared case-sensitively. A
    // component starting with "zarv-selftest-" counts anywhere, even in a relative path, but not
    // when that text merely appears inside a component.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/Users/u/zarv", true},
        {"/Users/u/zarv/", true},
        {"/Users/u/zarv/p", true},
        {"/Users//u/./zarv/p/deep", true},
        {"/Users/u/zarv2/p", false},
        {"/Users/u/zar", false},
        {"~/zarv/p", false},
        {"/Users/u/zarv/../x", true},  // ".." is a component like any other
        {"/Users/u/src/app/.zarv/worktrees/TASK-007", true},
        {"/Users/u/src/app/.zarv/worktrees", true},
        {"/Users/u/src/app/.zarv", false},
        {"/Users/u/src/app/.zarv/x/worktrees", false},
        {"/Users/u/src/app/.ZARV/worktrees", false},
        {"/private/var/folders/xy/T/zarv-selftest-k2j4/proj", true},
        {"zarv-selftest-x", true},
        {"/tmp/my-zarv-selftest-x", false},
        {"", false},
        {"/Users/u/src/app", false},
    };
    for (const auto& [entry, expected] : cases) EXPECT_EQ(is_zarvs_folder(entry, projects), expected) << entry;
    // ".zarv" followed by "worktrees" must be whole components; "worktreesx" does not count.
    EXPECT_TRUE(in_worktrees("a/.zarv/worktrees/b"));
    EXPECT_FALSE(in_worktrees("a/.zarv/worktreesx"));
}

TEST_F(AgySettingsTest, ALinkedProjectsFolderMatchesBothPaths) {
    // A projects folder given as a link matches paths through the link and through its resolved
    // target, but not a sibling folder.
    fs::path real = root() / "volume" / "zarv";
    fs::create_directories(real);
    fs::path link = root() / "zarv";
    fs::create_directory_symlink(real, link);
    EXPECT_TRUE(is_zarvs_folder((link / "p").string(), link));
    EXPECT_TRUE(is_zarvs_folder((fs::canonical(real) / "p").string(), link));
    EXPECT_FALSE(is_zarvs_folder((root() / "volume" / "other").string(), link));
}

TEST_F(AgySettingsTest, CleanSettingsRemovesOnlyTheSystemsEntries) {
    const std::string projects = "/Users/u/zarv";
    // The expected result below shows what is removed: both exact "command(ls)" entries, the
    // "mcp(zarv/..." entries and the find command. Entries differing in case or by a trailing
    // blank, and non-strings, are kept. In trustedWorkspaces the projects folder and worktree
    // paths are removed, while non-strings and the "~" path stay. "deny" is not touched.
    write_file(settings(), R"J({
  "theme": "dark",
  "permissions": {"allow": ["command(ls)", "mcp(zarv/*)", "command(make)", "command(ls)", "Command(ls)",
                            "command(ls) ", 7, null, "mcp(zarv/create_task_card)",
                            "command(find . -maxdepth 3 -not -path '*/.*')"], "deny": ["x"]},
  "trustedWorkspaces": ["/Users/u/zarv/p", "/Users/u/src/app", 3, {"a": 1},
                        "/Users/u/src/app/.zarv/worktrees/TASK-007", "~/zarv/p"],
  "tail": "\u00e9"
})J");
    // Returns true because entries were removed; the file is rewritten in the pretty form.
    EXPECT_TRUE(clean_settings(projects));
    EXPECT_EQ(read_file(settings()), pretty(Json::parse(R"J({
  "theme": "dark",
  "permissions": {"allow": ["command(make)", "Command(ls)", "command(ls) ", 7, null], "deny": ["x"]},
  "trustedWorkspaces": ["/Users/u/src/app", 3, {"a": 1}, "~/zarv/p"],
  "tail": "\u00e9"
})J")));
    auto before = testing::age(settings());
    // A second clean finds nothing to remove, returns false, and leaves the modification time
    // unchanged.
    EXPECT_FALSE(clean_settings(projects));
    EXPECT_EQ(fs::last_write_time(settings()), before);
}

TEST_F(AgySettingsTest, CleanSettingsWithNothingToRemoveWritesNothing) {
    // Null "permissions", "trustedWorkspaces" or "allow" count as absent, and entries under "deny"
    // are never removed.
    const std::vector<std::string> files = {
        "",
        " \n",
        "{ \"theme\" :\"dark\",\n\"trustedWorkspaces\": [\"/Users/u/src\", 1]}",
        R"({"permissions": null, "trustedWorkspaces": null})",
        R"({"permissions": {}})",
        R"J({"permissions": {"deny": ["command(ls)"]}})J",
        R"({"permissions": {"allow": null}})",
    };
    // With nothing to remove, even odd spacing in the file is left exactly as it was.
    for (const std::string& text : files) {
        write_file(settings(), text);
        EXPECT_FALSE(clean_settings("/Users/u/zarv")) << text;
        EXPECT_EQ(read_file(settings()), text);
    }
}

TEST_F(AgySettingsTest, CleanSettingsWithoutAFileTakesNoLock) {
    // A missing settings file returns false before any lock is taken, so the folder that would
    // hold the lock is never created.
    EXPECT_FALSE(clean_settings("/Users/u/zarv"));
    EXPECT_FALSE(fs::exists(settings().parent_path()));
}

TEST_F(AgySettingsTest, CleanSettingsTypeErrorsWriteNothing) {
    const std::string path = settings().string();
    // Each wrong type is named by its JSON path. The empty expectation marks the invalid-JSON
    // case, which is checked by prefix only.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"J({"permissions": ["command(ls)"], "trustedWorkspaces": ["/Users/u/zarv/p"]})J",
         path + ": 'permissions' is not an object."},
        {R"J({"permissions": {"allow": "command(ls)"}})J", path + ": 'permissions.allow' is not an array."},
        {R"J({"permissions": {"allow": ["command(ls)"]}, "trustedWorkspaces": "/Users/u/zarv"})J",
         path + ": 'trustedWorkspaces' is not an array."},
        {"{", ""},
    };
    for (const auto& [text, expected] : cases) {
        write_file(settings(), text);
        std::string message = message_of<AgySettingsError>([] { clean_settings("/Users/u/zarv"); });
        // Error or not, the file is untouched and no temporary file is left behind.
        if (expected.empty()) {
            EXPECT_EQ(message.rfind(path + " is not valid JSON: ", 0), 0u) << message;
        } else {
            EXPECT_EQ(message, expected);
        }
        EXPECT_EQ(read_file(settings()), text);
        EXPECT_TRUE(temporaries(settings().parent_path()).empty());
    }
}

}  // namespace
}  // namespace zarv::adapters::agy_settings
