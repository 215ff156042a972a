// Plan references and the plan tree reply over real repositories.
#include "plans/plans.hpp"

#include "review/review.hpp"
#include "support/plans_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarv::plans {
namespace {

namespace fs = std::filesystem;
using zarv::testing::sh;

// Adds to PlanRepoTest one helper that folds check_refs's two outcomes into a single string, so
// each table case can state an acceptance or a refusal the same way.
class PlanProject : public zarv::testing::PlanRepoTest {
protected:
    // The message check_refs refuses `refs` with, or "accepted: ..." .
    std::string refusal(const std::vector<std::string>& refs) {
        // check_refs either returns the references it accepts or throws PlanError with the
        // user-facing message; any other exception is not caught here and fails the test.
        try {
            std::string out = "accepted:";
            // The accepted references are joined with single spaces after "accepted:", so an empty
            // list gives just "accepted:".
            for (const auto& r : check_refs(proj(), refs)) out += " " + r;
            return out;
        } catch (const PlanError& e) {
            return e.what();
        }
    }
};

const std::string NODE = "---\ntitle: N\n---\n";
const std::string PLAN = "---\nstatus: todo\n---\n";

TEST_F(PlanProject, CheckRefsMessageTable) {
    // One rule ignores the whole hidden folder and one ignores the single plan local.md, so the
    // table can show that ignored files are not referable.
    put(".gitignore", "docs/PLANS/hidden/\ndocs/PLANS/core/plans/local.md\n");
    put("docs/PLANS/core/NODE.md", NODE);
    put("docs/PLANS/core/plans/login.md", PLAN);
    put("docs/PLANS/core/plans/local.md", PLAN);      // ignored by git
    put("docs/PLANS/core/plans/Bad.md", PLAN);        // invalid ID
    put("docs/PLANS/core/plans/broken.md", "no header");  // unreadable, still referable
    put("docs/PLANS/draft/plans/idea.md", PLAN);      // no NODE.md, still referable
    // The empty node has a header but no plans folder, which the table expects to list as "none
    // yet".
    put("docs/PLANS/empty/NODE.md", "---\nstatus: closed\n---\n");
    put("docs/PLANS/hidden/NODE.md", NODE);           // every file ignored
    put("docs/PLANS/Caps/NODE.md", NODE);             // invalid ID
    // depends_on names the node itself and a folder that does not exist; the table still accepts
    // loop, so such tree errors do not affect whether a node can be referred to.
    put("docs/PLANS/loop/NODE.md", "---\ndepends_on: loop, ghost\n---\n");  // errors do not matter

    // The list that ends every node refusal, sorted by ID: hidden (all files ignored) and Caps
    // (invalid ID) are left out, while draft (no NODE.md) is included.
    const std::string nodes = " Nodes: core, draft, empty, loop.";
    // Every malformed reference gets this text after a quote and the reference itself, then the
    // node list.
    const std::string help = "' is not a plan reference: use <node> or <node>/<plan>, e.g. v1-2/login-form.";
    struct Case {
        std::vector<std::string> refs;
        std::string result;
    };
    // The expectations show that a repeated reference is accepted once, that a leading space or a
    // different case does not match a node, and that a bad node is reported before its plan part
    // is looked at.
    const std::vector<Case> cases = {
        {{"core", "core", "core/login"}, "accepted: core core/login"},
        {{"core/broken", "draft/idea", "draft", "loop", "empty"},
         "accepted: core/broken draft/idea draft loop empty"},
        {{"core/"}, "'core/" + help + nodes},
        {{"/login"}, "'/login" + help + nodes},
        {{"core//login"}, "'core//login" + help + nodes},
        {{"core/login/form"}, "'core/login/form" + help + nodes},
        {{""}, "'" + help + nodes},
        {{"ghost"}, "'ghost' is not a node in docs/PLANS." + nodes},
        {{" core"}, "' core' is not a node in docs/PLANS." + nodes},
        {{"CORE"}, "'CORE' is not a node in docs/PLANS." + nodes},
        {{"hidden"}, "'hidden' is not a node in docs/PLANS." + nodes},
        {{"Caps/x"}, "'Caps' is not a node in docs/PLANS." + nodes},
        {{"core/local"}, "'local' is not a plan of core. Its plans: broken, login."},
        {{"core/Bad"}, "'Bad' is not a plan of core. Its plans: broken, login."},
        {{"empty/x"}, "'x' is not a plan of empty. Its plans: none yet."},
        // The first bad reference decides.
        {{"core", "ghost", "core/"}, "'ghost' is not a node in docs/PLANS." + nodes},
        // Ten distinct references go on to be looked up.
        {{"core", "draft", "empty", "loop", "core/login", "core/broken", "draft/idea", "core", "x1", "x2", "x3"},
         "'x1' is not a node in docs/PLANS." + nodes},
    };
    // The label wraps each reference in brackets, so an empty reference or a leading space is
    // still visible when a case fails.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& r : c.refs) label += "[" + r + "]";
        EXPECT_EQ(refusal(c.refs), c.result) << label;
    }
}

