// Codex's rollout files: found three folder levels below `sessions` beside
// the settings file, read by their first line only, newest first.

#include "adapters/codex.hpp"

#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

namespace zarv::adapters::codex {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::write_file;

// Every rollout's modification time is set as an offset in seconds from this value, and every
// query below passes it as the lower time bound, so the offsets alone decide which file is newest
// and which falls before the bound.
constexpr double SINCE = 1'700'000'000.5;

// The rollouts written under root()/home/.codex/sessions are found with no settings override, so
// the adapter's default sessions folder resolves to this path inside each test's isolated root.
class CodexSessionsTest : public IsolatedTest {
protected:
    // The worktree is created on disk because some tests link to it, while the sessions folder is
    // left for rollout() to fill through write_file.
    void SetUp() override {
        IsolatedTest::SetUp();
        worktree = root() / "proj" / ".zarv" / "worktrees" / "TASK-001";
        fs::create_directories(worktree);
        sessions = root() / "home" / ".codex" / "sessions";
    }

    // A rollout file at `relative` below the sessions folder, holding
    // `content`, last modified `offset` seconds after SINCE.
    fs::path rollout(const std::string& relative, const std::string& content, double offset) {
        // No folders are created here, so write_file must make the day folders along the relative
        // path.
        fs::path file = sessions / relative;
        write_file(file, content);
        // SINCE + offset is taken as a double count of seconds, turned into nanoseconds on the
        // system clock and then moved to the file clock. For example, offset -1 lands one second
        // before the bound and offset 0 lands exactly on it.
        auto at = std::chrono::sys_time<std::chrono::nanoseconds>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(SINCE + offset)));
        fs::last_write_time(file, std::chrono::file_clock::from_sys(at));
        return file;
    }

    // Two JSON lines: a session_meta record whose payload carries the id and cwd the adapter
    // reads, then a second record that must never matter because only the first line is read. cwd
    // and id are pasted in unescaped, so callers pass text without quotes or backslashes.
    static std::string meta(const std::string& cwd, const std::string& id) {
        return R"({"timestamp":"2025-01-02T03:04:05Z","type":"session_meta","payload":{"id":")" + id +
               R"(","cwd":")" + cwd + R"(","originator":"codex_cli_rs"}})" + "\n" +
               R"({"type":"response_item","payload":{}})" + "\n";
    }

    CodexAdapter adapter;
    // Below this folder a session counts as the worktree's; SetUp builds it under root()/proj,
    // which some tests query as a whole.
    fs::path worktree;
    fs::path sessions;
};

// Of two files whose cwd is the worktree, the later-modified one (offset 20 against 10) gives the
// answer; a folder with no matching file gives nullopt.
TEST_F(CodexSessionsTest, TheNewestMatchingFileDecides) {
    rollout("2025/01/02/rollout-a.jsonl", meta(worktree.string(), "older"), 10);
    rollout("2025/01/02/rollout-b.jsonl", meta(worktree.string(), "newer"), 20);
    rollout("2025/01/03/rollout-c.jsonl", meta((root() / "other").string(), "elsewhere"), 30);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "newer");
    EXPECT_EQ(adapter.conversation_of(root() / "other", SINCE), "elsewhere");
    EXPECT_EQ(adapter.conversation_of(root() / "none", SINCE), std::nullopt);

    // sessions_under lists (path, id) pairs for every file whose cwd is at or below the folder,
    // newest first. For root()/proj that is b at offset 20, then a at 10, while c lies under
    // root()/other and is left out.
    auto found = detail::sessions_under(root() / "proj", SINCE);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, sessions / "2025/01/02/rollout-b.jsonl");
    EXPECT_EQ(found[1].second, "older");
}

// A cwd below the worktree matches, but worktree + "-sibling" shares its text prefix and not its
// path parts. Because the sibling file is newer, comparing by string prefix would have returned
// "sibling".
TEST_F(CodexSessionsTest, FoldersAreComparedByTheirParts) {
    rollout("2025/01/02/rollout-a.jsonl", meta((worktree / "sub" / "dir").string(), "below"), 10);
    rollout("2025/01/02/rollout-b.jsonl", meta(worktree.string() + "-sibling", "sibling"), 20);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "below");
    // Codex may record the resolved folder of a root given through a link.
    fs::path link = root() / "link";
    fs::create_directory_symlink(worktree, link);
    // The link must be resolved to the worktree before comparing, since the file records the real
    // path.
    EXPECT_EQ(adapter.conversation_of(link, SINCE), "below");
}

