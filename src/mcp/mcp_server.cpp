/*
 * Runs the MCP server that agents talk to: JSON-RPC requests come in one per line on a stream, and
 * each answer goes out as one compact line. run reads a line, handle_line parses it with broken
 * UTF-8 repaired, handle checks the envelope and dispatches initialize, ping, tools/list or
 * tools/call, and call_tool finds the tool, checks its arguments against the declared parameters
 * and runs its operation. catalogue builds the twelve tools over an Operations value, and each
 * tool's body goes through guarded so refusals come back as tool errors. build_server registers
 * them all, then drops every tool that the caller's role in ROLE_TOOLS does not list.
 */
#include "mcp/mcp_server.hpp"

#include "json_text.hpp"
#include "stdio.hpp"
#include "text.hpp"
#include "version.hpp"

#include <algorithm>
#include <iostream>

namespace zarv::mcp_server {

// ---- the role table -------------------------------------------------------------------

const std::vector<std::pair<std::string, std::set<std::string>>> ROLE_TOOLS{
    {std::string(db::ZUZ_ROLE),
     {"create_task_card", "send_back_task", "publish_task", "cancel_task", "request_review", "call_apm",
      "write_report", "list_tasks"}},
    {std::string(db::APM_ROLE), {"request_review", "write_report", "list_tasks", "complete_apm_run"}},
    {"worker", {"complete_task", "write_report"}},
    {std::string(db::QA_ROLE), {"qa_verdict", "list_tasks"}},
    {std::string(db::REVIEW_ROLES[0]), {"finish_review"}},
    {std::string(db::REVIEW_ROLES[1]), {"finish_review"}},
};

// The union of every role's tool names. build_server removes only names found here, so a tool
// registered in catalogue but listed for no role would stay for every role.
const std::set<std::string> ALL_TOOLS = [] {
    std::set<std::string> all;
    for (const auto& [role, names] : ROLE_TOOLS) all.insert(names.begin(), names.end());
    return all;
}();

// ---- schemas ----------------------------------------------------------------------------

namespace {

// Builds one parameter's JSON Schema. Text is a plain string, plus an enum when allowed values are
// given. The two optional kinds are anyOf with null and default null. Every kind gets the
// description last, so TextOrNone becomes
// {"anyOf":[{"type":"string"},{"type":"null"}],"default":null,"description":...}.
Json param_schema(const Param& param) {
    Json schema = Json::object();
    switch (param.type) {
    case ParamType::Text:
        schema["type"] = "string";
        if (!param.allowed.empty()) schema["enum"] = param.allowed;
        break;
    case ParamType::TextOrNone:
        schema["anyOf"] = Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}});
        schema["default"] = nullptr;
        break;
    case ParamType::TextListOrNone:
        schema["anyOf"] = Json::array(
            {Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}, Json{{"type", "null"}}});
        schema["default"] = nullptr;
        break;
    }
    schema["description"] = param.description;
    return schema;
}

}  // namespace

// The tool's entry in tools/list, with one property per parameter in declaration order.
Json Tool::listing() const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Param& param : params) {
        properties[param.name] = param_schema(param);
        if (param.required()) required.push_back(param.name);
    }
    Json input{{"type", "object"}, {"properties", properties}};
    // "required" is left out when no parameter is required. complete_apm_run, which has no
    // parameters, lists as {"type":"object","properties":{}}.
    if (!required.empty()) input["required"] = required;
    Json out{{"name", name}, {"description", description}, {"inputSchema", input}};
    // Only tools whose operation returns an object declare an output schema, because only those
    // replies carry structuredContent. In catalogue that is list_tasks alone.
    if (object_result) out["outputSchema"] = Json{{"type", "object"}, {"additionalProperties", true}};
    return out;
}

// ---- argument checks ----------------------------------------------------------------------

