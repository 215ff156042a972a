// The registry: one adapter per program, entered under its own name, and the
// lookup by name.

#include "adapters/registry.hpp"

#include "adapters/claude.hpp"

#include "support/fake_adapter.hpp"
#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

namespace zarv::adapters {
namespace {

// The registry hands out the interface's own types, so catching its
// AdapterError catches every adapter's errors.
static_assert(std::is_same_v<AdapterError, base::AdapterError>);
// SetupError and Adapter are the base types as well, so values from the registry pass to code
// written against base unchanged.
static_assert(std::is_same_v<SetupError, base::SetupError>);
static_assert(std::is_same_v<Adapter, base::Adapter>);

// order lists every program the test knows. The registry may hold only some of them, but those it
// holds must keep this relative order.
TEST(RegistryTest, EntriesAreKeyedByTheirOwnNamesInRegistryOrder) {
    // The programs known so far, in the order every list of programs uses.
    const std::vector<std::string_view> order = {"claude", "codex", "agy"};
    std::vector<std::string_view> keys = ADAPTERS.keys();
    std::size_t at = 0;
    // at only moves forward, so a key that comes earlier in order than one already seen runs it
    // past the end. For keys {codex, claude}, codex leaves at on 1, claude is not found from
    // there, at reaches 3 and the check fails.
    for (std::string_view key : keys) {
        while (at < order.size() && order[at] != key) ++at;
        EXPECT_LT(at, order.size()) << key << " is out of order or unknown";
    }
    // The order loop would accept a repeated key, since at stays on its match, so repeats are
    // caught here by comparing the set's size.
    std::set<std::string_view> distinct(keys.begin(), keys.end());
    EXPECT_EQ(distinct.size(), keys.size());
    // size(), keys() and adapters() must all count the same entries.
    EXPECT_EQ(ADAPTERS.size(), keys.size());
    EXPECT_EQ(ADAPTERS.adapters().size(), keys.size());
    for (const auto& entry : ADAPTERS) {
        // Each entry is filed under the name its adapter reports, and find and get both hand back
        // that same object. Calling get twice returns one object, not a fresh one.
        EXPECT_EQ(entry.adapter->name(), entry.name);
        EXPECT_EQ(ADAPTERS.find(entry.name), entry.adapter);
        EXPECT_EQ(&get(entry.name), entry.adapter);
        EXPECT_EQ(&get(entry.name), &get(entry.name));
    }
}

TEST(RegistryTest, AnUnknownNameIsRefused) {
    EXPECT_EQ(ADAPTERS.find("nosuch"), nullptr);
    EXPECT_FALSE(ADAPTERS.contains("nosuch"));
    // The empty name and a differently cased name are refused like any other, so lookup is by
    // exact, case-sensitive name.
    for (const char* name : {"nosuch", "", "Claude"}) {
        try {
            get(name);
            // This is reached only when get returns instead of throwing; the name shows which one
            // slipped through.
            ADD_FAILURE() << name;
        } catch (const AdapterError& e) {
            EXPECT_EQ(e.what(), "Unknown agent CLI '" + std::string(name) + "'.");
        }
    }
}

TEST(RegistryTest, ClaudeComesFirst) {
    ASSERT_FALSE(ADAPTERS.empty());
    EXPECT_EQ(ADAPTERS.keys().front(), "claude");
    // dynamic_cast checks that the entry is the real ClaudeAdapter, not merely an adapter named
    // claude.
    EXPECT_NE(dynamic_cast<const claude::ClaudeAdapter*>(&get("claude")), nullptr);
    EXPECT_EQ(get("claude").label(), "Claude Code");
}

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::FakeAdapter;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::ordered_json;

class RegistryFilesTest : public IsolatedTest {
protected:
    // This is the folder detail::config_dir() gives in these tests, as TheConfigFolder checks.
    fs::path config() const { return root() / "home" / ".config" / "zarv"; }
    // This is the file remember_choice writes and that last_choice and stored_default read.
    fs::path last() const { return config() / "last_agents.json"; }
    // This is the self-test record that is_usable consults.
    void selftest_state(const std::string& content) const { write_file(config() / "selftest" / "state.json", content); }
    // Lists the files in folder whose names start with .last_agents-, the prefix of the
    // temporaries written beside last_agents.json. An empty list means none was left behind.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(".last_agents-", 0) == 0) out.push_back(entry.path());
        return out;
    }
    // FAKE_CLAUDE_AUTH is set by a test below; clearing it here keeps it from reaching the tests
    // that follow.
    void TearDown() override {
        ::unsetenv("FAKE_CLAUDE_AUTH");
        IsolatedTest::TearDown();
    }
};

// A signed-out status is never usable. A connected one is refused only when the record holds an
// object under the adapter's name whose version equals the status version exactly and whose status
// is failed. A trailing space, an older version, a missing version, another program's entry or an
// unreadable file all leave it usable.
TEST_F(RegistryFilesTest, UsableAgainstTheSelfTestRecord) {
    FakeAdapter fake("claude");
    const base::Status connected{true, "2.1.0", true, std::nullopt};
    const base::Status signed_out{true, "2.1.0", false, "not signed in"};
    struct Case {
        std::optional<std::string> state;  // state.json; none: no file
        bool usable;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"{}", true},
        {"{\"claude\": {\"version\": \"2.1.0\", \"status\": \"running\"}}", true},
        {"{\"claude\": {\"version\": \"2.1.0\", \"status\": \"passed\"}}", true},
        {"{\"claude\": {\"version\": \"2.1.0\", \"status\": \"inconclusive\"}}", true},
        {"{\"claude\": {\"version\": \"2.1.0\", \"status\": \"failed\"}}", false},
        {"{\"claude\": {\"version\": \"2.0.9\", \"status\": \"failed\"}}", true},
        {"{\"claude\": {\"version\": \"2.1.0 \", \"status\": \"failed\"}}", true},
        {"{\"claude\": {\"status\": \"failed\"}}", true},
        {"{\"codex\": {\"version\": \"2.1.0\", \"status\": \"failed\"}}", true},
        {"{\"claude\": [\"2.1.0\", \"failed\"]}", true},
        {"[]", true},
        {"not json", true},
        {"{\"claude\": {\"version\": \"2.1.0\", \"status\": \"failed\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state ? *c.state : "no file");
        // Removing the file first keeps a case without a file from seeing the previous case's
        // record; fs::remove returns false rather than throwing when nothing is there.
        fs::remove(config() / "selftest" / "state.json");
        if (c.state) selftest_state(*c.state);
        EXPECT_EQ(is_usable(fake, connected), c.usable);
        EXPECT_FALSE(is_usable(fake, signed_out));
    }
}

// usable() asks each program for its status, so a change to the record or to the sign-in shows up
// on the next call without any reset.
TEST_F(RegistryFilesTest, UsableRunsTheStatusOfEveryProgram) {
    auto has_claude = [] {
        for (const Adapter* adapter : usable())
            if (adapter->name() == "claude") return true;
        return false;
    };
    EXPECT_TRUE(has_claude());
    // The status claude reports here carries version 2.1.0: a failed record for that version drops
    // it, while one for 2.0.0 does not.
    selftest_state("{\"claude\": {\"version\": \"2.1.0\", \"status\": \"failed\"}}");
    EXPECT_FALSE(has_claude());
    selftest_state("{\"claude\": {\"version\": \"2.0.0\", \"status\": \"failed\"}}");
    EXPECT_TRUE(has_claude());
    ::setenv("FAKE_CLAUDE_AUTH", "{\"loggedIn\": false}", 1);
    EXPECT_FALSE(has_claude());
}

// Every unreadable content gives no choice and no default, never an exception. This covers the
// empty file, non-objects, text that is not UTF-8, truncated JSON, an overflowing number, and
// nesting 100,000 deep.
TEST_F(RegistryFilesTest, UnreadableChoicesAreNoChoice) {
    const std::vector<std::string> broken = {"", "[]", "[{\"zuz\": {\"cli\": \"claude\"}}]", "\"claude\"", "null",
                                             "{\"zuz\": \"\xff\"}", "{\"zuz\": ", "not json",
                                             "{\"zuz\": {\"cli\": \"claude\", \"n\": 1e400}}",
                                             "{\"zuz\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}"};
    EXPECT_EQ(last_choice(), std::nullopt);
    EXPECT_EQ(stored_default(), std::nullopt);
    for (const std::string& content : broken) {
        write_file(last(), content);
        EXPECT_EQ(last_choice(), std::nullopt) << content;
        EXPECT_EQ(stored_default(), std::nullopt) << content;
    }
    fs::remove(last());
    // A folder in the file's place also reads as no choice, rather than raising the system error.
    fs::create_directories(last());
    EXPECT_EQ(last_choice(), std::nullopt);
    fs::remove(last());
    write_file(last(), "{}");
    // {} is a choice, an empty one, yet it names no default because it has no zuz.
    EXPECT_EQ(last_choice(), Json::object());
    EXPECT_EQ(stored_default(), std::nullopt);
}

// stored_default needs zuz to be an object whose cli is a string naming a registered adapter,
// matched exactly. The workers' cli is never used, and extra keys beside cli are allowed.
TEST_F(RegistryFilesTest, StoredDefaultIsARegisteredName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"{\"zuz\": \"claude\"}", std::nullopt},
        {"{\"zuz\": {\"cli\": \"nosuch\"}}", std::nullopt},
        {"{\"zuz\": {\"cli\": 5}}", std::nullopt},
        {"{\"zuz\": {\"cli\": [\"claude\"]}}", std::nullopt},
        {"{\"zuz\": {\"cli\": {\"claude\": 1}}}", std::nullopt},
        {"{\"zuz\": {\"cli\": true}}", std::nullopt},
        {"{\"zuz\": {\"cli\": null}}", std::nullopt},
        {"{\"zuz\": {}}", std::nullopt},
        {"{\"workers\": {\"cli\": \"claude\"}}", std::nullopt},
        {"{\"zuz\": {\"cli\": \"Claude\"}}", std::nullopt},
        {"{\"zuz\": {\"cli\": \"claude\", \"model\": \"opus\"}}", "claude"},
    };
    for (const auto& [content, want] : cases) {
        write_file(last(), content);
        EXPECT_EQ(stored_default(), want) << content;
    }
}

