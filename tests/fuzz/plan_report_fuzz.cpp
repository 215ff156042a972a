// Reading plan files and reports: the input is the file (a node file, a plan
// file and a report all hold it), read as the plan tree and the reports list
// read theirs, and the small parsers of their values get it too.  Every read
// gives a value or an error text, in valid UTF-8.
#include "fuzz_support.hpp"

#include "json_text.hpp"
#include "plans/plans.hpp"
#include "review/review.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;

namespace {

const std::string NODE_FILE = "docs/PLANS/v1-2/NODE.md";
const std::string PLAN_FILE = "docs/PLANS/v1-2/plans/login-form.md";
const std::string REPORT_FILE = "docs/REPORTS/REPORT-001-findings.md";

void check_header(const plans::detail::Header& header) {
    fuzz::require(header.fields.has_value() != header.reason.has_value(), "a header with both or neither");
    if (header.reason) fuzz::require(text::valid_utf8(*header.reason), "a header reason is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = fuzz::scratch() / "plans";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const std::string& rel : {NODE_FILE, PLAN_FILE, REPORT_FILE}) fuzz::write_file(root / rel, input);
    // Values reach the small parsers as text: the files are read with
    // replacement, git's names are decoded so too.
    const std::string value = text::to_valid_utf8(input);

    // The plan files as the tree reads them.
    auto read_header = [&](auto& item, const std::string& file) {
        const plans::detail::Header header = plans::detail::header(root, file);
        check_header(header);
        if (header.fields) plans::detail::apply(item, *header.fields);
    };
    plans::detail::Node node;
    node.id = "v1-2";
    node.node_file = NODE_FILE;
    read_header(node, NODE_FILE);
    plans::detail::Plan plan;
    plan.id = "login-form";
    plan.path = PLAN_FILE;
    read_header(plan, PLAN_FILE);
    node.plans.push_back(plan);
    // Its dependencies against a second node that names it back.
    plans::detail::Node other;
    other.id = "v1-3";
    other.depends_on = plans::detail::depends_on(value);
    node.depends_on.push_back("v1-3");
    std::vector<plans::detail::Node> nodes{node, other};
    plans::detail::check(nodes);
    (void)plans::detail::derived(nodes[0]);
    for (const plans::detail::Node& n : nodes)
        for (const std::string& error : n.errors) fuzz::require(text::valid_utf8(error), "a node error is not UTF-8");
    (void)plans::detail::place(value);
    (void)plans::valid_id(value);
    try {
        (void)plans::split_ref(value);
    } catch (const plans::PlanError&) {
    }

    // The report as the reports list reads it.
    const review::ReportSource source{std::string("main"), root, std::nullopt, std::nullopt};
    std::optional<json_text::Json> row = review::detail::report_entry(source, REPORT_FILE);
    fuzz::require(row.has_value(), "a readable report gave no row");
    fuzz::require(text::valid_utf8(json_text::dump(*row, json_text::Style::Spaced, false)), "a row is not UTF-8");
    (void)review::detail::heading(value);
    (void)review::detail::author_line(value);
    (void)review::detail::is_report(value);
    return 0;
}
