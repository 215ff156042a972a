// End to end over the tool server's standard streams: ZUZ creates a card in
// a real repository, and the worker of that card completes it.
#include "tools/tools_fixture.hpp"

#include "mcp/mcp_server.hpp"

#include <sstream>

namespace zarv::testing {
namespace {

using Json = nlohmann::ordered_json;

// Runs the tool server's main entry in-process, with string streams in place of its standard
// input, output and error, so a test can feed whole request lines and read back every JSON answer.
class OverStdioTest : public ToolsTest {
protected:
    // One run of the tool server over the given request lines; its answers.
    std::vector<Json> serve(const std::vector<std::string>& lines) {
        // Each request gets a trailing newline, so the input holds one JSON message per line, the
        // same framing in which the answers are read back below.
        std::string input;
        for (const std::string& line : lines) input += line + "\n";
        std::istringstream in(input);
        std::ostringstream out, err;
        // EXPECT rather than ASSERT, so the answers written before a failing exit are still
        // parsed; the error stream's text is shown with the failure.
        EXPECT_EQ(mcp_server::main(in, out, err), 0) << err.str();
        std::vector<Json> answers;
        std::istringstream read(out.str());
        // Every output line must be one JSON value, since parse is called on each; notifications
        // get no answer, so four input lines yield three answers.
        for (std::string line; std::getline(read, line);) answers.push_back(Json::parse(line));
        return answers;
    }
    // dump() without indentation writes the message on one line and escapes any newline inside the
    // arguments, which the line framing needs.
    static std::string call(int id, const std::string& tool, const Json& arguments) {
        Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}};
        return message.dump();
    }
    static std::string text_of(const Json& answer) { return answer["result"]["content"][0]["text"]; }
};

// Each serve call starts a fresh server, so the initialize request and the initialized
// notification are sent again at the start of every run.
TEST_F(OverStdioTest, ZuzCreatesACardAndItsWorkerCompletesIt) {
    const std::string init =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    // The project root is held for the whole test, while the role and task id are set only inside
    // the inner blocks, so each run sees its own caller.
    ScopedEnv root_env("ZARV_PROJECT_ROOT", proj().string());
    std::vector<Json> answers;
    {
        ScopedEnv role("ZARV_ROLE", "zuz");
        // std::nullopt is passed so the ZUZ run sees no task id.
        ScopedEnv task("ZARV_TASK_ID", std::nullopt);
        answers = serve({init, initialized,
                         call(1, "create_task_card",
                              {{"name", "Add the form"}, {"assigned_agent", "worker"}, {"body", "Build it."},
                               {"complexity", "low"}}),
                         call(2, "create_task_card",
                              {{"name", " "}, {"assigned_agent", "worker"}, {"body", "b"}, {"complexity", "low"}})});
    }
    // Three answers: the initialize reply and one per tools/call.
    ASSERT_EQ(answers.size(), 3u);
    // The short hash is the first 8 characters of the project's HEAD, so creating the card also
    // made the newest commit there.
    EXPECT_EQ(text_of(answers[1]), "Created TASK-001 (docs/TASKS/TASK-001.md), committed as " + head().substr(0, 8) +
                                       ". It stays 'pending' until it is started (by the operator, or by AUTO-FLOW "
                                       "when it is on).");
    // A successful result may leave isError out; value() reads a missing key as false.
    EXPECT_FALSE(answers[1]["result"].value("isError", false));
    // The blank name " " is refused as a tool result with isError set, not as a JSON-RPC error,
    // which is why it still counts among the three answers.
    EXPECT_TRUE(answers[2]["result"]["isError"].get<bool>());
    EXPECT_EQ(text_of(answers[2]), "'name' must not be empty.");

    // The worker's change is a file written into the card's worktree, which complete_task is
    // expected to commit.
    summon(1);
    write_file(worktree(1) / "form.html", "<form></form>\n");
    {
        ScopedEnv role("ZARV_ROLE", "worker");
        ScopedEnv task("ZARV_TASK_ID", "TASK-001");
        answers = serve({init, initialized,
                         call(3, "complete_task", {{"changes_applied", "Added the form."}, {"notes", "Looked at it."}}),
                         call(4, "complete_task", {{"changes_applied", "Again."}, {"notes", ""}})});
    }
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(text_of(answers[1]),
              "Session complete. TASK-001 is now 'awaiting_publication'. Stop here \u2014 do not take any further action.");
    // The second complete_task makes no new commit: it answers with the short hash of the
    // worktree's HEAD, the commit the first call made.
    EXPECT_EQ(text_of(answers[2]), "Already submitted as " + head(worktree(1)).substr(0, 8) + ". Stop here.");
    // The commit subject is built from the card id, the role and the card name, and the commit
    // touches only form.html.
    EXPECT_EQ(git("show --name-only --format=%s HEAD", worktree(1)), "TASK-001 [worker]: Add the form\n\nform.html\n");
    EXPECT_EQ(task_status(1), db::TaskStatus::AWAITING_PUBLICATION);
}

}  // namespace
}  // namespace zarv::testing