namespace {

// The call's arguments checked against the tool's parameters: only declared
// parameters are kept, and an optional one given as null counts as left out.
// A missing, wrong-typed or disallowed value refuses the call.
Json checked_arguments(const Tool& tool, const Json& given) {
    Json out = Json::object();
    for (const Param& param : tool.params) {
        auto it = given.find(param.name);
        // A null counts as absent only for an optional parameter. A required parameter given as
        // null is present, fails the type check below and is refused as "must be a string, got
        // null" rather than "is required".
        bool present = it != given.end() && !(it->is_null() && !param.required());
        if (!present) {
            if (param.required()) throw ToolCallError("'" + param.name + "' is required.");
            continue;
        }
        const Json& value = *it;
        switch (param.type) {
        case ParamType::Text:
            // With allowed values, a non-string and a string outside the list are both refused.
            // For allowed {a, b} and the number 3 the message reads "'x' must be one of a, b, got
            // 3.".
            if (!param.allowed.empty()) {
                bool ok = value.is_string() && std::find(param.allowed.begin(), param.allowed.end(),
                                                         value.get<std::string>()) != param.allowed.end();
                if (!ok) {
                    std::string list;
                    for (const auto& a : param.allowed) list += (list.empty() ? "" : ", ") + a;
                    throw ToolCallError("'" + param.name + "' must be one of " + list + ", got " +
                                        json_text::show(value) + ".");
                }
            } else if (!value.is_string()) {
                throw ToolCallError("'" + param.name + "' must be a string, got " + json_text::show(value) + ".");
            }
            break;
        // Null was already treated as absent above, so here only a string gets through.
        case ParamType::TextOrNone:
            if (!value.is_string())
                throw ToolCallError("'" + param.name + "' must be a string or null, got " +
                                    json_text::show(value) + ".");
            break;
        case ParamType::TextListOrNone: {
            // all_of is true on an empty array, so [] is accepted and passed on as an empty list
            // rather than as absent.
            bool ok = value.is_array() &&
                      std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
            if (!ok)
                throw ToolCallError("'" + param.name + "' must be a list of strings or null, got " +
                                    json_text::show(value) + ".");
            break;
        }
        }
        // Only declared parameters are copied, so extra keys in the call are dropped without an
        // error.
        out[param.name] = value;
    }
    return out;
}

// Wraps text as the single text item of a result. It is made valid UTF-8 first, so a message
// holding broken bytes still serialises.
Json text_content(const std::string& text) {
    return Json::array({Json{{"type", "text"}, {"text", text::to_valid_utf8(text)}}});
}

// A tool's own failure is reported inside a normal result with isError true, not as a JSON-RPC
// error, so the agent sees the message as the tool's output.
Json error_result(const std::string& message) {
    return Json{{"content", text_content(message)}, {"isError", true}};
}

// The id is whatever handle could read so far; it is null when the request's id was missing,
// invalid or unparsed.
Json rpc_error(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", text::to_valid_utf8(message)}}}};
}

Json rpc_result(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A request whose params cannot be served.
class InvalidParams : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// ---- the server -------------------------------------------------------------------------

Server::Server(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)), version_(std::move(version)), instructions_(std::move(instructions)) {}

// Removing any tool of the same name first keeps names unique, so a second registration replaces
// the first. The replacement moves to the end of the tools/list order.
void Server::add_tool(Tool tool) {
    remove_tool(tool.name);
    tools_.push_back(std::move(tool));
}

// Removes every tool with that name; an unknown name changes nothing.
void Server::remove_tool(std::string_view name) {
    std::erase_if(tools_, [&](const Tool& t) { return t.name == name; });
}

namespace detail {

// Echoes the client's version when it is one of PROTOCOL_VERSIONS. A missing, non-string or
// unknown version gets the last entry of that list instead.
std::string negotiate(const Json& requested) {
    if (requested.is_string()) {
        const auto& v = requested.get_ref<const std::string&>();
        for (std::string_view known : PROTOCOL_VERSIONS)
            if (v == known) return v;
    }
    return std::string(PROTOCOL_VERSIONS.back());
}

}  // namespace detail

Json Server::initialize(const Json& params) const {
    // A missing protocolVersion becomes a null Json, which negotiate answers with the list's last
    // version.
    Json requested = params.contains("protocolVersion") ? params["protocolVersion"] : Json();
    return Json{
        {"protocolVersion", detail::negotiate(requested)},
        {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
        {"serverInfo", Json{{"name", name_}, {"version", version_}}},
        {"instructions", instructions_},
    };
}

// Faults in the request itself (no string name, an unknown tool, non-object arguments) throw
// InvalidParams, and handle turns that into a JSON-RPC error. Everything from the argument check
// onward happens inside the try below, so a bad argument or a failing operation becomes an isError
// result instead.
Json Server::call_tool(const Json& params) const {
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string()) throw InvalidParams("Invalid params: 'name' must be a string.");
    const std::string& name = name_it->get_ref<const std::string&>();
    auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
    if (tool == tools_.end()) throw InvalidParams("Unknown tool: " + name);
    Json given = Json::object();
    // Missing or null arguments count as an empty object, so a tool with required parameters then
    // refuses with "'name' is required.".
    if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
        if (!args->is_object()) throw InvalidParams("Invalid params: 'arguments' must be an object.");
        given = *args;
    }
    try {
        Reply reply = tool->operation(checked_arguments(*tool, given));
        // A string reply becomes the text content alone. An object reply is shown indented as text
        // and also passed whole as structuredContent.
        if (auto* text = std::get_if<std::string>(&reply))
            return Json{{"content", text_content(*text)}, {"isError", false}};
        Json& object = std::get<Json>(reply);
        std::string shown = json_text::dump(object, json_text::Style::Indented, false);
        return Json{{"content", text_content(shown)}, {"structuredContent", std::move(object)}, {"isError", false}};
    } catch (const ToolCallError& e) {
        return error_result(e.what());
    } catch (const std::exception& e) {
        return error_result("Error executing tool " + name + ": " + e.what());
    } catch (...) {
        return error_result("Error executing tool " + name + ": unknown error");
    }
}

