// Claude Code's files: trust entries in the state file (edited in place of
// nothing else, written only on a change, never half-written) and the
// removal of a scratch project's transcript folders.

#include "adapters/claude.hpp"

#include "json_text.hpp"

#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

namespace zarv::adapters::claude {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::IsolatedTest;
using testing::read_file;
using testing::write_file;
using Json = nlohmann::ordered_json;

// A single const adapter serves every test; the calls made on it are const.
const ClaudeAdapter adapter;

// Seconds since the epoch as a file time.
fs::file_time_type at(double seconds) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch));
}

// The names in `folder` that a state edit's temporary file would have.
std::vector<std::string> temporaries(const fs::path& folder) {
    // The error code makes a missing folder give an empty list instead of throwing; rfind at
    // position 0 is a prefix test.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().rfind(".claude-", 0) == 0) out.push_back(entry.path().filename());
    return out;
}

class ClaudeStateTest : public IsolatedTest {
protected:
    // With no override this matches state_path(), as StateAndTranscriptPaths checks.
    fs::path state() const { return root() / "home" / ".claude.json"; }
    // A real project folder; its key is its resolved path.
    fs::path project(const std::string& name = "proj") const {
        fs::path p = root() / name;
        fs::create_directories(p);
        return p;
    }
    // A call that does not throw returns a text no expected message equals, so the comparison
    // fails readably; an exception of any other type escapes and fails the test on its own.
    std::string message_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const base::AdapterError& e) {
            return e.what();
        }
        return "(no AdapterError)";
    }
};