// Files b to k are all newer than a, and each is malformed in its own way; the answer staying
// "good" shows that every one is passed over without ending the search.
TEST_F(CodexSessionsTest, MalformedFilesAreSkipped) {
    rollout("2025/01/02/rollout-a.jsonl", meta(worktree.string(), "good"), 10);
    rollout("2025/01/02/rollout-b.jsonl", "not json\n" + meta(worktree.string(), "late"), 11);
    rollout("2025/01/02/rollout-c.jsonl", "", 12);
    rollout("2025/01/02/rollout-d.jsonl", R"({"payload":{"id":"half","cwd":")", 13);  // still being written
    rollout("2025/01/02/rollout-e.jsonl", R"(["payload"])" "\n", 14);
    rollout("2025/01/02/rollout-f.jsonl", R"({"payload":"x"})" "\n", 15);
    // The id holds the byte \xff, which is not valid UTF-8, so this file's first line must be
    // refused even though its cwd matches.
    rollout("2025/01/02/rollout-g.jsonl", "{\"payload\":{\"id\":\"bad\xff\",\"cwd\":\"" + worktree.string() + "\"}}\n",
            16);
    rollout("2025/01/02/rollout-h.jsonl", R"({"payload":{"id":"n","cwd":7}})" "\n", 17);
    rollout("2025/01/02/rollout-i.jsonl", R"({"payload":{"id":"n","cwd":""}})" "\n", 18);
    rollout("2025/01/02/rollout-j.jsonl", R"({"other":{"id":"n","cwd":"/"}})" "\n", 19);
    // A folder carrying a rollout file's name must be passed over rather than opened.
    fs::create_directories(sessions / "2025/01/02/rollout-k.jsonl");
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "good");
}

// A first line ended by a lone CR, or by CRLF, is read up to the CR, and the garbage after it is
// never parsed.
TEST_F(CodexSessionsTest, OnlyTheFirstLineIsReadWhateverItsEnd) {
    // The first line of meta, without its newline.
    std::string line = meta(worktree.string(), "cr").substr(0, meta(worktree.string(), "cr").find('\n'));
    rollout("2025/01/02/rollout-a.jsonl", line + "\r" + "garbage", 10);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "cr");
    rollout("2025/01/02/rollout-b.jsonl", line + "\r\n" + "garbage", 11);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "cr");
    // A first line longer than one read.
    std::string long_line = R"({"payload":{"id":"long","cwd":")" + worktree.string() + R"(","base":")" +
                             std::string(20000, 'x') + "\"}}";
    // File c is newest (offset 12), has no line end at all, and runs past 20000 bytes, so the
    // reader must keep reading until the end of the file.
    rollout("2025/01/02/rollout-c.jsonl", long_line, 12);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "long");
}

// The newest matching file decides even when its first line gives no id, and the older file with
// an id is not fallen back to.
TEST_F(CodexSessionsTest, TheNewestWithoutAnIdGivesNone) {
    rollout("2025/01/02/rollout-a.jsonl", meta(worktree.string(), "older"), 10);
    fs::path no_id = rollout("2025/01/02/rollout-b.jsonl", R"({"payload":{"cwd":")" + worktree.string() + "\"}}\n", 20);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), std::nullopt);
    fs::remove(no_id);
    // An empty id counts as no id as well.
    rollout("2025/01/02/rollout-c.jsonl", meta(worktree.string(), ""), 20);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), std::nullopt);
    // Deletion ignores ids: a and c both match the worktree and are at or after SINCE, so the
    // count is 2 (the no_id file was already removed by hand).
    EXPECT_EQ(adapter.forget_under(worktree, SINCE), 2);
    EXPECT_FALSE(fs::exists(sessions / "2025/01/02/rollout-c.jsonl"));
}

// The bound is inclusive: a file modified exactly at SINCE counts and one a second earlier does
// not, both for listing and for deletion.
TEST_F(CodexSessionsTest, TheSinceBoundary) {
    rollout("2025/01/02/rollout-at.jsonl", meta(worktree.string(), "at"), 0);
    rollout("2025/01/02/rollout-before.jsonl", meta(worktree.string(), "before"), -1);
    auto found = detail::sessions_under(worktree, SINCE);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, "at");
    EXPECT_EQ(adapter.forget_under(worktree, SINCE), 1);
    EXPECT_TRUE(fs::exists(sessions / "2025/01/02/rollout-before.jsonl"));
    EXPECT_FALSE(fs::exists(sessions / "2025/01/02/rollout-at.jsonl"));
}