// Checks run in a fixed order, and id stays null until it has been checked. That is why errors
// found before then are sent with id null. A non-object message, a method-less message with
// neither result nor error, and an id that is neither a string nor a number (null included) all
// get Invalid Request.
std::optional<Json> Server::handle(const Json& message) const {
    Json id = nullptr;
    try {
        if (!message.is_object()) return rpc_error(nullptr, INVALID_REQUEST, "Invalid Request");
        auto method_it = message.find("method");
        if (method_it == message.end()) {
            // A response to a request of ours (there are none) is passed over.
            if (message.contains("result") || message.contains("error")) return std::nullopt;
            return rpc_error(nullptr, INVALID_REQUEST, "Invalid Request");
        }
        auto id_it = message.find("id");
        bool notification = id_it == message.end();
        if (!notification) {
            if (!id_it->is_string() && !id_it->is_number())
                return rpc_error(nullptr, INVALID_REQUEST, "Invalid Request: 'id' must be a string or a number.");
            id = *id_it;
        }
        auto version = message.find("jsonrpc");
        // A notification whose version or method is malformed is dropped silently, because a
        // notification never gets an answer.
        if (version == message.end() || *version != "2.0" || !method_it->is_string()) {
            if (notification) return std::nullopt;
            return rpc_error(id, INVALID_REQUEST, "Invalid Request");
        }
        // Notifications (notifications/initialized, notifications/cancelled
        // and the like) need nothing from this server and get no answer.
        if (notification) return std::nullopt;
        const std::string& method = method_it->get_ref<const std::string&>();
        Json params = Json::object();
        // A null params counts as absent and becomes an empty object; any other non-object is
        // refused with INVALID_PARAMS.
        if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
            if (!p->is_object()) return rpc_error(id, INVALID_PARAMS, "Invalid params: 'params' must be an object.");
            params = *p;
        }
        if (method == "initialize") return rpc_result(id, initialize(params));
        if (method == "ping") return rpc_result(id, Json::object());
        if (method == "tools/list") {
            Json list = Json::array();
            // Tools are listed in registration order, after build_server's removals.
            for (const Tool& tool : tools_) list.push_back(tool.listing());
            return rpc_result(id, Json{{"tools", std::move(list)}});
        }
        if (method == "tools/call") return rpc_result(id, call_tool(params));
        return rpc_error(id, METHOD_NOT_FOUND, "Method not found: " + method);
    } catch (const InvalidParams& e) {
        return rpc_error(id, INVALID_PARAMS, e.what());
    } catch (const std::exception& e) {
        return rpc_error(id, INTERNAL_ERROR, std::string("Internal error: ") + e.what());
    } catch (...) {
        return rpc_error(id, INTERNAL_ERROR, "Internal error");
    }
}

