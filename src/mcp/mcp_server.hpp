// The tool server through which an agent session reaches the system: a
// Model Context Protocol server over standard input and output
// (newline-delimited JSON-RPC 2.0) that offers the session's role its own
// tools and turns each call into a call of the tools' logic.
//
// One server process serves one agent session.  It never talks to the host:
// every tool works on the project's database, files and git directly, and
// the host's tick picks up what they write.
#pragma once

#include "tools/tools.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarv::mcp_server {

using Json = nlohmann::ordered_json;

// ---- the catalogue --------------------------------------------------------------------

inline constexpr std::string_view SERVER_NAME = "zarv";

inline constexpr std::string_view INSTRUCTIONS =
    "zarv orchestrator tools. ZUZ reads task state with list_tasks, creates work with create_task_card, "
    "gives up on started work with cancel_task, resolves a card QA left, or whose automatic publish failed, "
    "on the user's word with publish_task or send_back_task, and hands detailed planning to APM with "
    "call_apm; APM ends its run with complete_apm_run; ZUZ and APM start a review of a plan or their own "
    "change with request_review, and the reviewer ends it with finish_review; workers finish work with "
    "complete_task as their final action; QA ends its check with qa_verdict. Each but QA and the reviewer "
    "creates a report the user or the task asks for, or the user agrees to, with write_report.";

inline constexpr std::string_view COMPLEXITY_HELP =
    "How demanding the task is; zarv picks the worker's model from it. low: one file or a mechanical "
    "change (rename, text, config). medium: several files, the way is clear. high: across modules, or "
    "design choices inside the task. extreme: architecture, data migration, security, or a risky change "
    "of shared code.";

// The tools each role is offered, by role, in this order.  A role outside the
// table is offered every tool.
extern const std::vector<std::pair<std::string, std::set<std::string>>> ROLE_TOOLS;
// Every tool of ROLE_TOOLS: the twelve.
extern const std::set<std::string> ALL_TOOLS;

// The protocol versions this server speaks, oldest first; the last is the
// one it answers a client whose version it does not know.
inline constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS{"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25"};

// ---- tools ---------------------------------------------------------------------------

// The type of a declared parameter.
enum class ParamType {
    Text,          // a text; with `allowed`, one of those values
    TextOrNone,    // a text, or none (the default)
    TextListOrNone // a list of texts, or none (the default)
};

struct Param {
    std::string name;
    ParamType type = ParamType::Text;
    std::vector<std::string> allowed;  // the closed set of values, when there is one
    std::string description;

    // A parameter that is not text-or-none may not be left out.
    bool required() const { return type == ParamType::Text; }
};

// What a tool operation gives back: a text, or (for the task list) an object.
using Reply = std::variant<std::string, Json>;

// A tool operation: it is called with the call's arguments, already checked
// against the tool's parameters (every required one present, every value of
// its declared type and allowed set; an absent optional one is not there).
using Operation = std::function<Reply(const Json& arguments)>;

struct Tool {
    std::string name;
    std::string description;
    std::vector<Param> params;
    bool object_result = false;  // the result is an object (else a text)
    Operation operation;

    // The tool as tools/list shows it: name, description, inputSchema and,
    // for an object result, outputSchema.
    Json listing() const;
};

// The library's tool error: raised by an operation, it ends that call as an
// error result whose text is the message.
class ToolCallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- the server -----------------------------------------------------------------------

class Server {
public:
    Server(std::string name, std::string version, std::string instructions);

    void add_tool(Tool tool);
    // Removes the tool of that name; nothing when there is none.
    void remove_tool(std::string_view name);
    const std::vector<Tool>& tools() const { return tools_; }

    // The answer to one message; nothing for a notification or a response.
    // Never raises.
    std::optional<Json> handle(const Json& message) const;
    // The answer to one line of input (one JSON-RPC message), written as one
    // line without its line end; nothing when no answer is due.  Never raises.
    std::optional<std::string> handle_line(std::string_view line) const;

    // Serves the messages of `in`, one per line, answering each on `out`,
    // until `in` ends (or `out` fails).
    void run(std::istream& in, std::ostream& out) const;

private:
    Json initialize(const Json& params) const;
    Json call_tool(const Json& params) const;

    std::string name_;
    std::string version_;
    std::string instructions_;
    std::vector<Tool> tools_;
};

// The JSON-RPC error codes the server answers with.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The functions of the tools' logic that the tool operations call, by tool.
// The defaults are the tools module's own; tests put stand-ins in their place.
struct Operations {
    std::function<decltype(tools::create_task_card)> create_task_card = tools::create_task_card;
    std::function<decltype(tools::complete_task)> complete_task = tools::complete_task;
    std::function<decltype(tools::list_tasks)> list_tasks = tools::list_tasks;
    std::function<decltype(tools::cancel_task)> cancel_task = tools::cancel_task;
    std::function<decltype(tools::publish_task)> publish_task = tools::publish_task;
    std::function<decltype(tools::send_back_task)> send_back_task = tools::send_back_task;
    std::function<decltype(tools::write_report)> write_report = tools::write_report;
    std::function<decltype(tools::call_apm)> call_apm = tools::call_apm;
    std::function<decltype(tools::request_review)> request_review = tools::request_review;
    std::function<decltype(tools::finish_review)> finish_review = tools::finish_review;
    std::function<decltype(tools::qa_verdict)> qa_verdict = tools::qa_verdict;
    std::function<decltype(tools::complete_apm_run)> complete_apm_run = tools::complete_apm_run;
    std::function<decltype(tools::resolve_project_root)> resolve_project_root = tools::resolve_project_root;
    std::function<decltype(tools::resolve_task_id)> resolve_task_id = tools::resolve_task_id;
};

// A server named "zarv" with the program's version and INSTRUCTIONS that
// offers the tools of `role` (every tool for no role or an unknown one), in
// their order of registration.
Server build_server(const std::optional<std::string>& role = std::nullopt, const Operations& ops = {});

// The tool server's process entry: standard streams in UTF-8, the project
// checked, the server built for the session's role and run over the standard
// streams.  0 when the input ends, 2 when the project cannot be found.
int main();
// The same over the given streams.
int main(std::istream& in, std::ostream& out, std::ostream& err);

namespace detail {
// The replies composed from the tools' records.
std::string created_reply(const tools::CreatedTask& created);
std::string completed_reply(const tools::CompletedTask& completed);
std::string cancelled_reply(const orchestrator::CancelResult& result);
// The protocol version answered to a client that asks for `requested`.
std::string negotiate(const Json& requested);
}  // namespace detail

}  // namespace zarv::mcp_server
