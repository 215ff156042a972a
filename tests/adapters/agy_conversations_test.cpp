// agy's conversations: the workspace in a metadata blob, the databases found
// under a folder, the newest one's id and the deletion of a run's
// conversations.  The databases are made here with hand-built blobs.

#include "adapters/agy.hpp"

#include "adapters/agy_settings.hpp"
#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

namespace zarv::adapters::agy {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::write_file;

// Builds a byte string from small integers, so a test can spell out exact bytes, including ones
// above 0x7F, without escape sequences.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// The blob agy writes: field 1 holding field 1 holding the URI.
std::string blob_of(const std::string& uri) {
    // Writes one length-prefixed field 1: the tag byte 0x0A, then the content's length in base-128
    // groups with the lowest seven bits first and the high bit set while more groups follow. For
    // 300 bytes, 300 & 0x7F is 0x2C, sent as 0xAC, then 300 >> 7 is 2, sent as 0x02.
    auto field = [](const std::string& content) {
        std::string out = bytes({0x0A});
        std::size_t n = content.size();
        do {
            unsigned char b = n & 0x7F;
            n >>= 7;
            out += static_cast<char>(n ? b | 0x80 : b);
        } while (n);
        return out + content;
    };
    // The inner field holds the URI and is followed by a two-byte field 2. The outer field wraps
    // both, so a reader must take the first inner field and ignore the sibling that comes after
    // it.
    return field(field(uri) + bytes({0x12, 0x02}) + "xx");
}

TEST(AgyWorkspaceTest, TheWireFormat) {
    // Each pair is a blob and the workspace it should give, or nullopt when it names none. The
    // cases cover: percent-decoding, including an unfinished escape kept as is and an invalid
    // sequence turned into U+FFFD; the host, query and fragment being dropped; the scheme being
    // case-sensitive; lengths that need two varint bytes; and lengths that claim more bytes than
    // there are.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {bytes({0x0A, 0x12, 0x0A, 0x10}) + "file:///Users/u/", "/Users/u/"},
        {blob_of("file:///Users/u/my%20app"), "/Users/u/my app"},
        {blob_of("file:///Users/u/caf%C3%A9%2"), "/Users/u/caf\xc3\xa9%2"},
        {blob_of("file:///Users/u/bad%FF"), "/Users/u/bad\xef\xbf\xbd"},
        {blob_of("file://host/Users/u/p"), "/Users/u/p"},
        {blob_of("file:///Users/u/p?query#frag"), "/Users/u/p"},
        {blob_of("FILE:///Users/u/p"), std::nullopt},
        {blob_of("/Users/u/p"), std::nullopt},
        {blob_of(std::string(300, 'a')), std::nullopt},                                      // a two-byte length
        {blob_of("file:///" + std::string(300, 'a')), "/" + std::string(300, 'a')},
        {bytes({0x12, 0x02}) + blob_of("file:///x"), std::nullopt},                          // field 2 first
        {bytes({0x08, 0x01}) + blob_of("file:///x"), std::nullopt},                          // a varint first
        {bytes({0x0A, 0x7F, 0x0A, 0x05}) + "file:", std::nullopt},                           // runs past the end
        {bytes({0x0A, 0x7F, 0x0A, 0x7F}) + "file:///short", "/short"},
        {bytes({0x0A, 0x00}), std::nullopt},
        {bytes({0x0A}), std::nullopt},
        {"", std::nullopt},
        // A varint far longer than ten bytes saturates and takes what remains.
        {bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x0A, 0x0A}) +
             "file:///v",
         "/v"},
        {bytes({0x0A, 0x0C, 0x0A, 0x0A}) + "file:///ok", "/ok"},
    };
    // The blob is streamed after a failure so that the failing case can be found.
    for (const auto& [blob, expected] : cases) EXPECT_EQ(detail::workspace(blob), expected) << blob;
    EXPECT_EQ(detail::workspace(bytes({0x0A, 0x8C, 0x80, 0x80, 0x00, 0x0A, 0x0A}) + "file:///ok"), "/ok");
}

TEST(AgyWorkspaceTest, TheDatabaseUriEscapesThePath) {
    // The space, '?', '#' and '%' in the path become %20, %3F, %23 and %25, so none of them can
    // end the path or start SQLite's query part. The parameters follow after one literal '?'.
    EXPECT_EQ(detail::sqlite_uri("/a b/c?d#e%f/x.db", "mode=ro"), "file:/a%20b/c%3Fd%23e%25f/x.db?mode=ro");
    // A path made only of letters, digits, '.', '-', '_' and '/' passes through unchanged.
    EXPECT_EQ(detail::sqlite_uri("/h/.agy/conversations/abc-1_2.db", "immutable=1"),
              "file:/h/.agy/conversations/abc-1_2.db?immutable=1");
}