// The override points to a folder that does not exist yet, so trust must create the parent folders
// as well as the file, written with two-space indentation, a final newline and owner-only
// permissions.
TEST_F(ClaudeStateTest, TrustCreatesTheFileAndASecondTrustWritesNothing) {
    fs::path p = project();
    EnvVar folder("ZARV_CLAUDE_STATE", (root() / "new" / "dir" / "state.json").string());
    EXPECT_TRUE(adapter.trust(p));
    fs::path file = root() / "new" / "dir" / "state.json";
    EXPECT_EQ(read_file(file), "{\n  \"projects\": {\n    \"" + p.string() +
                                   "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Setting an old time lets any rewrite show, even one that writes the same bytes.
    fs::last_write_time(file, at(1'000'000'000));
    EXPECT_FALSE(adapter.trust(p));
    // before_spawn for a worktree under an already trusted root also leaves the file untouched.
    adapter.before_spawn(p, p / ".zarv" / "worktrees" / "TASK-001");
    EXPECT_EQ(fs::last_write_time(file), at(1'000'000'000));
    EXPECT_TRUE(temporaries(file.parent_path()).empty());
}

TEST_F(ClaudeStateTest, TrustKeysALinkedRootByItsTarget) {
    fs::path p = project("real");
    fs::create_directory_symlink(p, root() / "link");
    // The entry is keyed by the link's resolved target, so trusting the real path afterwards finds
    // it and returns false.
    EXPECT_TRUE(adapter.trust(root() / "link"));
    Json data = Json::parse(read_file(state()));
    EXPECT_TRUE(data["projects"].contains(p.string()));
    EXPECT_FALSE(adapter.trust(p));
}

TEST_F(ClaudeStateTest, TrustKeepsEverythingElseInItsPlace) {
    fs::path p = project();
    const std::string key = p.string();
    // A flag of false, 1, the string "true" or null each counts as untrusted and is replaced by
    // the literal true.
    for (std::string flag : {"false", "1", "\"true\"", "null"}) {
        SCOPED_TRACE(flag);
        write_file(state(), "{\"numStartups\": 3, \"projects\": {\"/a\": {\"x\": 1.5}, \"" + key +
                                "\": {\"allowedTools\": [], \"hasTrustDialogAccepted\": " + flag +
                                ", \"z\": \"caf\u00e9 \\ud83d\\ude00\"}}, \"zz\": true}");
        fs::permissions(state(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
        EXPECT_TRUE(adapter.trust(p));
        EXPECT_EQ(read_file(state()), "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"/a\": {\n      \"x\": 1.5\n"
                                      "    },\n    \"" + key +
                                          "\": {\n      \"allowedTools\": [],\n"
                                          "      \"hasTrustDialogAccepted\": true,\n"
                                          "      \"z\": \"caf\\u00e9 \\ud83d\\ude00\"\n    }\n  },\n"
                                          "  \"zz\": true\n}\n");
        EXPECT_EQ(fs::status(state()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // A new entry goes last among the projects; a missing "projects" goes last.
    fs::path q = project("other");
    // A new project entry is appended after the existing ones, and a missing "projects" object is
    // added after the keys already present.
    write_file(state(), "{\"projects\": {\"/a\": {}}, \"after\": 1}");
    EXPECT_TRUE(adapter.trust(q));
    Json data = Json::parse(read_file(state()));
    EXPECT_EQ(data["projects"].dump(), "{\"/a\":{},\"" + q.string() + "\":{\"hasTrustDialogAccepted\":true}}");
    write_file(state(), "{\"first\": 1}");
    EXPECT_TRUE(adapter.trust(q));
    EXPECT_EQ(Json::parse(read_file(state())).dump(),
              "{\"first\":1,\"projects\":{\"" + q.string() + "\":{\"hasTrustDialogAccepted\":true}}}");
}

TEST_F(ClaudeStateTest, EmptyOrBlankFileReadsAsEmpty) {
    fs::path p = project();
    for (std::string content : {"", "  \n\t\n"}) {
        // An empty or whitespace-only file is read as an empty object, so trust succeeds instead
        // of reporting invalid JSON.
        write_file(state(), content);
        EXPECT_TRUE(adapter.trust(p));
        EXPECT_EQ(Json::parse(read_file(state())).dump(),
                  "{\"projects\":{\"" + p.string() + "\":{\"hasTrustDialogAccepted\":true}}}");
    }
}

TEST_F(ClaudeStateTest, EveryRefusalLeavesTheFileByteIdentical) {
    fs::path p = project();
    const std::string path = state().string();
    const std::string key = p.string();
    struct Case {
        std::string content;
        std::string message;  // the whole message
        bool untrust_fails;
    };
    const std::vector<Case> cases = {
        {"[]", path + " does not contain a JSON object.", true},
        {"null", path + " does not contain a JSON object.", true},
        {"\"text\"", path + " does not contain a JSON object.", true},
        {"{\"projects\": []}", path + ": 'projects' is not an object.", true},
        {"{\"projects\": \"x\"}", path + ": 'projects' is not an object.", true},
        {"{\"projects\": {\"" + key + "\": true}}", path + ": the entry of " + key + " is not an object.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(state(), c.content);
        // The old time, checked after the refusal, shows the file was not rewritten even with
        // identical bytes.
        fs::last_write_time(state(), at(1'000'000'000));
        EXPECT_EQ(message_of([&] { adapter.trust(p); }), c.message);
        if (c.untrust_fails) {
            EXPECT_EQ(message_of([&] { adapter.untrust_under(p); }), c.message);
        }
        EXPECT_EQ(read_file(state()), c.content);
        EXPECT_EQ(fs::last_write_time(state()), at(1'000'000'000));
    }
    // Text that is not JSON, or not UTF-8, and a folder in the file's place.
    write_file(state(), "{\"projects\": {");
    // Unterminated JSON is reported with the path and the parser's text after a fixed prefix, and
    // the file stays as it was.
    EXPECT_EQ(message_of([&] { adapter.trust(p); }).rfind(path + " is not valid JSON: ", 0), 0u);
    EXPECT_EQ(read_file(state()), "{\"projects\": {");
    // Nesting deeper than any state file has, and a number beyond a double,
    // are not valid JSON either (they crashed the edit, or escaped it as the
    // library's own error), and nothing is written.
    std::string deep_entry = "{\"projects\": {\"" + key + "\": " + std::string(100'000, '[') +
                             std::string(100'000, ']') + "}}";
    for (const std::string& content :
         {deep_entry, std::string(300'000, '{'), std::string("{\"numStartups\": 1e400, \"projects\": {}}")}) {
        write_file(state(), content);
        const std::string message = message_of([&] { adapter.trust(p); });
        EXPECT_EQ(message.rfind(path + " is not valid JSON: parse error at line 1, column ", 0), 0u) << message;
        // untrust_under gives exactly the same message, so both operations share one reading of
        // the file.
        EXPECT_EQ(message_of([&] { adapter.untrust_under(p); }), message);
        EXPECT_EQ(read_file(state()), content);
    }
    // A byte that is not valid UTF-8 is reported as "Could not read", like a folder in the file's
    // place, rather than as invalid JSON.
    write_file(state(), "{\"a\": \"\xff\"}");
    EXPECT_EQ(message_of([&] { adapter.trust(p); }).rfind("Could not read " + path + ": ", 0), 0u);
    EXPECT_EQ(read_file(state()), "{\"a\": \"\xff\"}");
    fs::remove(state());
    fs::create_directory(state());
    EXPECT_EQ(message_of([&] { adapter.trust(p); }).rfind("Could not read " + path + ": ", 0), 0u);
    // No temporary file is left behind after a refusal.
    EXPECT_TRUE(temporaries(state().parent_path()).empty());
}

TEST_F(ClaudeStateTest, UntrustUnderDropsTheRootAndWhatLiesBelow) {
    write_file(state(), "{\"projects\": {\"/work\": {\"a\": 1}, \"/work/app\": {}, \"/work/app2\": {\"b\": 2}, "
                        "\"/work/app/.zarv/worktrees/TASK-001\": {}, \"/work//app/\": {}, \"\": {}, "
                        "\"/other\": {}}, \"tail\": 1}");
    // "/work/app", everything below it and "/work//app/", which is the same path written loosely,
    // are dropped; the sibling "/work/app2", the parent, the empty key and "/other" stay, in their
    // original order.
    adapter.untrust_under("/work/app");
    EXPECT_EQ(read_file(state()), "{\n  \"projects\": {\n    \"/work\": {\n      \"a\": 1\n    },\n"
                                  "    \"/work/app2\": {\n      \"b\": 2\n    },\n    \"\": {},\n"
                                  "    \"/other\": {}\n  },\n  \"tail\": 1\n}\n");
}

TEST_F(ClaudeStateTest, UntrustUnderWithNothingToDropWritesNothing) {
    // No file: nothing is created, not even the folder.
    EnvVar missing("ZARV_CLAUDE_STATE", (root() / "absent" / "state.json").string());
    adapter.untrust_under("/work/app");
    EXPECT_FALSE(fs::exists(root() / "absent"));
    // No "projects", or no entry under the root: the file is not rewritten.
    EnvVar present("ZARV_CLAUDE_STATE", state().string());
    // An empty file takes the same path: nothing to drop, so nothing is written.
    for (std::string content : {"{\"other\": 1}", "{\"projects\": {\"/elsewhere\": {}}}", ""}) {
        write_file(state(), content);
        fs::last_write_time(state(), at(1'000'000'000));
        adapter.untrust_under("/work/app");
        EXPECT_EQ(read_file(state()), content);
        EXPECT_EQ(fs::last_write_time(state()), at(1'000'000'000));
    }
    // untrust_worktree finds nothing to drop either and leaves the empty file as it is.
    adapter.untrust_worktree("/work/app/.zarv/worktrees/TASK-001");
    EXPECT_EQ(read_file(state()), "");
}

TEST_F(ClaudeStateTest, StateAndTranscriptPaths) {
    EXPECT_EQ(state_path(), state());
    EXPECT_EQ(projects_dir(), root() / "home" / ".claude" / "projects");
    {
        EnvVar empty("ZARV_CLAUDE_STATE", "");
        // An empty override falls back to the default under the home folder.
        EXPECT_EQ(state_path(), root() / "home" / ".claude.json");
    }
    EnvVar moved("ZARV_CLAUDE_STATE", "~/x/state.json");
    // A leading "~" is not expanded, and projects_dir() is derived from the state file's folder,
    // so the transcripts move with it.
    EXPECT_EQ(state_path(), fs::path("~/x/state.json"));
    EXPECT_EQ(projects_dir(), fs::path("~/x/.claude/projects"));
}

// A write that fails part-way (the file size limit stands in for a full
// disk) is the operating system's error; the old file and no temporary stay.
TEST_F(ClaudeStateTest, AFailedWriteLeavesTheFileAndNoTemporary) {
    fs::path p = project();
    const std::string before = "{\"projects\": {}, \"padding\": \"" + std::string(50, 'x') + "\"}";
    write_file(state(), before);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 16 bytes is less than the rewritten content needs, so the write fails part-way.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool system_error = false, adapter_error = false;
    try {
        adapter.trust(p);
    } catch (const base::AdapterError&) {
        adapter_error = true;
    } catch (const std::system_error&) {
        system_error = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(system_error);
    EXPECT_FALSE(adapter_error);
    EXPECT_EQ(read_file(state()), before);
    EXPECT_TRUE(temporaries(state().parent_path()).empty());
}

TEST_F(ClaudeStateTest, ALinkedStateFileKeepsItsLink) {
    fs::path p = project();
    fs::path dotfiles = root() / "dotfiles";
    write_file(dotfiles / "claude.json", "{\"keep\": 1}");
    // The link is relative, so it resolves from the state file's own folder to the dotfiles copy.
    fs::create_symlink("../dotfiles/claude.json", state());
    EXPECT_TRUE(adapter.trust(p));
    ASSERT_TRUE(fs::is_symlink(state()));
    // The edit goes through to the target while the link itself stays a link to the same relative
    // path, after both trust and untrust_under.
    EXPECT_EQ(fs::read_symlink(state()), fs::path("../dotfiles/claude.json"));
    EXPECT_EQ(Json::parse(read_file(dotfiles / "claude.json")).dump(),
              "{\"keep\":1,\"projects\":{\"" + p.string() + "\":{\"hasTrustDialogAccepted\":true}}}");
    adapter.untrust_under(p);
    ASSERT_TRUE(fs::is_symlink(state()));
    EXPECT_EQ(read_file(dotfiles / "claude.json"), "{\n  \"keep\": 1,\n  \"projects\": {}\n}\n");
    // Neither the target's folder nor the link's folder keeps a temporary file.
    EXPECT_TRUE(temporaries(dotfiles).empty());
    EXPECT_TRUE(temporaries(state().parent_path()).empty());
}

// Claude Code rewrites the file while an edit is under way: the edit is made
// again on its content, so neither change is lost.
TEST_F(ClaudeStateTest, AConcurrentWritersChangeSurvives) {
    write_file(state(), "{\"numStartups\": 1}");
    int rounds = 0;
    // edit_state runs the callback on freshly read content; when the file changed while the
    // callback ran, it reads again and runs the callback once more, which is why rounds reaches 2
    // here.
    detail::edit_state([&](Json& data) {
        if (++rounds == 1) write_file(state(), "{\"numStartups\": 2, \"tipsHistory\": {}}");
        detail::projects(data)["/p"] = Json::object({{"hasTrustDialogAccepted", true}});
    });
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(Json::parse(read_file(state())).dump(),
              "{\"numStartups\":2,\"tipsHistory\":{},\"projects\":{\"/p\":{\"hasTrustDialogAccepted\":true}}}");

    // A writer that never stops: after the last round the edit is written.
    rounds = 0;
    // The second argument caps the rounds. Round 1 writes 11, round 2 reads 11 and writes 12,
    // round 3 reads 12 and writes 13; after that last round the edit is written anyway, so the
    // result holds 12 and mine 3, and the writer's 13 is overwritten.
    detail::edit_state(
        [&](Json& data) {
            ++rounds;
            write_file(state(), "{\"numStartups\": " + std::to_string(10 + rounds) + "}");
            data["mine"] = rounds;
        },
        3);
    EXPECT_EQ(rounds, 3);
    EXPECT_EQ(Json::parse(read_file(state())).dump(), "{\"numStartups\":12,\"mine\":3}");
    EXPECT_TRUE(temporaries(state().parent_path()).empty());
}

// ---- transcripts ---------------------------------------------------------------------------

// Claude Code's folder name of a working folder.
std::string encoded(const fs::path& folder) {
    // Every byte that is not an ASCII letter or digit becomes '-', so "scratch_2" and "scratch-2"
    // encode to the same name.
    std::string out = folder.string();
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return out;
}

class ClaudeTranscriptTest : public ClaudeStateTest {
protected:
    // A folder changed exactly at SINCE counts as changed during the run.
    static constexpr double SINCE = 1'700'000'000.0;
    fs::path dir() const { return root() / "home" / ".claude" / "projects"; }
    // A transcript folder `name` whose one transcript records `cwd` after a
    // line without one; its time is set last.
    fs::path folder(const std::string& name, const std::optional<fs::path>& cwd, double time = SINCE) {
        fs::path f = dir() / name;
        // The second line's cwd is a number, not a string, so a reader must skip it and go on to
        // the line that follows.
        std::string lines = "{\"type\": \"summary\", \"summary\": \"x\"}\n{\"cwd\": 5}\n";
        if (cwd) lines += "{\"type\": \"user\", \"cwd\": " + json_text::string_literal(cwd->string()) + "}\n";
        write_file(f / "0f8fad5b.jsonl", lines);
        // The time is set after the transcript is written, because writing into the folder would
        // change the folder's time.
        fs::last_write_time(f, at(time));
        return f;
    }
};

TEST_F(ClaudeTranscriptTest, OnlyTheRootsOwnFoldersGo) {
    fs::path scratch = project("x/scratch");
    fs::path v2 = project("x/scratch-v2");
    fs::path u2 = project("x/scratch_2");
    folder(encoded(scratch), scratch);
    folder(encoded(scratch / ".zarv" / "worktrees" / "TASK-002"), scratch / ".zarv" / "worktrees" / "TASK-002");
    folder(encoded(v2), v2);
    folder(encoded(u2), u2);  // the same name with the underscore kept or not
    std::string kept_name = encoded(u2);
    kept_name[kept_name.size() - 2] = '_';
    folder(kept_name, u2);
    folder(encoded(scratch) + "-nocwd", std::nullopt, SINCE + 5);   // records no working folder
    folder("unrelated-name", scratch / "sub", SINCE + 5);           // the recorded folder decides
    folder(encoded(scratch) + "-old", scratch, SINCE - 1);           // changed before the run
    write_file(dir() / (encoded(scratch) + "-file"), "{\"cwd\": " + json_text::string_literal(scratch.string()) + "}\n");
    fs::last_write_time(dir() / (encoded(scratch) + "-file"), at(SINCE + 5));
    // A link to a folder elsewhere: it counts, yet neither it nor its
    // target's content is removed.
    fs::path elsewhere = root() / "elsewhere";
    write_file(elsewhere / "a.jsonl", "{\"cwd\": " + json_text::string_literal(scratch.string()) + "}\n");
    fs::last_write_time(elsewhere, at(SINCE + 5));
    fs::create_directory_symlink(elsewhere, dir() / (encoded(scratch) + "-link"));

    // Four count: the root's own folder, its worktree's folder, the one named "unrelated-name"
    // whose record lies under the root, and the link; the link is counted but kept, so three
    // folders go.
    EXPECT_EQ(adapter.forget_under(scratch, SINCE), 4);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir())) left.insert(entry.path().filename().string());
    const std::set<std::string> want = {encoded(v2),
                                        encoded(u2),
                                        kept_name,
                                        encoded(scratch) + "-nocwd",
                                        encoded(scratch) + "-old",
                                        encoded(scratch) + "-file",
                                        encoded(scratch) + "-link"};
    EXPECT_EQ(left, want);
    EXPECT_TRUE(fs::exists(elsewhere / "a.jsonl"));
}

TEST_F(ClaudeTranscriptTest, ARootThroughALinkMatchesTheResolvedRecord) {
    fs::path real = project("real");
    fs::create_directory_symlink(real, root() / "via");
    folder("a", real);
    // The root given through the link is resolved, so it matches a record of the real path.
    EXPECT_EQ(adapter.forget_under(root() / "via", SINCE), 1);
    // A record made through the link does not match the resolved root.
    folder("b", root() / "via");
    EXPECT_EQ(adapter.forget_under(real, SINCE), 0);
}

// A missing transcripts folder yields zero rather than an error.
TEST_F(ClaudeTranscriptTest, NoTranscriptsFolder) { EXPECT_EQ(adapter.forget_under(project(), 0), 0); }

TEST_F(ClaudeTranscriptTest, FirstCwdReadsUntilABrokenLine) {
    fs::path f = dir() / "f";
    // Each of these would give its folder if the reading went on past the
    // line that ends it.
    write_file(f / "a.jsonl", "\n{\"cwd\": \"/A\"}\n");
    write_file(f / "b.jsonl", "[1]\n{\"cwd\": \"/B\"}\n");
    write_file(f / "c.jsonl", "{\"cwd\": \n{\"cwd\": \"/C\"}\n");
    write_file(f / "d.jsonl", "\xff\xfe\n{\"cwd\": \"/D\"}\n");
    write_file(f / "e.txt", "{\"cwd\": \"/E\"}\n");
    // In each of a to d, a blank line, a non-object, a cut-off object or bytes that are not UTF-8
    // ends that file's reading, so the cwd after it is never seen; files without the .jsonl ending
    // are not read.
    EXPECT_EQ(detail::first_cwd(f), std::nullopt);
    write_file(f / "g.jsonl", "{\"x\": 1}\r\n{\"cwd\": null}\r\n{\"cwd\": \"/G\"}\r\n{\"cwd\": \"/H\"}\n");
    // A null cwd is skipped, CRLF line ends are accepted, and the first string cwd (/G, not /H)
    // wins.
    EXPECT_EQ(detail::first_cwd(f), "/G");
    EXPECT_EQ(detail::first_cwd(root() / "missing"), std::nullopt);
    // A long first line, and a last line without a line end.
    write_file(dir() / "long" / "a.jsonl",
               "{\"pad\": \"" + std::string(200'000, 'x') + "\"}\n{\"cwd\": \"/L\"}\n");
    // A first line of 200,000 characters is still read whole, so the cwd on the next line is
    // found; a last line with no line end is read as well.
    EXPECT_EQ(detail::first_cwd(dir() / "long"), "/L");
    write_file(dir() / "open" / "a.jsonl", "{\"cwd\": \"/N\"}");
    EXPECT_EQ(detail::first_cwd(dir() / "open"), "/N");
}

}  // namespace
}  // namespace zarv::adapters::claude