// With no node folder at all, an empty list is still accepted, and every refusal ends with the
// "none yet" tail instead of a node list.
TEST_F(PlanProject, CheckRefsWithoutReferableNodes) {
    const std::string none = " Nodes: none yet (docs/PLANS has no nodes).";
    EXPECT_EQ(refusal({}), "accepted:");
    EXPECT_EQ(refusal({"core"}), "'core' is not a node in docs/PLANS." + none);
    EXPECT_EQ(refusal({"a/b/c"}),
              "'a/b/c' is not a plan reference: use <node> or <node>/<plan>, e.g. v1-2/login-form." + none);
    // A node whose folder is ignored as a whole still leaves the project with no referable nodes.
    put(".gitignore", "docs/PLANS/secret/\n");
    put("docs/PLANS/secret/NODE.md", NODE);
    EXPECT_EQ(refusal({"secret"}), "'secret' is not a node in docs/PLANS." + none);
}

// plain lies under root() but outside the fixture's repository; the ceiling variable stops git
// from searching at root() and above, so git finds no repository there.
TEST_F(PlanProject, CheckRefsPassesGitFailuresOn) {
    const fs::path plain = root() / "plain";
    fs::create_directories(plain);
    setenv("GIT_CEILING_DIRECTORIES", root().c_str(), 1);
    // An empty reference list is answered without a git failure, while a real reference or a tree
    // read lets the git failure through as ReviewError.
    EXPECT_TRUE(check_refs(plain, {}).empty());
    EXPECT_THROW(check_refs(plain, {"core"}), review::ReviewError);
    EXPECT_THROW(read_tree(plain), review::ReviewError);
    // The variable is removed again so that later tests in the same process can find repositories
    // normally.
    unsetenv("GIT_CEILING_DIRECTORIES");
}

TEST_F(PlanProject, NodesAndPlansPastTheLimitsAreNotReferable) {
    // seq -w pads the numbers (p0001 … p2000), and `printf --` keeps the format, which starts with
    // dashes, from being read as an option.
    sh("mkdir -p docs/PLANS/a/plans && for j in $(seq -w 1 2000); do "
       "printf -- '---\\nstatus: done\\n---\\n' > docs/PLANS/a/plans/p$j.md; done",
       proj());
    put("docs/PLANS/b/plans/late.md", PLAN);
    // All 2000 of a's plans and the node b stay referable, yet b's own plan, read after a's, is
    // expected to be missing from b's plan list.
    EXPECT_EQ(refusal({"a/p2000", "b"}), "accepted: a/p2000 b");
    EXPECT_EQ(refusal({"b/late"}), "'late' is not a plan of b. Its plans: none yet.");
}

