// The adapters' shared file steps: what a read gives for each kind of place,
// the temporary file that replaces a settings file, and the messages of a
// settings file that cannot be used.

#include "adapters/files.hpp"

#include "adapters/base.hpp"
#include "support/messages.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zarv::adapters::files {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;
using testing::message_of;
using testing::write_file;

// Tests build their places under root(), inherited from IsolatedTest, so nothing outside that
// folder is touched.
class FilesTest : public IsolatedTest {};

// The errno of the std::system_error that `call` throws; 0 when none.
template <class F>
int errno_of(F&& call) {
    // Only std::system_error is caught. Any other exception escapes and fails the test. A call
    // that returns normally gives 0, which matches none of the errno values expected below, so
    // that check fails too.
    try {
        call();
    } catch (const std::system_error& e) {
        // This is the raw number of the error code; comparing it with EINVAL, EISDIR and ENOTDIR
        // assumes the thrown code carries the operating system's errno.
        return e.code().value();
    }
    return 0;
}

TEST_F(FilesTest, ReadsEachKindOfPlace) {
    // The embedded NUL makes a three-byte string, so the read must go by length and not stop at
    // the NUL.
    write_file(root() / "file", std::string("a\0b", 3));
    write_file(root() / "empty", "");
    fs::create_directories(root() / "folder");
    // ASSERT rather than EXPECT, because without the FIFO the later read would test a missing path
    // instead.
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(read_bytes(root() / "file"), std::string("a\0b", 3));
    EXPECT_EQ(read_bytes(root() / "empty", true), std::string());
    // A missing place is not an error: nullopt comes back with or without the second argument,
    // while the other non-file places below throw.
    EXPECT_EQ(read_bytes(root() / "missing"), std::nullopt);
    EXPECT_EQ(read_bytes(root() / "missing", true), std::nullopt);
    // A FIFO in the file's place neither blocks nor counts as a file.
    EXPECT_EQ(errno_of([&] { read_bytes(root() / "fifo", true); }), EINVAL);
    // A folder gives EISDIR whether or not the second argument is passed.
    EXPECT_EQ(errno_of([&] { read_bytes(root() / "folder", true); }), EISDIR);
    EXPECT_EQ(errno_of([&] { read_bytes(root() / "folder"); }), EISDIR);
    // A path that runs through a regular file fails with ENOTDIR, which is thrown rather than read
    // as missing.
    EXPECT_EQ(errno_of([&] { read_bytes(root() / "file" / "below"); }), ENOTDIR);

    // read_if_regular never throws for these places: anything but a regular file, present or not,
    // gives nullopt.
    EXPECT_EQ(read_if_regular(root() / "file"), std::string("a\0b", 3));
    for (const char* name : {"fifo", "folder", "missing"}) EXPECT_EQ(read_if_regular(root() / name), std::nullopt) << name;
}

TEST_F(FilesTest, TemporaryFileIsSyncedBesideTheTargetAndKeepsItsMode) {
    const fs::path target = root() / "deep" / "settings.json";
    const fs::path temp = write_temporary(target.parent_path(), ".settings-", "{}\n");
    EXPECT_EQ(temp.parent_path(), target.parent_path());
    // rfind with position 0 can only match at the start, so this is a starts-with test on the
    // temporary's name.
    EXPECT_EQ(temp.filename().string().rfind(".settings-", 0), 0u);
    EXPECT_EQ(temp.extension(), ".tmp");
    EXPECT_EQ(testing::read_file(temp), "{}\n");

    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // With the existing target as the fourth argument, the temporary takes the target's permission
    // bits, so what replaces the 0640 file is 0640 too.
    const fs::path kept = write_temporary(target.parent_path(), ".config-", "new", target);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits of st_mode and keeps only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, SettingsObjectAndItsRefusals) {
    // The path only appears in messages; no file is read, so it need not exist.
    const fs::path shown = "/home/u/settings.json";
    using base::AdapterError;
    // No text and whitespace-only text both read as an empty object rather than as a parse error.
    EXPECT_EQ(parse_object<AdapterError>(std::nullopt, shown), nlohmann::ordered_json::object());
    EXPECT_EQ(parse_object<AdapterError>(" \n\t", shown), nlohmann::ordered_json::object());
    // ordered_json keeps keys in the order read, so b stays before a in the dump.
    EXPECT_EQ(parse_object<AdapterError>("{\"b\": 1, \"a\": 2}", shown).dump(), "{\"b\":1,\"a\":2}");

    EXPECT_EQ(message_of<AdapterError>([&] { parse_object<AdapterError>(std::string("\xff"), shown); }),
              "Could not read /home/u/settings.json: the file is not valid UTF-8 text.");
    EXPECT_EQ(message_of<AdapterError>([&] { parse_object<AdapterError>("[1]", shown); }),
              "/home/u/settings.json does not contain a JSON object.");
    const std::string broken = message_of<AdapterError>([&] { parse_object<AdapterError>("{", shown); });
    // For a syntax error only the prefix is fixed; the tail is the parser's own wording, with the
    // library's [json.exception...] tag removed.
    EXPECT_EQ(broken.rfind("/home/u/settings.json is not valid JSON: ", 0), 0u) << broken;
    EXPECT_EQ(broken.find("[json.exception"), std::string::npos) << broken;
    // The reader's other refusals read the same way.
    EXPECT_EQ(message_of<AdapterError>([&] { parse_object<AdapterError>("{\"n\": 1e400}", shown); }),
              "/home/u/settings.json is not valid JSON: parse error at line 1, column 11: number overflow parsing "
              "'1e400'");
    // All 70,000 characters are brackets starting at column 1, so the refusal comes at the 257th
    // one, column 257, the first level past 256; the rest of the input is never reached.
    EXPECT_EQ(message_of<AdapterError>([&] { parse_object<AdapterError>(std::string(70'000, '['), shown); }),
              "/home/u/settings.json is not valid JSON: parse error at line 1, column 257: nesting deeper than 256 "
              "levels");
}

}  // namespace
}  // namespace zarv::adapters::files