// ---- conversations on disk --------------------------------------------------------------------

class AgyConversationsTest : public IsolatedTest {
protected:
    // The databases sit directly in this folder, and each conversation's extra files sit in a
    // folder of the same id under brain().
    fs::path folder() const { return detail::agy_dir() / "conversations"; }
    fs::path brain() const { return detail::agy_dir() / "brain"; }

    // A conversation database `id` whose metadata names `workspace`,
    // modified `age` seconds ago.
    fs::path make(const std::string& id, const std::string& workspace, double age = 0,
                  const std::optional<std::string>& blob = std::nullopt) {
        // Every call opens a fresh database, so an id used twice would get a second row in the
        // existing table.
        fs::create_directories(folder());
        fs::path db = folder() / (id + ".db");
        sqlite3* handle = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        exec(handle, "CREATE TABLE trajectory_metadata_blob (data BLOB)");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(handle, "INSERT INTO trajectory_metadata_blob VALUES (?)", -1, &insert, nullptr);
        std::string data = blob.value_or(blob_of("file://" + workspace));
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because data goes out of scope before the
        // handle is closed.
        sqlite3_bind_blob(insert, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(handle);
        // The time is set only after the handle is closed, so that no later write moves it back to
        // the present.
        set_age(db, age);
        return db;
    }
    static void exec(sqlite3* handle, const std::string& sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    }
    static void set_age(const fs::path& file, double age) {
        // The age is taken from the filesystem clock's own now(), because that clock need not
        // share an epoch with system_clock.
        auto when = fs::file_time_type::clock::now() -
                    std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(age));
        fs::last_write_time(file, when);
    }
    // Gives seconds since the epoch as a double, in the form the `since` argument of
    // conversation_of and forget_under takes.
    static double now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    AgyAdapter adapter;
};

TEST_F(AgyConversationsTest, TheNewestMatchUnderTheFolderDecides) {
    // proj2 shares the prefix "proj", so a match by string prefix alone would wrongly take
    // "elsewhere".
    fs::path project = root() / "proj";
    fs::create_directories(project / "sub");
    // "older" was changed 20 s ago and "newer" 10 s ago. "stale" was changed an hour ago, well
    // before the cut-off at now - 60, so only the first two count.
    make("older", project.string(), 20);
    make("newer", (project / "sub").string(), 10);
    make("elsewhere", (root() / "proj2").string(), 0);
    make("stale", project.string(), 3600);
    EXPECT_EQ(adapter.conversation_of(project, now() - 60), "newer");
    // The matching databases are listed newest first, and a workspace in a subfolder counts for
    // its parent.
    EXPECT_EQ(detail::conversations_under(project, now() - 60),
              (std::vector<fs::path>{folder() / "newer.db", folder() / "older.db"}));
    // From the subfolder, only "newer" lies under it.
    EXPECT_EQ(adapter.conversation_of(project / "sub", now() - 60), "newer");
    EXPECT_EQ(adapter.conversation_of(root() / "nothing", now() - 60), std::nullopt);
    // A database changed before `since` is not a match.
    EXPECT_EQ(adapter.conversation_of(project, now() - 15), "newer");
    // A cut-off in the future leaves no database new enough.
    EXPECT_EQ(adapter.conversation_of(project, now() + 60), std::nullopt);
}

TEST_F(AgyConversationsTest, ALinkedRootMatchesTheResolvedWorkspace) {
    fs::path real = root() / "real";
    fs::create_directories(real);
    fs::path link = root() / "link";
    fs::create_directory_symlink(real, link);
    // The stored workspace is the canonical path, so the link given to conversation_of must be
    // resolved before it is compared.
    make("c1", fs::canonical(real).string());
    EXPECT_EQ(adapter.conversation_of(link, now() - 60), "c1");
}