// Returns the line to send, or nothing. A blank line gets no answer, a line that is not JSON gets
// a Parse error with id null, and any other line goes through handle.
std::optional<std::string> Server::handle_line(std::string_view line) const {
    try {
        if (text::is_blank(line)) return std::nullopt;
        std::optional<Json> answer;
        Json message;
        try {
            // Broken characters in strings (bytes that are not UTF-8, and a
            // lone surrogate escape, which JavaScript writes for one) are read
            // as U+FFFD, so the request is still answered with its own id.
            message = json_text::read(line, json_text::ReadOptions{.repair_utf8 = true, .repair_surrogates = true});
        } catch (const std::exception&) {
            answer = rpc_error(nullptr, PARSE_ERROR, "Parse error");
        }
        // answer is still empty only when parsing succeeded, so handle never sees the
        // default-constructed message.
        if (!answer) answer = handle(message);
        if (!answer) return std::nullopt;
        // The answer is written in Compact style, so it stays on one line as the line-per-message
        // framing requires.
        return json_text::dump(*answer, json_text::Style::Compact, true);
    } catch (...) {
        // Only a failure to allocate can end up here; the line is answered
        // as well as can be, and the server goes on.
        return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})";
    }
}

// Reads requests until end of input. Each answer is flushed at once so the client is never left
// waiting on a buffered reply.
void Server::run(std::istream& in, std::ostream& out) const {
    std::string line;
    while (std::getline(in, line)) {
        if (auto answer = handle_line(line)) {
            out << *answer << '\n';
            out.flush();
            // A failed write ends the loop. The entry point ignores SIGPIPE, so a client that has
            // gone away shows up here as a failed stream rather than killing the process.
            if (!out) return;
        }
    }
}

// ---- the replies ------------------------------------------------------------------------

namespace detail {

// The commit is cut to its first 8 characters; substr returns a shorter hash whole. With two
// dependencies, the reply ends "It starts only after these are published: TASK-001, TASK-002.",
// each id printed through format_task_id.
std::string created_reply(const tools::CreatedTask& created) {
    std::string reply = "Created " + created.task_id + " (" + created.card_path + "), committed as " +
                        created.commit.substr(0, 8) +
                        ". It stays 'pending' until it is started (by the operator, or by AUTO-FLOW when it is on).";
    if (!created.depends_on.empty()) {
        reply += " It starts only after these are published: ";
        for (std::size_t i = 0; i < created.depends_on.size(); ++i) {
            if (i > 0) reply += ", ";
            reply += db::format_task_id(created.depends_on[i]);
        }
        reply += ".";
    }
    return reply;
}

// A repeated submission gets only the earlier hash, cut to 8 characters, and the stop instruction.
std::string completed_reply(const tools::CompletedTask& completed) {
    if (completed.already_submitted)
        return "Already submitted as " + completed.submission_hash.substr(0, 8) + ". Stop here.";
    return "Session complete. " + completed.task_id + " is now '" + completed.status +
           "'. Stop here \u2014 do not take any further action.";
}

std::string cancelled_reply(const orchestrator::CancelResult& result) {
    return result.task_id + " cancelled (was '" + result.previous_status + "').";
}

}  // namespace detail

// ---- the tool operations ---------------------------------------------------------------------