TEST_F(RegistryFilesTest, DefaultPrefersTheStoredProgram) {
    FakeAdapter codex("codex"), agy("agy");
    const Adapter* claude = &get("claude");
    // No file has been written yet, so the first candidate is taken.
    EXPECT_EQ(default_adapter({}), nullptr);
    EXPECT_EQ(default_adapter({&codex, &agy}), &codex);
    write_file(last(), "{\"zuz\": {\"cli\": \"claude\"}}");
    // The stored program wins even when it is not the first candidate.
    EXPECT_EQ(default_adapter({&codex, claude, &agy}), claude);
    // Stored but not a candidate: the first candidate.
    EXPECT_EQ(default_adapter({&codex, &agy}), &codex);
    EXPECT_EQ(default_adapter({}), nullptr);
}

// remember_choice creates the config folder itself, since the folder does not exist beforehand.
TEST_F(RegistryFilesTest, RememberChoiceWritesOneLine) {
    ASSERT_FALSE(fs::exists(config()));
    Json choice = Json::parse(
        "{\"zuz\": {\"cli\": \"claude\", \"model\": \"caf\u00e9\", \"effort\": \"high\"}, "
        "\"workers\": {\"cli\": \"claude\", \"model\": null, \"effort\": \"low\"}, "
        "\"extra\": [1, 2.5, \"\U0001F600\", {}], \"a\": true}");
    remember_choice(choice);
    // The file is one line with ', ' and ': ' separators, keys in their given order and null kept.
    // Non-ASCII is written as backslash-u escapes, and a character beyond the Basic Multilingual
    // Plane becomes a surrogate pair.
    EXPECT_EQ(read_file(last()),
              "{\"zuz\": {\"cli\": \"claude\", \"model\": \"caf\\u00e9\", \"effort\": \"high\"}, "
              "\"workers\": {\"cli\": \"claude\", \"model\": null, \"effort\": \"low\"}, "
              "\"extra\": [1, 2.5, \"\\ud83d\\ude00\", {}], \"a\": true}");
    EXPECT_EQ(last_choice(), choice);
    // The escapes read back as the original characters.
    EXPECT_EQ((*last_choice())["zuz"]["model"], "caf\u00e9");
    EXPECT_EQ(stored_default(), "claude");
    // Masking with perms::all compares only the permission bits: owner read and write, and nothing
    // for group or others.
    EXPECT_EQ(fs::status(last()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(leftovers(config()).empty());

    // Replaced whole.
    remember_choice(Json::object());
    // The old content is replaced, not merged: none of the earlier keys remain.
    EXPECT_EQ(read_file(last()), "{}");
}

TEST_F(RegistryFilesTest, AFailedReplaceLeavesNoTemporary) {
    // A non-empty folder at the file's path makes the final replace fail. The folder is left as it
    // was and the temporary is removed.
    fs::create_directories(last() / "inside");
    EXPECT_THROW(remember_choice(Json::object({{"zuz", Json::object()}})), std::system_error);
    EXPECT_TRUE(fs::is_directory(last() / "inside"));
    EXPECT_TRUE(leftovers(config()).empty());
    // A config folder that cannot be made is the operating system's error.
    fs::remove_all(config());
    // A plain file sits where the config folder should be, so making the folder fails and the
    // std::system_error is let through.
    write_file(config(), "");
    EXPECT_THROW(remember_choice(Json::object()), std::system_error);
}

TEST_F(RegistryFilesTest, TheConfigFolder) {
    EXPECT_EQ(detail::config_dir(), config());
    {
        // An empty ZARV_CONFIG_DIR counts as unset, and the usual folder is used.
        EnvVar empty("ZARV_CONFIG_DIR", "");
        EXPECT_EQ(detail::config_dir(), root() / "home" / ".config" / "zarv");
    }
    // A non-empty value moves both the folder and last_path; remember_choice creates cfg on the
    // way.
    EnvVar moved("ZARV_CONFIG_DIR", (root() / "cfg").string());
    remember_choice(Json::object({{"x", 1}}));
    EXPECT_EQ(read_file(root() / "cfg" / "last_agents.json"), "{\"x\": 1}");
    EXPECT_EQ(detail::last_path(), root() / "cfg" / "last_agents.json");
}

}  // namespace
}  // namespace zarv::adapters
