// One line of input to the tool server, through its per-line entry, with the
// tools' logic replaced by stand-ins that echo their arguments or refuse.
// Whatever the line, the server answers with one JSON-RPC message (or
// nothing), in valid UTF-8, that reads back as JSON; a request it could read
// (an object with a method) is answered with its own id.
#include "fuzz_support.hpp"

#include "json_text.hpp"
#include "mcp/mcp_server.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;
using Json = json_text::Json;

namespace {

// A refusal chosen by the first letter of a text argument: "!" the tools'
// error, "?" a data error, "#" any other error.
void maybe_refuse(const std::string& text) {
    if (text.empty()) return;
    if (text[0] == '!') throw tools::ToolError(text);
    if (text[0] == '?') throw db::ZarvDataError(text);
    if (text[0] == '#') throw std::runtime_error(text);
}

mcp_server::Operations stand_ins() {
    mcp_server::Operations ops;
    ops.resolve_project_root = [](const std::optional<tools::Env>&) { return std::filesystem::path("/project"); };
    ops.resolve_task_id = [](const std::optional<tools::Env>&) -> std::int64_t { return 5; };
    ops.create_task_card = [](const std::filesystem::path&, const std::string& name, const std::string&,
                              const std::string&, const std::string&,
                              const std::optional<std::vector<std::string>>&, const std::optional<tools::Env>&,
                              const std::optional<std::vector<std::string>>& depends_on) {
        maybe_refuse(name);
        std::vector<std::int64_t> deps;
        if (depends_on) deps.assign(depends_on->size() % 4, 7);
        return tools::CreatedTask{"TASK-013", "docs/TASKS/TASK-013.md", "0123456789abcdef", deps};
    };
    ops.complete_task = [](const std::filesystem::path&, std::int64_t, const std::string& changes,
                           const std::string&, const std::optional<tools::Env>&) {
        maybe_refuse(changes);
        return tools::CompletedTask{"TASK-005", "awaiting_publication", 12, "fedcba9876543210", changes == "again"};
    };
    ops.list_tasks = [](const std::filesystem::path&, const std::optional<std::string>& plan_ref) {
        if (plan_ref) maybe_refuse(*plan_ref);
        return Json{{"tasks", Json::array()}, {"plan_ref", plan_ref ? Json(*plan_ref) : Json()}};
    };
    ops.cancel_task = [](const std::filesystem::path&, std::int64_t task, const std::string& reason,
                         const std::optional<tools::Env>&) {
        maybe_refuse(reason);
        return orchestrator::CancelResult{db::format_task_id(task), "Name", "running", true};
    };
    auto echo_task = [](const std::filesystem::path&, std::int64_t task, const std::optional<tools::Env>&) {
        return db::format_task_id(task);
    };
    ops.publish_task = echo_task;
    ops.send_back_task = [](const std::filesystem::path&, std::int64_t, const std::string& note,
                            const std::optional<tools::Env>&) {
        maybe_refuse(note);
        return note;
    };
    auto echo_two = [](const std::filesystem::path&, const std::string& a, const std::string& b,
                       const std::optional<tools::Env>&) {
        maybe_refuse(a);
        return a + b;
    };
    auto echo_one = [](const std::filesystem::path&, const std::string& a, const std::optional<tools::Env>&) {
        maybe_refuse(a);
        return a;
    };
    ops.write_report = echo_two;
    ops.qa_verdict = echo_two;
    ops.finish_review = echo_two;
    ops.call_apm = echo_one;
    ops.request_review = echo_one;
    ops.complete_apm_run = [](const std::filesystem::path&, const std::optional<tools::Env>&) {
        return std::string("Run ended. Stop here.");
    };
    return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const mcp_server::Server server = mcp_server::build_server(std::nullopt, stand_ins());
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> answer = server.handle_line(line);
    if (!answer) return 0;
    fuzz::require(text::valid_utf8(*answer), "the answer is not UTF-8");
    fuzz::require(answer->find('\n') == std::string::npos, "the answer is not one line");
    Json reply;
    try {
        reply = json_text::read(*answer);
    } catch (const json_text::ReadError& e) {
        fuzz::broken(std::string("the answer is not JSON: ") + e.what());
    }
    fuzz::require(reply.is_object() && reply.value("jsonrpc", "") == "2.0", "the answer is not JSON-RPC");
    fuzz::require(reply.contains("result") != reply.contains("error"), "the answer has no single outcome");

    // A request the server could read is answered with its own id.
    Json request;
    try {
        request = json_text::read(line, json_text::ReadOptions{.repair_utf8 = true, .repair_surrogates = true});
    } catch (const json_text::ReadError&) {
        fuzz::require(reply["id"].is_null() && reply["error"]["code"] == mcp_server::PARSE_ERROR,
                      "an unreadable line was not answered as a parse error");
        return 0;
    }
    // (Only a message without a method, which is no request, is answered
    // with a null id.)
    if (request.is_object() && request.contains("method") && request.contains("id") &&
        (request["id"].is_string() || request["id"].is_number()))
        fuzz::require(reply["id"] == request["id"], "the answer's id is not the request's");
    return 0;
}
