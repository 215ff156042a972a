// The tools' own work.  Until it is written, every tool refuses with a
// ToolError, so an agent that calls one is told plainly instead of failing.
#include "tools/tools.hpp"

namespace zarv::tools {

namespace {
// Because this is marked noreturn, each stub below may end without a return statement even though
// it declares a value result. The ToolError text reaches the agent unchanged.
[[noreturn]] void not_yet() { throw ToolError("Not available yet."); }
}  // namespace

// Every parameter is unnamed because none is read. The call refuses before touching the root, the
// environment or any text.
CreatedTask create_task_card(const fs::path&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::optional<std::vector<std::string>>&,
                             const std::optional<Env>&, const std::optional<std::vector<std::string>>&) {
    not_yet();
}

CompletedTask complete_task(const fs::path&, std::int64_t, const std::string&, const std::string&,
                            const std::optional<Env>&) {
    not_yet();
}

// The read-only list refuses in the same way, so a caller gets a ToolError rather than an empty
// object.
nlohmann::ordered_json list_tasks(const fs::path&, const std::optional<std::string>&) { not_yet(); }

orchestrator::CancelResult cancel_task(const fs::path&, std::int64_t, const std::string&,
                                       const std::optional<Env>&) {
    not_yet();
}

std::string write_report(const fs::path&, const std::string&, const std::string&, const std::optional<Env>&) {
    not_yet();
}

std::string call_apm(const fs::path&, const std::string&, const std::optional<Env>&) { not_yet(); }

std::string publish_task(const fs::path&, std::int64_t, const std::optional<Env>&) { not_yet(); }

std::string send_back_task(const fs::path&, std::int64_t, const std::string&, const std::optional<Env>&) {
    not_yet();
}

std::string qa_verdict(const fs::path&, const std::string&, const std::string&, const std::optional<Env>&) {
    not_yet();
}

std::string complete_apm_run(const fs::path&, const std::optional<Env>&) { not_yet(); }

std::string request_review(const fs::path&, const std::string&, const std::optional<Env>&) { not_yet(); }

std::string finish_review(const fs::path&, const std::string&, const std::string&, const std::optional<Env>&) {
    not_yet();
}

// Though it is a text helper rather than a tool, report_slug also throws, so nothing that derives
// a report file name from it gets a name here.
std::string report_slug(const std::string&) { not_yet(); }

}  // namespace zarv::tools