TEST_F(AgyConversationsTest, UnreadableDatabasesAreSkipped) {
    fs::path project = root() / "proj";
    make("good", project.string(), 5);
    // None of these should match: a file that is not SQLite, a database without the table, an
    // empty blob, a blob that starts with field 2, a folder named like a database, and a file
    // without the .db ending. Reading them must not stop the search.
    write_file(folder() / "junk.db", "this is not a database");
    {
        sqlite3* handle = nullptr;
        sqlite3_open((folder() / "notable.db").c_str(), &handle);
        exec(handle, "CREATE TABLE other (x)");
        sqlite3_close(handle);
    }
    make("empty", project.string(), 0, std::string());
    make("field2", project.string(), 0, bytes({0x12, 0x00}));
    fs::create_directories(folder() / "dir.db");
    write_file(folder() / "notes.txt", "x");
    EXPECT_EQ(adapter.conversation_of(project, now() - 60), "good");
    {
        // Null and numbers name no workspace.
        sqlite3* handle = nullptr;
        sqlite3_open((folder() / "numbers.db").c_str(), &handle);
        // The column has no declared type, so 42 is stored as an integer rather than a blob.
        exec(handle, "CREATE TABLE trajectory_metadata_blob (data); INSERT INTO trajectory_metadata_blob VALUES (42)");
        sqlite3_close(handle);
    }
    EXPECT_EQ(adapter.conversation_of(project, now() - 60), "good");
    // Text is taken as its bytes.
    make("texty", project.string(), 0);
    // "texty" is newer than "good" (0 s against 5 s), so it takes over once it matches.
    EXPECT_EQ(adapter.conversation_of(project, now() - 60), "texty");
}

TEST_F(AgyConversationsTest, AWriteAheadLogIsReadToo) {
    fs::path project = root() / "proj";
    fs::create_directories(folder());
    fs::path db = folder() / "live.db";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
    // With automatic checkpoints off, the row stays in the -wal file and never reaches the main
    // database while the writer is open.
    exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    exec(writer, "CREATE TABLE trajectory_metadata_blob (data BLOB)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(writer, "INSERT INTO trajectory_metadata_blob VALUES (?)", -1, &insert, nullptr);
    std::string data = blob_of("file://" + project.string());
    sqlite3_bind_blob(insert, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    // The log must exist, or the test would not be reading through it.
    ASSERT_TRUE(fs::exists(folder() / "live.db-wal"));
    // The row is only in the log while agy keeps the database open.
    EXPECT_EQ(adapter.conversation_of(project, now() - 60), "live");
    // The writer closes only after the check, since closing the last connection normally
    // checkpoints the log into the database.
    sqlite3_close(writer);
}

TEST_F(AgyConversationsTest, APathWithQuestionMarksAndPercentSigns) {
    // The settings path holds '?', '%20' and '#', so the databases that folder() names are made
    // under a folder with those characters in its name.
    EnvVar moved("ZARV_AGY_SETTINGS", (root() / "a?b%20c#d" / "settings.json").string());
    fs::path project = root() / "proj";
    make("odd", project.string());
    // A decoy at the path that an unescaped URI would open.
    fs::create_directories(root() / "a");
    EXPECT_EQ(adapter.conversation_of(project, now() - 60), "odd");
}

TEST_F(AgyConversationsTest, ForgetUnderDeletesOnlyTheRunsConversations) {
    fs::path project = root() / "zarv-selftest-x" / "proj";
    // Besides "a.db", this conversation's -journal and -shm files and its brain folder, all
    // nested, must go.
    make("a", project.string());
    write_file(folder() / "a.db-journal", "j");
    write_file(folder() / "a.db-shm", "s");
    fs::create_directories(brain() / "a" / "deep");
    write_file(brain() / "a" / "deep" / "f", "x");
    // Other conversations whose names begin the same way.
    make("a.db-x", (root() / "other").string());
    write_file(folder() / "a.db-x.db-journal", "j");
    make("ab", (root() / "other").string());
    make("keep", (root() / "other").string());
    fs::create_directories(brain() / "keep");
    // Ids that are empty, "." and ".." never count, whatever they hold.
    make("", project.string());
    make(".", project.string());
    make("..", project.string());
    // One without a brain folder.
    make("b", (project / "sub").string());

    // Two conversations match, "a" and "b", and "b" has no brain folder to remove.
    EXPECT_EQ(adapter.forget_under(project, now() - 60), 2);
    std::set<std::string> left = testing::names_in(folder());
    // Every file named with an id that did not count, or that belongs elsewhere, is left in place.
    EXPECT_EQ(left, (std::set<std::string>{".db", "..db", "...db", "a.db-x.db", "a.db-x.db-journal", "ab.db",
                                           "keep.db"}));
    EXPECT_FALSE(fs::exists(brain() / "a"));
    EXPECT_TRUE(fs::exists(brain() / "keep"));
    // A second run finds nothing, so the count is 0 and nothing fails.
    EXPECT_EQ(adapter.forget_under(project, now() - 60), 0);
    EXPECT_EQ(adapter.forget_under(root() / "nothing", now() - 60), 0);
}

}  // namespace
}  // namespace zarv::adapters::agy
