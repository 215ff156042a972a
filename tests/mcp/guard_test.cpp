#include "mcp/guard.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using zarv::guard::blocked;
using zarv::guard::REASON;

struct GuardRun {
    int code;
    std::string out;
    std::string err;
};

GuardRun run_guard(const std::vector<std::string>& argv, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = zarv::guard::main(argv, in, out, err);
    return {code, out.str(), err.str()};
}

std::string claude_payload(const std::string& command_json) {
    return R"({"tool_name": "Bash", "tool_input": {"command": )" + command_json + "}}";
}

std::string agy_payload(const std::string& command_json) {
    return R"({"toolCall": {"name": "run_command", "args": {"CommandLine": )" + command_json + "}}}";
}

const std::string ASK = "{\"decision\": \"ask\"}\n";
const std::string DENY = "{\"decision\": \"deny\", \"reason\": \"" + std::string(REASON) + "\"}\n";
const std::string REFUSED = std::string(REASON) + "\n";

TEST(GuardTest, AnswersHaveTheirExactLengths) {
    EXPECT_EQ(REASON.size(), 96u);
    EXPECT_EQ(ASK.size(), 19u + 1);
    EXPECT_EQ(DENY.size(), 130u + 1);
}

TEST(GuardTest, BlockedNeedsBothNamesAsPlainSubstrings) {
    struct Case {
        const char* line;
        bool refused;
    } cases[] = {
        {"sqlite3 .zarv/zarv.db 'select * from tasks'", true},
        {"SQLITE3 .ZARV/ZARV.DB", true},
        {"python -c \"import sqlite3; sqlite3.connect('.zarv/zarv.db')\"", true},
        {"sqlite3 .zarv/zarv.db-wal", true},
        {"cat myzarv.dbx | sqlite3", true},  // no word boundaries
        {"grep -rn zarv.db docs", false},
        {"sqlite3 other.db", false},
        {"sqlite3 app.db && ls .zarv", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(blocked(c.line), c.refused) << c.line;
}

TEST(GuardTest, AnswersEachProgramInItsOwnForm) {
    const std::string bad = R"("sqlite3 .zarv/zarv.db .tables")";
    const std::string fine = R"("grep -rn zarv.db docs")";
    struct Case {
        std::vector<std::string> argv;
        std::string input;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        // Claude Code and Codex: the exit status and standard error.
        {{"claude"}, claude_payload(bad), 2, "", REFUSED},
        {{"codex"}, claude_payload(bad), 2, "", REFUSED},
        {{"claude"}, claude_payload(R"("SQLITE3 .ZARV/ZARV.DB")"), 2, "", REFUSED},
        {{"claude"}, claude_payload(fine), 0, "", ""},
        {{"claude"}, claude_payload(R"("sqlite3 other.db")"), 0, "", ""},
        {{"codex", "extra"}, claude_payload(bad), 2, "", REFUSED},
        // A command given as a list of words is tested in its text form.
        {{"claude"}, claude_payload(R"(["sqlite3", ".zarv/zarv.db"])"), 2, "", REFUSED},
        {{"claude"}, claude_payload("null"), 0, "", ""},
        {{"claude"}, claude_payload("12"), 0, "", ""},
        {{"claude"}, claude_payload("true"), 0, "", ""},
        // Nothing to test lets the command through, silently.
        {{"claude"}, R"({"tool_input": {}})", 0, "", ""},
        {{"claude"}, R"({"tool_name": "Bash"})", 0, "", ""},
        {{"claude"}, "", 0, "", ""},
        {{"codex"}, "{not json", 0, "", ""},
        {{"claude"}, "\xff\xfe", 0, "", ""},
        // An agy payload is ignored by Claude Code's form.
        {{"claude"}, agy_payload(bad), 0, "", ""},
        // agy, and every other word: one JSON line on standard output.
        {{"agy"}, agy_payload(bad), 0, DENY, ""},
        {{"agy"}, agy_payload(fine), 0, ASK, ""},
        {{"agy"}, agy_payload(R"(["sqlite3", ".zarv/zarv.db"])"), 0, DENY, ""},
        {{"agy"}, "", 0, ASK, ""},
        {{"agy"}, "]]", 0, ASK, ""},
        {{"agy"}, R"({"toolCall": {"args": {}}})", 0, ASK, ""},
        {{"agy"}, claude_payload(bad), 0, ASK, ""},
        {{"Claude"}, claude_payload(bad), 0, ASK, ""},
        {{"Claude"}, agy_payload(bad), 0, DENY, ""},
        {{}, agy_payload(bad), 0, DENY, ""},
    };
    for (const auto& c : cases) {
        GuardRun r = run_guard(c.argv, c.input);
        std::string label = (c.argv.empty() ? std::string("(none)") : c.argv[0]) + " / " + c.input;
        EXPECT_EQ(r.code, c.code) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

// A payload nested deeper than the reader allows, or holding a number beyond
// a double, is one the guard cannot read, whatever it holds: it gets the
// answer of a payload that is not JSON (a copy or print of such a value
// overflowed the stack, and the command then ran unchecked after a crash).
TEST(GuardTest, APayloadTooDeepOrTooLargeIsOneItCannotRead) {
    const std::string bad = R"("sqlite3 .zarv/zarv.db .tables")";
    std::string deep_command = std::string(100'000, '[') + bad + std::string(100'000, ']');
    std::string deep_around;
    for (int i = 0; i < 100'000; ++i) deep_around += "{\"a\": ";
    deep_around += claude_payload(bad) + std::string(100'000, '}');
    for (const std::string& input : {claude_payload(deep_command), deep_around, std::string(300'000, '['),
                                     claude_payload(bad).insert(1, "\"n\": 1e400, ")}) {
        EXPECT_EQ(run_guard({"claude"}, input).code, run_guard({"claude"}, "{not json").code);
        GuardRun r = run_guard({"agy"}, input);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, ASK);
        EXPECT_EQ(r.err, "");
    }
    // Within the limit the command is found and refused as usual.
    std::string nested = std::string(200, '[') + bad + std::string(200, ']');
    EXPECT_EQ(run_guard({"claude"}, claude_payload(nested)).code, 2);
}

TEST(GuardTest, PayloadOfAnUnexpectedShapeEndsWithStatusOne) {
    struct Case {
        const char* word;
        const char* input;
    } cases[] = {
        {"claude", "[1, 2]"},
        {"claude", "\"sqlite3 .zarv/zarv.db\""},
        {"agy", "42"},
        {"claude", R"({"tool_input": "sqlite3 .zarv/zarv.db"})"},
        {"codex", R"({"tool_input": null})"},
        {"agy", R"({"toolCall": []})"},
        {"agy", R"({"toolCall": {"args": "x"}})"},
    };
    for (const auto& c : cases) {
        GuardRun r = run_guard({c.word}, c.input);
        EXPECT_EQ(r.code, 1) << c.input;
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_FALSE(r.err.empty()) << c.input;
    }
}

}  // namespace