namespace {

// Reads a required string with at(). checked_arguments has already guaranteed that every required
// parameter is present and a string, so this does not throw for a checked call.
const std::string& arg(const Json& args, const char* name) { return args.at(name).get_ref<const std::string&>(); }

// Absent here also covers an optional parameter sent as null, since checked_arguments did not copy
// it.
std::optional<std::string> optional_text(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::vector<std::string>> optional_list(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    return it->get<std::vector<std::string>>();
}

// Runs one operation: a refusal of the tools' logic (and, where a tool takes
// a task id, of the data layer) becomes the tool error with the same message;
// any other error goes on to the server, which answers it as well.
template <class Body>
Reply guarded(bool data_errors, Body&& body) {
    // A ToolError always becomes a ToolCallError carrying the original as its nested exception. A
    // ZarvDataError becomes one only when data_errors is set; otherwise it is rethrown and reaches
    // call_tool's generic catches, which prefix "Error executing tool".
    try {
        return body();
    } catch (const tools::ToolError& e) {
        std::throw_with_nested(ToolCallError(e.what()));
    } catch (const db::ZarvDataError& e) {
        if (!data_errors) throw;
        std::throw_with_nested(ToolCallError(e.what()));
    }
}

// A Text parameter with optional allowed values, which become its enum in the schema and its check
// in checked_arguments.
Param text(std::string name, std::string description, std::vector<std::string> allowed = {}) {
    return Param{std::move(name), ParamType::Text, std::move(allowed), std::move(description)};
}

// A parameter of the given type with no allowed values.
Param optional(std::string name, ParamType type, std::string description) {
    return Param{std::move(name), type, {}, std::move(description)};
}

// Copies a fixed array of views into owned strings for use as a parameter's allowed values.
template <std::size_t N>
std::vector<std::string> values(const std::array<std::string_view, N>& items) {
    return std::vector<std::string>(items.begin(), items.end());
}

const char* const TASK_ID_HELP = "Task id, e.g. TASK-003.";

// The twelve tools in their order of registration.
std::vector<Tool> catalogue(const Operations& ops) {
    // The order of push_back here is the registration order, and so the order of tools/list.
    std::vector<Tool> tools;

    tools.push_back(Tool{
        "create_task_card",
        "Create a task card. Inserts the task, writes docs/TASKS/TASK-<id>.md, and commits it. The id is "
        "assigned by zarv \u2014 never supply one.",
        {
            text("name", "Short task title."),
            text("assigned_agent", "Agent type to execute the task.", values(tools::ASSIGNED_AGENTS)),
            text("body", "Detailed Markdown task description."),
            text("complexity", std::string(COMPLEXITY_HELP), values(db::COMPLEXITIES)),
            optional("plan_refs", ParamType::TextListOrNone,
                     "Plan references, `<node>` or `<node>/<plan>` (folder and file names in docs/PLANS/, without "
                     ".md), e.g. `v1-2/login-form`; optional."),
            optional("depends_on", ParamType::TextListOrNone,
                     "Cards this one directly needs, e.g. `[\"TASK-003\"]`: existing, not cancelled. It starts "
                     "only after each is published. Name a card that changes the same files too."),
        },
        false,
        [ops](const Json& a) {
            // Data-layer errors are not turned into tool errors here, since no task id from the
            // agent is parsed.
            return guarded(false, [&]() -> Reply {
                // Each call resolves the project root afresh rather than reusing the one main
                // checked at start-up.
                auto root = ops.resolve_project_root(std::nullopt);
                auto created = ops.create_task_card(root, arg(a, "name"), arg(a, "assigned_agent"), arg(a, "body"),
                                                    arg(a, "complexity"), optional_list(a, "plan_refs"), std::nullopt,
                                                    optional_list(a, "depends_on"));
                return detail::created_reply(created);
            });
        },
    });

    tools.push_back(Tool{
        "complete_task",
        "Submit finished work: commits every change in your worktree to the task branch, records "
        "changes_applied and notes, and moves the task to publication (merged automatically unless the "
        "operator holds it for review); on success it replies \"Session complete \u2026 Stop here\" and the host "
        "closes the session. On a Git error it replies with the error and the attempts left: fix the cause and "
        "call it again. Worker sessions only; must be the final action of the session.",
        {
            text("changes_applied", "High-level summary of what was implemented or resolved."),
            text("notes",
                 "Start with how you verified the work: the tests or commands you ran and their result (e.g. "
                 "`pytest tests/test_x.py` \u2192 12 passed); if you could not verify, say so and why. Then known "
                 "limitations, edge cases, or context for downstream tasks."),
        },
        false,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                // The task comes from resolve_task_id rather than from an argument, so a worker
                // can only complete the task its session resolves to.
                auto task = ops.resolve_task_id(std::nullopt);
                auto completed =
                    ops.complete_task(root, task, arg(a, "changes_applied"), arg(a, "notes"), std::nullopt);
                return detail::completed_reply(completed);
            });
        },
    });

    tools.push_back(Tool{
        "list_tasks",
        "Read-only: every open task and the 10 most recently finished (done or cancelled) with its status, "
        "attempt count, latest session status, retry note, whether its worktree exists, and whether the "
        "operator holds it for a manual approve (wait_for_approval; otherwise a finished task is published "
        "automatically). Older finished tasks are only counted (older_finished); read their cards in "
        "docs/TASKS/ and reports in agent-sessions/<TASK-ID>/. Use it instead of shell commands to see project "
        "task state. With plan_ref: every task (finished ones too) referencing that node or plan, newest "
        "first, with its plan_refs; at most 100 (more: how many were left out).",
        {
            optional("plan_ref", ParamType::TextOrNone,
                     "Only tasks referencing this node (`v1-2`) or plan (`v1-2/auth`); optional."),
        },
        true,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.list_tasks(root, optional_text(a, "plan_ref"));
            });
        },
    });

    tools.push_back(Tool{
        "cancel_task",
        "Give up on a task (pending, running, suspended, rejected, or awaiting publication): stops its worker "
        "and removes its worktree and branch; a pending card too. ZUZ only. Use it when a task is no longer "
        "wanted or its definition must change.",
        {
            text("task_id", TASK_ID_HELP),
            text("reason", "Why the task is cancelled (recorded)."),
        },
        false,
        [ops](const Json& a) {
            // Data errors become tool errors because parse_task_id reads an id the agent typed. A
            // malformed id is then answered as an isError result, not as an internal failure.
            return guarded(true, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                auto task = db::parse_task_id(arg(a, "task_id"));
                return detail::cancelled_reply(ops.cancel_task(root, task, arg(a, "reason"), std::nullopt));
            });
        },
    });

    tools.push_back(Tool{
        "publish_task",
        "ZUZ only, and only when the user says so: publish a task QA left to the user (its findings in "
        "list_tasks), or one whose automatic publish failed (list_tasks shows `publish_failed`), unless the "
        "user holds it for review. The host publishes it within a second.",
        {text("task_id", TASK_ID_HELP)},
        false,
        [ops](const Json& a) {
            return guarded(true, [&]() -> Reply {
                // Here the id is parsed before the root is resolved, so a malformed id is refused
                // without resolving the root.
                auto task = db::parse_task_id(arg(a, "task_id"));
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.publish_task(root, task, std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "send_back_task",
        "ZUZ only, and only when the user says so: send a task QA left to the user, one whose automatic "
        "publish failed (list_tasks shows `publish_failed`), or one waiting on a merge conflict (list_tasks "
        "shows `conflict`), back to its worker with a note; the worker resumes its own conversation within a "
        "second (on a conflict, with main merged in again). Not for a task the user holds for review.",
        {
            text("task_id", TASK_ID_HELP),
            text("note", "What the worker should do, from the user."),
        },
        false,
        [ops](const Json& a) {
            return guarded(true, [&]() -> Reply {
                auto task = db::parse_task_id(arg(a, "task_id"));
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.send_back_task(root, task, arg(a, "note"), std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "write_report",
        "Create a detailed report the user or the task asked for, or the user agreed to (an analysis, an "
        "investigation, a review). Writes docs/REPORTS/REPORT-NNN-<title>.md with the title, author and date "
        "and returns its path; edit that file later with your own file-editing tool. It does not commit: a "
        "worker's report goes in with complete_task, ZUZ commits its own. Not for the summary of finished work "
        "\u2014 that is complete_task.",
        {
            text("title", "The report's title; also its file name."),
            text("body", "Markdown, without the title."),
        },
        false,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                // The operation's result is a path, and the reply adds a short lead-in to it.
                return "Report written: " + ops.write_report(root, arg(a, "title"), arg(a, "body"), std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "call_apm",
        "ZUZ only: hand a detailed plan to APM, zarv's planning agent. Leaves the brief for APM; its card "
        "appears on AGENTS and the user starts it there, then plans with it in its terminal. A new call "
        "replaces a brief still waiting; refused while APM runs.",
        {
            text("brief",
                 "At most 8,000 characters: the goal, decisions already taken, open questions, and the files APM "
                 "should read (paths, not copies). Its first line is the card's title."),
        },
        false,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.call_apm(root, arg(a, "brief"), std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "request_review",
        "ZUZ and APM only: start a review of a plan you wrote or changed, or of a code change you made "
        "yourself. Another agent reviews it beside you and writes its findings as a report in REPORTS; this "
        "call returns at once. Then tell the user to tell you when the review is done, and read the report "
        "then. One review of yours at a time; off in SETTINGS \u2192 go on without it.",
        {
            text("subject",
                 "At most 8,000 characters: what to review (paths, the commit range or git diff of your change), "
                 "the decisions taken, and what to read."),
        },
        false,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.request_review(root, arg(a, "subject"), std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "finish_review",
        "The reviewer only: your last action \u2014 your findings become a report in REPORTS for the agent that "
        "asked for the review. When the reply ends with \"Stop here\", take no further action.",
        {
            text("title", "A short title of what you reviewed."),
            text("findings",
                 "Markdown: what you read and checked, then each finding \u2014 failure or design, how likely in "
                 "real use, silent if missed, evidence (file:line, command output), a one-sentence scenario. Or "
                 "'Nothing of real impact' with what you checked."),
        },
        false,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.finish_review(root, arg(a, "title"), arg(a, "findings"), std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "qa_verdict",
        "QA only: your last action \u2014 the verdict on this task's submission and your findings. zarv keeps "
        "them, resets the worktree to the submission, and publishes the task, sends it back to its worker, or "
        "leaves it to the operator. When the reply ends with \"Stop here\", take no further action.",
        {
            text("verdict",
                 "pass: nothing worth fixing. fix: real findings the worker should fix. recheck: as fix, and the "
                 "fix touches ordering or concurrency, or adds a mechanism with no test, so QA checks it again. "
                 "operator: you or the worker cannot settle it here.",
                 values(db::VERDICTS)),
            text("findings",
                 "What you checked (the tests you ran and their result), then each finding: file:line, a "
                 "concrete scenario, why it matters; 'unsure' where you could not verify. For pass, what you "
                 "checked."),
        },
        false,
        [ops](const Json& a) {
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.qa_verdict(root, arg(a, "verdict"), arg(a, "findings"), std::nullopt);
            });
        },
    });

    tools.push_back(Tool{
        "complete_apm_run",
        "APM only: end this planning run after your report is written and committed. The host closes the "
        "session. Your last action; when the reply ends with \"Stop here\", take no further action.",
        {},
        false,
        [ops](const Json&) {
            // Takes no arguments; checked_arguments passes an empty object.
            return guarded(false, [&]() -> Reply {
                auto root = ops.resolve_project_root(std::nullopt);
                return ops.complete_apm_run(root, std::nullopt);
            });
        },
    });

    return tools;
}

}  // namespace

// ---- building and running ----------------------------------------------------------------------

Server build_server(const std::optional<std::string>& role, const Operations& ops) {
    // Every tool in the catalogue is registered first; the role only removes tools afterwards.
    Server server{std::string(SERVER_NAME), std::string(VERSION), std::string(INSTRUCTIONS)};
    for (Tool& tool : catalogue(ops)) server.add_tool(std::move(tool));
    // With no role, or a role missing from ROLE_TOOLS, all twelve tools stay. For "worker", every
    // name in ALL_TOOLS except complete_task and write_report is removed.
    if (role) {
        auto entry = std::find_if(ROLE_TOOLS.begin(), ROLE_TOOLS.end(),
                                  [&](const auto& e) { return e.first == *role; });
        if (entry != ROLE_TOOLS.end()) {
            for (const std::string& name : ALL_TOOLS)
                if (!entry->second.contains(name)) server.remove_tool(name);
        }
    }
    return server;
}

// Resolves the project root once before serving. If that fails, the process exits with 2 and a
// message on err without reading any request.
int main(std::istream& in, std::ostream& out, std::ostream& err) {
    try {
        tools::resolve_project_root();
    } catch (const tools::ToolError& e) {
        err << "zarv mcp server: " << e.what() << '\n';
        err.flush();
        return 2;
    }
    // The role decides which tools this server lists and accepts for its whole run.
    Server server = build_server(tools::role());
    server.run(in, out);
    // Reached at end of input or after a failed write.
    return 0;
}

int main() {
    stdio::use_utf8();
    // Unties the C++ streams from C stdio before any I/O, so the line loop does not pay for stdio
    // synchronisation.
    std::ios::sync_with_stdio(false);
    return main(std::cin, std::cout, std::cerr);
}

}  // namespace zarv::mcp_server