TEST_F(PlanProject, TreeReplyOfAProject) {
    // A file directly in docs/PLANS is not a node folder and does not appear in the reply.
    put("docs/PLANS/README.md", "About the plans.\n");
    // auth is closed but depends on core, which depends back on auth, and on ghost, which does not
    // exist; the reply marks it inconsistent and lists both errors.
    put("docs/PLANS/auth/NODE.md", "---\ntitle: Auth\nstatus: closed\ndepends_on: [core, ghost]\n---\n");
    put("docs/PLANS/auth/plans/form.md", "---\ntitle: Form\nstatus: done\n---\n");
    put("docs/PLANS/core/NODE.md", "---\ntitle: Core\ndepends_on: auth\n---\n");
    put("docs/PLANS/core/plans/api.md", "---\nstatus: done\n---\n");
    // A capitalised "Done" is kept as written, gets an error, and does not count as done, so core
    // shows 1 of 2.
    put("docs/PLANS/core/plans/db.md", "---\nstatus: Done\n---\n");
    put("docs/PLANS/loose/plans/x.md", "---\ntitle: \"\u00e9t\u00e9\"\n---\n");
    const json_text::Json tree = read_tree(proj());
    // The expected dump shows nodes sorted by ID, each with the same fixed key order, and null for
    // fields that are absent.
    EXPECT_EQ(json_text::dump(tree),
              R"({"nodes": [{"id": "auth", "title": "Auth", "status": "closed", "derived": "inconsistent", )"
              R"("reason": "Closed, but its files have errors.", "done": 1, "total": 1, )"
              R"("depends_on": ["core", "ghost"], "path": "docs/PLANS/auth/NODE.md", )"
              R"("plans": [{"id": "form", "title": "Form", "status": "done", "path": "docs/PLANS/auth/plans/form.md", "error": null}], )"
              R"("errors": ["depends_on names 'ghost', which is not a node.", "depends_on forms a cycle with: core."]}, )"
              R"({"id": "core", "title": "Core", "status": "open", "derived": "in_progress", "reason": null, )"
              R"("done": 1, "total": 2, "depends_on": ["auth"], "path": "docs/PLANS/core/NODE.md", )"
              R"("plans": [{"id": "api", "title": null, "status": "done", "path": "docs/PLANS/core/plans/api.md", "error": null}, )"
              R"({"id": "db", "title": null, "status": "Done", "path": "docs/PLANS/core/plans/db.md", )"
              R"("error": "Unknown status 'Done' (use todo or done)."}], )"
              R"("errors": ["depends_on forms a cycle with: auth."]}, )"
              R"({"id": "loose", "title": null, "status": "open", "derived": "in_progress", "reason": null, )"
              R"("done": 0, "total": 1, "depends_on": [], "path": null, )"
              R"("plans": [{"id": "x", "title": "\u00e9t\u00e9", "status": "todo", "path": "docs/PLANS/loose/plans/x.md", "error": null}], )"
              R"("errors": ["The folder has no NODE.md."]}], "errors": []})");
}

TEST_F(PlanProject, TreeNamesFoldersPastTheNodeLimitAsMissing) {
    // Creates 201 node folders, n001 to n201, one more than the tree reads.
    sh("for i in $(seq -w 1 201); do mkdir -p docs/PLANS/n$i; "
       "printf -- '---\\ntitle: N\\n---\\n' > docs/PLANS/n$i/NODE.md; done",
       proj());
    // n001 is rewritten to depend on the last node that is read and on the first one past the
    // limit.
    put("docs/PLANS/n001/NODE.md", "---\ndepends_on: n200, n201\n---\n");
    const json_text::Json tree = read_tree(proj());
    ASSERT_EQ(tree["nodes"].size(), 200u);
    // depends_on keeps both names as written, but only n201 is reported as not a node, because its
    // folder fell past the limit.
    EXPECT_EQ(tree["nodes"][0]["depends_on"], json_text::Json::parse(R"(["n200", "n201"])"));
    EXPECT_EQ(tree["nodes"][0]["errors"], json_text::Json::parse(R"(["depends_on names 'n201', which is not a node."])"));
    // The top-level errors say how many folders were skipped, rather than naming them.
    EXPECT_EQ(json_text::dump(tree["errors"]),
              R"([{"path": "docs/PLANS", "reason": "1 more node folders not read (at most 200)."}])");
}

}  // namespace
}  // namespace zarv::plans
