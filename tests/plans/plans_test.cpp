// IDs, references, header values, dependency cycles, derived states and the
// plan tree reply, on records built in memory.
#include "plans/plans.hpp"

#include "review/review.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarv::plans {
namespace {

using detail::Derived;
using detail::IdMap;
using detail::Node;
using detail::Plan;

// The table pins the ID rule: lowercase ASCII letters and digits in parts joined by single
// hyphens, at most 64 characters. For example 32 + "-" + 31 is 64 and valid, while 32 + "-" + 32
// is 65 and invalid.
TEST(PlanIds, ValidAndInvalid) {
    struct Case {
        std::string id;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"v0-6", true},
        {"plan-part-1", true},
        {"a", true},
        {"0", true},
        {"2024-release-10", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {std::string(32, 'a') + "-" + std::string(31, 'b'), true},
        {std::string(32, 'a') + "-" + std::string(32, 'b'), false},
        {"", false},
        {"-", false},
        {"Auth", false},
        {"login_form", false},
        {"a--b", false},
        {"-a", false},
        {"a-", false},
        {"a b", false},
        {"a.b", false},
        {"caf\u00e9", false},
        {"a\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_id(c.id), c.valid) << c.id;
}

TEST(PlanRefs, SplitAcceptsNodeAndNodeSlashPlan) {
    // A bare node reference gives an empty plan part.
    EXPECT_EQ(split_ref("core"), (std::pair<std::string, std::optional<std::string>>{"core", std::nullopt}));
    EXPECT_EQ(split_ref("core/login"),
              (std::pair<std::string, std::optional<std::string>>{"core", "login"}));
    // Splitting checks the shape only; the parts are compared later, unchanged.
    EXPECT_EQ(split_ref(" Core /x y").first, " Core ");
}

// Refused shapes: empty input, an empty part on either side of a slash, or more than one slash.
// The message quotes the input as given.
TEST(PlanRefs, SplitRefusesOtherShapes) {
    for (std::string ref : {"", "core/", "/login", "core//login", "core/login/form", "/", "//"}) {
        try {
            split_ref(ref);
            ADD_FAILURE() << "accepted '" << ref << "'";
        } catch (const PlanError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + ref +
                          "' is not a plan reference: use <node> or <node>/<plan>, e.g. v1-2/login-form.");
        }
    }
}

// Twelve entries but eleven distinct ones, since "n3" appears twice, and the message counts 11.
// The root does not exist, so receiving the count message proves the count is checked before any
// file is read.
TEST(PlanRefs, TooManyDistinctReferencesAreRefusedBeforeAnyLookup) {
    // The root does not exist: the count is refused before the plan files are read.
    std::vector<std::string> refs;
    for (int i = 0; i < 11; ++i) refs.push_back("n" + std::to_string(i));
    refs.push_back("n3");
    try {
        check_refs("/nonexistent/zarv-plans-root", refs);
        ADD_FAILURE() << "eleven distinct references accepted";
    } catch (const PlanError& e) {
        EXPECT_STREQ(e.what(), "A card takes at most 10 plan references; got 11.");
    }
    // An empty list returns at once, without touching the missing root.
    EXPECT_TRUE(check_refs("/nonexistent/zarv-plans-root", {}).empty());
}

// ref_ids keeps listed nodes with valid IDs, and their plans that have valid IDs and are not
// ignored. Traced: auth keeps form and broken, since errors do not exclude a plan; Bad is dropped
// for its ID and local because it is ignored. Caps is dropped for its ID, only-ignored because it
// is unlisted, and no-node-file is kept with no plans.
TEST(PlanRefs, ReferableIdsSkipInvalidIgnoredAndUnlistedItems) {
    std::vector<Node> nodes(4);
    nodes[0].id = "auth";
    nodes[0].any_listed = true;
    auto plan = [](std::string id, bool ignored, std::vector<std::string> errors = {}) {
        Plan p;
        p.id = std::move(id);
        p.path = "docs/PLANS/auth/plans/" + p.id + ".md";
        p.ignored = ignored;
        p.errors = std::move(errors);
        return p;
    };
    nodes[0].plans = {plan("form", false), plan("Bad", false), plan("local", true),
                      plan("broken", false, {"Missing on disk."})};
    nodes[1].id = "Caps";
    nodes[1].any_listed = true;
    nodes[2].id = "only-ignored";
    nodes[2].any_listed = false;
    nodes[3].id = "no-node-file";
    nodes[3].any_listed = true;
    nodes[3].errors = {"The folder has no NODE.md."};
    const IdMap expected = {{"auth", {"form", "broken"}}, {"no-node-file", {}}};
    EXPECT_EQ(detail::ref_ids(nodes), expected);
}

TEST(PlanHeaders, DependsOnForms) {
    struct Case {
        std::string value;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a, b, a", {"a", "b"}},
        {"[a, b]", {"a", "b"}},
        {"  [ a ,b , ]  ", {"a", "b"}},
        {"[]", {}},
        {"", {}},
        {"  ", {}},
        {"[a, b", {"[a", "b"}},
        {"a, b]", {"a", "b]"}},
        {"[\"a\", 'b']", {"\"a\"", "'b'"}},
        {",,a,,", {"a"}},
        {"b\u00a0, a", {"b", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::depends_on(c.value), c.expected) << c.value;
}

TEST(PlanHeaders, ApplySetsTitleStatusAndDependencies) {
    Node node;
    // The status is trimmed, and the unknown key "other" is ignored without any error.
    detail::apply(node, {{"title", "Login"}, {"status", "  closed "}, {"depends_on", "[x, y]"}, {"other", "z"}});
    EXPECT_EQ(node.title, "Login");
    EXPECT_EQ(node.status, "closed");
    EXPECT_EQ(node.depends_on, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(node.errors.empty());

    Node defaults;
    // An empty title and a blank status fall back to the defaults: no title and "open".
    detail::apply(defaults, {{"title", ""}, {"status", "  "}});
    EXPECT_EQ(defaults.title, std::nullopt);
    EXPECT_EQ(defaults.status, "open");
    EXPECT_TRUE(defaults.depends_on.empty());
    EXPECT_TRUE(defaults.errors.empty());

    Plan plan;
    detail::apply(plan, {{"depends_on", "a"}});
    EXPECT_EQ(plan.status, "todo");
    EXPECT_EQ(plan.title, std::nullopt);
    EXPECT_TRUE(plan.errors.empty());
}

TEST(PlanHeaders, UnknownStatusesAreKeptAndReported) {
    struct Case {
        bool node;
        std::string status;
        std::string error;  // empty: allowed
    };
    const std::vector<Case> cases = {
        {true, "Open", "Unknown status 'Open' (use open or closed)."},
        {true, "done", "Unknown status 'done' (use open or closed)."},
        {true, "closed", ""},
        {false, "closed", "Unknown status 'closed' (use todo or done)."},
        {false, "DONE", "Unknown status 'DONE' (use todo or done)."},
        {false, "done", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors;
        std::string status;
        if (c.node) {
            Node n;
            n.errors = {"earlier"};
            detail::apply(n, {{"status", c.status}});
            errors = n.errors;
            status = n.status;
        } else {
            Plan p;
            p.errors = {"earlier"};
            detail::apply(p, {{"status", c.status}});
            errors = p.errors;
            status = p.status;
        }
        EXPECT_EQ(status, c.status);
        std::vector<std::string> expected = {"earlier"};
        if (!c.error.empty()) expected.push_back(c.error);
        EXPECT_EQ(errors, expected) << c.status;
    }
}

// place() returns the node folder plus the file name for a plan, or nullopt as the file for
// NODE.md. Only readme.md in any case is excluded, so "readme.md.md" counts, and ".md" counts
// under an invalid folder.
TEST(PlanPaths, Classification) {
    using detail::Place;
    struct Case {
        std::string path;
        std::optional<Place> place;
    };
    const std::vector<Case> cases = {
        {"docs/PLANS/auth/NODE.md", Place{"auth", std::nullopt}},
        {"docs/PLANS/auth/plans/form.md", Place{"auth", "form.md"}},
        {"docs/PLANS/Bad_Id/plans/.md", Place{"Bad_Id", ".md"}},
        {"docs/PLANS/auth/plans/readme.md.md", Place{"auth", "readme.md.md"}},
        {"docs/PLANS/README.md", std::nullopt},
        {"docs/PLANS/NODE.md", std::nullopt},
        {"docs/PLANS/auth/notes.md", std::nullopt},
        {"docs/PLANS/auth/node.md", std::nullopt},
        {"docs/PLANS/auth/plans/README.md", std::nullopt},
        {"docs/PLANS/auth/plans/ReadMe.md", std::nullopt},
        {"docs/PLANS/auth/plans/readme.md", std::nullopt},
        {"docs/PLANS/auth/plans/form.MD", std::nullopt},
        {"docs/PLANS/auth/plans/form.txt", std::nullopt},
        {"docs/PLANS/auth/plans/old/form.md", std::nullopt},
        {"docs/PLANS/auth/Plans/form.md", std::nullopt},
        {"docs/PLANS/auth/sub/NODE.md", std::nullopt},
        {"docs/PLANS/nested/", std::nullopt},
        {"docs/PLANS/auth/plans/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::place(c.path), c.place) << c.path;
}


// Nodes from a compact description: id and its depends_on entries.
std::vector<Node> graph(const std::vector<std::pair<std::string, std::vector<std::string>>>& shape) {
    std::vector<Node> nodes;
    for (const auto& [id, deps] : shape) {
        Node n;
        n.id = id;
        n.depends_on = deps;
        nodes.push_back(std::move(n));
    }
    return nodes;
}

// Each node gets its missing targets in entry order, then one message naming the other members of
// its cycle component in code-point order. A lone self-loop gets "names itself". Traced for the
// three-member case c→a, a→b, b→c: one component, so c is told "a, b", a is told "b, c" and b is
// told "a, c".
TEST(PlanDependencies, CycleAndMissingTargetTable) {
    using Errors = std::vector<std::vector<std::string>>;  // per node, in node order
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> shape;
        Errors expected;
    };
    const std::string self = "depends_on names itself.";
    auto cycle = [](const std::string& others) { return "depends_on forms a cycle with: " + others + "."; };
    auto missing = [](const std::string& id) { return "depends_on names '" + id + "', which is not a node."; };
    const std::vector<Case> cases = {
        {"no edges", {{"a", {}}, {"b", {"a"}}}, {{}, {}}},
        {"self-loop", {{"a", {"a"}}}, {{self}}},
        {"two-cycle", {{"a", {"b"}}, {"b", {"a"}}}, {{cycle("b")}, {cycle("a")}}},
        // Members are named in code-point order whatever the edge order.
        {"three-member component",
         {{"c", {"a"}}, {"a", {"b"}}, {"b", {"c"}}},
         {{cycle("a, b")}, {cycle("b, c")}, {cycle("a, c")}}},
        // One component although not every pair shares a loop.
        {"two loops through one node",
         {{"a", {"b", "c"}}, {"b", {"a"}}, {"c", {"a"}}},
         {{cycle("b, c")}, {cycle("a, c")}, {cycle("a, b")}}},
        {"self-loop on a cycle",
         {{"a", {"a", "b"}}, {"b", {"a"}}},
         {{cycle("b")}, {cycle("a")}}},
        {"node depending on a cycle",
         {{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}},
         {{}, {cycle("c")}, {cycle("b")}}},
        {"missing targets come before the cycle message",
         {{"a", {"ghost", "b", "a2"}}, {"b", {"a"}}},
         {{missing("ghost"), missing("a2"), cycle("b")}, {cycle("a")}}},
        // Entries are compared unchanged: case and blanks make another name.
        {"names compared exactly", {{"a", {"A", " a"}}}, {{missing("A"), missing(" a")}}},
        // Folders with invalid IDs are still targets.
        {"invalid id is a known target", {{"Bad_Id", {"ok"}}, {"ok", {"Bad_Id"}}},
         {{cycle("ok")}, {cycle("Bad_Id")}}},
        {"two separate cycles",
         {{"a", {"b"}}, {"b", {"a"}}, {"c", {"d"}}, {"d", {"c", "d"}}, {"e", {"e", "a"}}},
         {{cycle("b")}, {cycle("a")}, {cycle("d")}, {cycle("c")}, {self}}},
    };
    for (const auto& c : cases) {
        std::vector<Node> nodes = graph(c.shape);
        // A prior error on each node shows that check appends rather than replacing.
        for (auto& n : nodes) n.errors = {"from the header"};
        detail::check(nodes);
        ASSERT_EQ(nodes.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::vector<std::string> expected = {"from the header"};
            expected.insert(expected.end(), c.expected[i].begin(), c.expected[i].end());
            EXPECT_EQ(nodes[i].errors, expected) << c.name << ", node " << nodes[i].id;
            // The row keeps every entry as read.
            EXPECT_EQ(nodes[i].depends_on, c.shape[i].second) << c.name;
        }
    }
}

TEST(PlanDependencies, LongChainsNeedNoDeepRecursion) {
    auto ring = [](int n, bool closed) {
        IdMap edges;
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> next;
            if (i + 1 < n) next.push_back("n" + std::to_string(i + 1));
            else if (closed) next.push_back("n0");
            edges.emplace_back("n" + std::to_string(i), std::move(next));
        }
        return edges;
    };
    // An open chain of 200,000 links has no cycle, and the test expects the walk to finish without
    // deep recursion.
    EXPECT_TRUE(detail::cycles(ring(200000, false)).empty());
    // A closed chain is one component: every member is told all the others.
    const IdMap result = detail::cycles(ring(300, true));
    // In a closed ring of 300, every node is reported with the 299 others, sorted and never
    // including itself.
    ASSERT_EQ(result.size(), 300u);
    for (const auto& [id, others] : result) {
        ASSERT_EQ(others.size(), 299u);
        EXPECT_TRUE(std::is_sorted(others.begin(), others.end()));
        EXPECT_EQ(std::find(others.begin(), others.end(), id), others.end());
    }
}

// Every plan gets the same ID and path, so rows differ only in status and errors.
Plan plan_of(const std::string& status, std::vector<std::string> errors = {}) {
    Plan p;
    p.id = "p";
    p.path = "docs/PLANS/x/plans/p.md";
    p.status = status;
    p.errors = std::move(errors);
    return p;
}

TEST(PlanDerivedState, Table) {
    struct Case {
        std::string name;
        std::string status;
        std::vector<Plan> plans;
        std::vector<std::string> node_errors;
        Derived expected;
    };
    const std::vector<std::string> err = {"depends_on names 'x', which is not a node."};
    // Derived is {state, reason, done, total}. done counts plans with status "done" and no errors,
    // so a done plan with "Missing on disk." is not counted (1 of 2). For a closed node, "no
    // plans" is tested first, then "not every plan done", then node errors. Any other status is
    // derived like open: not_planned with no plans, in_progress until all are done, then
    // awaiting_closure.
    const std::vector<Case> cases = {
        {"closed, no plans", "closed", {}, {}, {"inconsistent", "Closed, but it has no plans.", 0, 0}},
        {"closed, no plans, with errors", "closed", {}, err,
         {"inconsistent", "Closed, but it has no plans.", 0, 0}},
        {"closed, a done plan with an error", "closed",
         {plan_of("done"), plan_of("done", {"Missing on disk."})}, {},
         {"inconsistent", "Closed, but not every plan is done.", 1, 2}},
        {"closed, a todo plan", "closed", {plan_of("done"), plan_of("todo")}, {},
         {"inconsistent", "Closed, but not every plan is done.", 1, 2}},
        {"closed, all done, node errors", "closed", {plan_of("done")}, err,
         {"inconsistent", "Closed, but its files have errors.", 1, 1}},
        {"closed, all done", "closed", {plan_of("done"), plan_of("done")}, {}, {"closed", std::nullopt, 2, 2}},
        {"open, no plans, errors", "open", {}, err, {"not_planned", std::nullopt, 0, 0}},
        {"open, some done", "open", {plan_of("done"), plan_of("todo")}, {}, {"in_progress", std::nullopt, 1, 2}},
        {"open, a status outside the allowed ones", "open", {plan_of("Done")}, {},
         {"in_progress", std::nullopt, 0, 1}},
        {"open, all done with node errors", "open", {plan_of("done")}, err,
         {"awaiting_closure", std::nullopt, 1, 1}},
        {"unknown node status is derived like open", "Closed", {plan_of("done")}, {},
         {"awaiting_closure", std::nullopt, 1, 1}},
        {"unknown node status, no plans", "done", {}, {}, {"not_planned", std::nullopt, 0, 0}},
    };
    for (const auto& c : cases) {
        Node node;
        node.id = "x";
        node.status = c.status;
        node.plans = c.plans;
        node.errors = c.node_errors;
        EXPECT_EQ(detail::derived(node), c.expected) << c.name;
    }
}

TEST(PlanTreeReply, RowsCarryEveryFieldInOrder) {
    detail::Collected collected;
    Node bare;
    bare.id = "bare";
    bare.errors = {"The folder has no NODE.md."};
    Node full;
    full.id = "full";
    full.node_file = "docs/PLANS/full/NODE.md";
    full.title = "Full node";
    full.status = "open";
    full.depends_on = {"bare", "ghost"};
    full.errors = {"depends_on names 'ghost', which is not a node."};
    full.plans = {plan_of("done"), plan_of("todo", {"Missing on disk.", "Unknown status 'x' (use todo or done)."})};
    full.plans[0].title = "First";
    collected.nodes = {bare, full};
    collected.errors = {{"docs/PLANS", "1 more node folders not read (at most 200)."}};

    // Field order is fixed: id, title, status, derived, reason, done, total, depends_on, path
    // (from node_file), plans, errors. A plan's errors join with one space into "error", or null
    // when there are none.
    const json_text::Json reply = detail::reply(collected);
    EXPECT_EQ(json_text::dump(reply),
              R"({"nodes": [{"id": "bare", "title": null, "status": "open", "derived": "not_planned", )"
              R"("reason": null, "done": 0, "total": 0, "depends_on": [], "path": null, "plans": [], )"
              R"("errors": ["The folder has no NODE.md."]}, )"
              R"({"id": "full", "title": "Full node", "status": "open", "derived": "in_progress", "reason": null, )"
              R"("done": 1, "total": 2, "depends_on": ["bare", "ghost"], "path": "docs/PLANS/full/NODE.md", )"
              R"("plans": [{"id": "p", "title": "First", "status": "done", "path": "docs/PLANS/x/plans/p.md", )"
              R"("error": null}, {"id": "p", "title": null, "status": "todo", "path": "docs/PLANS/x/plans/p.md", )"
              R"("error": "Missing on disk. Unknown status 'x' (use todo or done)."}], )"
              R"("errors": ["depends_on names 'ghost', which is not a node."]}], )"
              R"("errors": [{"path": "docs/PLANS", "reason": "1 more node folders not read (at most 200)."}]})");

    detail::Collected empty;
    // An empty collection still writes both arrays.
    EXPECT_EQ(json_text::dump(detail::reply(empty)), R"({"nodes": [], "errors": []})");
}

TEST(PlanTreeReply, SizeCountsEscapedCharacters) {
    struct Case {
        std::string value;
        std::size_t size;  // characters of the string written as JSON
    };
    const std::vector<Case> cases = {
        {"abc", 5},
        {"\t\"\\\n\r\b\f", 2 + 7 * 2},
        {std::string("\x01", 1), 2 + 6},
        {"\x7f", 2 + 6},
        {"\u00e9", 2 + 6},
        {"\ufffd", 2 + 6},
        {"\U0001F600", 2 + 12},
        {"~ ", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(review::detail::json_size(json_text::Json(c.value)), c.size) << c.value;
    // An object counts ": " and ", " separators, the same spacing dump() writes in the reply test.
    EXPECT_EQ(review::detail::json_size(json_text::Json::parse(R"({"a": [1, null, true]})")),
              std::string(R"({"a": [1, null, true]})").size());
}

// The é is counted in json_size's measure, six characters rather than its two UTF-8 bytes. A cap
// equal to the size keeps the reply, and one below replaces it with too_large and the measured
// size.
TEST(PlanTreeReply, CapIncludesItsLimit) {
    json_text::Json reply = json_text::Json::parse(R"({"nodes": [], "errors": []})");
    reply["nodes"].push_back("\u00e9" + std::string(100, 'x'));
    const std::size_t size = review::detail::json_size(reply);
    EXPECT_EQ(detail::capped(reply, size), reply);
    EXPECT_EQ(json_text::dump(detail::capped(reply, size - 1)),
              R"({"too_large": true, "size": )" + std::to_string(size) + "}");
}

}  // namespace
}  // namespace zarv::plans