// Only files named rollout-*.jsonl exactly three folder levels below sessions count. Each wrong
// file is newer (offset 30) than the right one (offset 10), so a hit on any of them would return
// "wrong".
TEST_F(CodexSessionsTest, ExactlyThreeFolderLevels) {
    const std::string m = meta(worktree.string(), "wrong");
    rollout("rollout-0.jsonl", m, 30);
    rollout("2025/01/rollout-2.jsonl", m, 30);
    rollout("2025/01/02/03/rollout-4.jsonl", m, 30);
    rollout("2025/01/02/rollout-x.json", m, 30);
    rollout("2025/01/02/x-rollout-y.jsonl", m, 30);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), std::nullopt);
    // The folder names need not be digits, and nothing is needed after "rollout-".
    rollout("a/b/c/rollout-.jsonl", meta(worktree.string(), "right"), 10);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "right");
    // Day folders reached through a link count.
    fs::create_directories(root() / "kept" / "05");
    // sessions/2025/02 links to kept, so kept/05/rollout-l.jsonl sits three levels down through
    // the link.
    fs::create_directory_symlink(root() / "kept", sessions / "2025" / "02");
    // Written with write_file rather than rollout(), so its time is that of the write itself.
    write_file(root() / "kept" / "05" / "rollout-l.jsonl", meta(worktree.string(), "linked"));
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "linked");
}

TEST_F(CodexSessionsTest, TheSessionsFolderMovesWithTheSettingsFile) {
    rollout("2025/01/02/rollout-a.jsonl", meta(worktree.string(), "home"), 10);
    // The sessions folder becomes the sibling "sessions" of the settings file's folder. Files
    // under the home folder are then neither found nor deleted.
    EnvVar moved("ZARV_CODEX_CONFIG", (root() / "elsewhere" / "config.toml").string());
    EXPECT_EQ(detail::sessions_dir(), root() / "elsewhere" / "sessions");
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), std::nullopt);
    EXPECT_EQ(adapter.forget_under(worktree, SINCE), 0);
    // The fixture's folder is pointed at the new place so that rollout() writes there.
    sessions = root() / "elsewhere" / "sessions";
    rollout("2025/01/02/rollout-b.jsonl", meta(worktree.string(), "moved"), 10);
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), "moved");
}

// Only files whose cwd is at or below root()/proj and whose time is at or after SINCE are removed:
// c is elsewhere and d is five seconds early. Day folders stay behind, and a second call removes
// nothing.
TEST_F(CodexSessionsTest, ForgetUnderDeletesOnlyTheSessionsFiles) {
    rollout("2025/01/02/rollout-a.jsonl", meta(worktree.string(), "a"), 10);
    rollout("2025/01/03/rollout-b.jsonl", meta((worktree / "x").string(), "b"), 20);
    rollout("2025/01/03/rollout-c.jsonl", meta((root() / "other").string(), "c"), 20);
    rollout("2025/01/03/rollout-d.jsonl", meta(worktree.string(), "d"), -5);
    EXPECT_EQ(adapter.forget_under(root() / "proj", SINCE), 2);
    EXPECT_FALSE(fs::exists(sessions / "2025/01/02/rollout-a.jsonl"));
    EXPECT_FALSE(fs::exists(sessions / "2025/01/03/rollout-b.jsonl"));
    EXPECT_TRUE(fs::exists(sessions / "2025/01/03/rollout-c.jsonl"));
    EXPECT_TRUE(fs::exists(sessions / "2025/01/03/rollout-d.jsonl"));
    EXPECT_TRUE(fs::is_directory(sessions / "2025/01/02"));
    EXPECT_EQ(adapter.forget_under(root() / "proj", SINCE), 0);
}

TEST_F(CodexSessionsTest, AFileThatCannotBeDeletedEndsForgetUnder) {
    // Permission bits do not stop a root user, so the failure this test needs cannot happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root may delete anything";
    fs::path file = rollout("2025/01/02/rollout-a.jsonl", meta(worktree.string(), "a"), 10);
    // Without write permission on the day folder the file cannot be unlinked, and forget_under
    // throws instead of skipping the file.
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(adapter.forget_under(worktree, SINCE), std::system_error);
    // Write permission is given back before the check, which also lets the folder be cleaned up
    // afterwards.
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(CodexSessionsTest, ConversationOfNeverThrows) {
    // A plain file where the sessions folder should be: conversation_of gives nullopt and
    // forget_under returns 0, with no throw from either.
    write_file(sessions, "a file in the folder's place");
    EXPECT_EQ(adapter.conversation_of(worktree, SINCE), std::nullopt);
    EXPECT_EQ(adapter.forget_under(worktree, SINCE), 0);
}

}  // namespace
}  // namespace zarv::adapters::codex
