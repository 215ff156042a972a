// Plan files under docs/PLANS: reading them, the plan tree the app shows, and
// the check of a task card's plan references.
//
// The planning agents keep their plans as ordinary project files: one folder
// per node, each with a NODE.md and any number of plan files in its `plans`
// subfolder.  The system never writes them.  Files are found through git's
// lists exactly as the folder view finds them, so the tree never shows a file
// the folder view would not open, and every problem is an error text on its
// node, its plan or the project rather than a dropped entry.  Only a failing
// or overflowing git list makes a read fail.
#pragma once

#include "json_text.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::plans {

// The plans folder, relative to the project root in git's form.
inline constexpr std::string_view PLANS_DIRNAME = "docs/PLANS";
// A node's own file, compared exactly (case-sensitive).
inline constexpr std::string_view NODE_FILENAME = "NODE.md";
// Node folders read by one collection.
inline constexpr std::size_t MAX_NODES = 200;
// Plan files read by one collection, over all nodes together.
inline constexpr std::size_t MAX_PLANS = 2000;
// Most plan references on one task card.
inline constexpr std::size_t MAX_REFS = 10;
// Longest ID, in characters.
inline constexpr std::size_t ID_MAX = 64;

inline constexpr std::string_view BAD_ID =
    "IDs use a\u2013z, 0\u20139 and hyphens, at most 64 characters (e.g. v0-6, plan-part-1).";
inline constexpr std::string_view IGNORED =
    "Ignored by git: never committed, and PLAN-TREE cannot open it.";
// The first status of each list is the default.
inline constexpr std::array<std::string_view, 2> NODE_STATUSES = {"open", "closed"};
inline constexpr std::array<std::string_view, 2> PLAN_STATUSES = {"todo", "done"};
inline constexpr std::string_view REF_HELP = "use <node> or <node>/<plan>, e.g. v1-2/login-form";

// A plan reference that does not resolve; the message lists the valid IDs.
class PlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when `name` is a valid node or plan ID: at most ID_MAX characters of
// lower-case ASCII letters and digits in groups joined by single hyphens.
bool valid_id(std::string_view name);

// Splits a plan reference into its node ID and, when given, its plan ID.
// Throws PlanError for a text that is not of the form node or node/plan.
std::pair<std::string, std::optional<std::string>> split_ref(std::string_view ref);

// Checks a card's plan references against the plan files of the project at
// `root`; returns them with repeats collapsed, in order of first appearance.
// Throws PlanError for too many references or the first that does not
// resolve; a failing git list reaches the caller as review::ReviewError.
std::vector<std::string> check_refs(const std::filesystem::path& root,
                                    const std::vector<std::string>& refs);

// The plan tree reply: {"nodes": [...], "errors": [...]}, or
// {"too_large": true, "size": N} when it would not fit in one reply.
json_text::Json read_tree(const std::filesystem::path& root);

namespace detail {

// Header fields as the frontmatter grammar returns them.
using Fields = std::map<std::string, std::string>;

// One plan file.
struct Plan {
    std::string id;
    std::string path;
    bool ignored = false;
    std::optional<std::string> title;
    std::string status{PLAN_STATUSES[0]};
    std::vector<std::string> errors;
};

// One node folder.
struct Node {
    std::string id;
    std::optional<std::string> node_file;
    bool node_ignored = false;
    bool any_listed = false;
    std::optional<std::string> title;
    std::string status{NODE_STATUSES[0]};
    std::vector<std::string> depends_on;
    std::vector<std::string> errors;
    std::vector<Plan> plans;
};

// A project-level error row; `path` is always PLANS_DIRNAME.
struct ProjectError {
    std::string path;
    std::string reason;

    bool operator==(const ProjectError&) const = default;
};

struct Collected {
    std::vector<Node> nodes;
    std::vector<ProjectError> errors;
};

// Where a counted path belongs: its node folder, and the plan file name (with
// its ".md") or nothing for the node file.
struct Place {
    std::string folder;
    std::optional<std::string> plan_file;

    bool operator==(const Place&) const = default;
};

// Exactly one of the two is set.
struct Header {
    std::optional<Fields> fields;
    std::optional<std::string> reason;
};

// An ordered mapping of IDs to IDs (node order is kept).
using IdMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The state a node's plans give it.
struct Derived {
    std::string state;
    std::optional<std::string> reason;
    std::size_t done = 0;
    std::size_t total = 0;

    bool operator==(const Derived&) const = default;
};

// Every file git ignores below the plans folder, in NFC, in git's order.
std::vector<std::string> ignored(const std::filesystem::path& root);

// Classifies a path of git's lists; nothing when the path is not counted.
std::optional<Place> place(std::string_view path);

// Reads the header of a counted file; expected failures become the reason.
Header header(const std::filesystem::path& root, std::string_view rel);

// Splits a depends_on value: "a, b", "[a, b]" and "[]" alike.
std::vector<std::string> depends_on(std::string_view value);

// Applies header fields to a node or plan.
void apply(Node& node, const Fields& fields);
void apply(Plan& plan, const Fields& fields);

// Finds and reads every node and plan.
Collected collect(const std::filesystem::path& root);

// collect() followed by the dependency checks.
Collected tree(const std::filesystem::path& root);

// Appends the dependency errors of the nodes.
void check(std::vector<Node>& nodes);
void check_edges(std::vector<Node>& items, std::string_view kind);

// Strongly connected components of the edge map that form a cycle: each
// member mapped to the other members in code-point order, a lone member that
// names itself mapped to itself.
IdMap cycles(const IdMap& edges);

Derived derived(const Node& node);

// The nodes and plans a card may refer to.
IdMap ref_ids(const std::vector<Node>& nodes);

// The reply of the plan tree before its size is measured.
json_text::Json reply(const Collected& collected);

// `value` itself when its JSON size (review::detail::json_size) is at most
// `cap`, else {"too_large": true, "size": N}.
json_text::Json capped(json_text::Json value, std::size_t cap);

}  // namespace detail

}  // namespace zarv::plans
