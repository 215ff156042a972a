// Reading plan files from real repositories: which paths count, IDs and
// ordering, every reason a header cannot be read, ignored files, the header
// values, and the node and plan limits.
#include "plans/plans.hpp"

#include "review/review.hpp"
#include "support/plans_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarv::plans {
namespace {

namespace fs = std::filesystem;
using detail::Node;
using detail::Plan;
using zarv::testing::sh;
using zarv::testing::shq;

// Copies the invalid-ID error text into a std::string so it can sit directly in the vectors of
// strings that the tests compare against; IGN does the same for the text given to ignored files.
const std::string BAD = std::string(BAD_ID);
const std::string IGN = std::string(IGNORED);

// Builds the whole unreadable-header message with the cause in parentheses, e.g. unreadable("No
// YAML frontmatter block.") ends in "(No YAML frontmatter block.)". Node errors carry it after a
// "NODE.md: " prefix, while plan errors carry it bare.
std::string unreadable(const std::string& why) {
    return "Unreadable header: it must open the file between two '---' lines within the first 4 KiB, "
           "one 'key: value' per line (" +
           why + ")";
}

// Fixture on top of the repository fixture, which provides proj() and put(). Its helpers run
// collection and reduce the result to IDs, or look up one node by ID.
class PlanFiles : public zarv::testing::PlanRepoTest {
protected:
    // Stages deletions as well as new files before committing. The tests then change files on
    // disk, and git still lists the committed paths even though the working tree no longer matches
    // them.
    void commit_all() { sh("git add -A && git commit -q -m fixture", proj()); }

    // Keeps only the node rows, so project-level errors such as the limit messages are dropped
    // here and read from collect() directly where they matter.
    std::vector<Node> nodes() { return detail::collect(proj()).nodes; }

    // IDs in collection order, so comparing them with a literal vector checks the sort order as
    // well as membership.
    static std::vector<std::string> ids(const std::vector<Node>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.id);
        return out;
    }

    static std::vector<std::string> plan_ids(const Node& node) {
        std::vector<std::string> out;
        for (const auto& p : node.plans) out.push_back(p.id);
        return out;
    }

    // Throws instead of returning end(), so a missing ID fails the test with its name rather than
    // dereferencing past the vector.
    static const Node& node(const std::vector<Node>& nodes, const std::string& id) {
        auto found = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id; });
        if (found == nodes.end()) throw std::runtime_error("no node " + id);
        return *found;
    }
};

const std::string NODE_OK = "---\ntitle: A node\nstatus: open\n---\n\nBody.\n";
const std::string PLAN_OK = "---\ntitle: A plan\nstatus: todo\n---\n";

TEST_F(PlanFiles, NoPlansFolderGivesNothing) {
    put("README.md", "hello\n");
    const auto collected = detail::collect(proj());
    EXPECT_TRUE(collected.nodes.empty());
    EXPECT_TRUE(collected.errors.empty());
    // The same for a plans folder that holds only files that do not count.
    put("docs/PLANS/README.md", "x");
    put("docs/PLANS/misc/notes.md", "x");
    EXPECT_TRUE(detail::collect(proj()).nodes.empty());
}

TEST_F(PlanFiles, OnlyNodeFilesAndPlanFilesCount) {
    for (const std::string rel :
         {"docs/PLANS/README.md", "docs/PLANS/NODE.md", "docs/PLANS/auth/notes.md", "docs/PLANS/auth/node.md",
          "docs/PLANS/auth/plans/README.md", "docs/PLANS/auth/plans/ReadMe.md", "docs/PLANS/auth/plans/form.MD",
          "docs/PLANS/auth/plans/old/form.md", "docs/PLANS/auth/Plans/form.md", "docs/PLANS/auth/deep/NODE.md",
          "docs/PLANS/misc/notes.md", "docs/PLANS/misc/plans/readme.md", "docs/PLANS/misc/Plans/x.md"}) {
        put(rel, PLAN_OK);
    }
    put("docs/PLANS/auth/NODE.md", NODE_OK);
    put("docs/PLANS/auth/plans/form.md", PLAN_OK);
    commit_all();
    const auto all = nodes();
    // ASSERT rather than EXPECT, because all[0] is indexed on the next lines.
    ASSERT_EQ(ids(all), std::vector<std::string>{"auth"});
    EXPECT_EQ(plan_ids(all[0]), std::vector<std::string>{"form"});
    EXPECT_TRUE(all[0].errors.empty());
    EXPECT_TRUE(all[0].plans[0].errors.empty());
}

// Code-point order puts uppercase before lowercase: 'B' (0x42) comes before 'a' (0x61). It also
// puts "release-10" before "release-9", since '1' < '9'. Folders with invalid IDs stay in the list
// with the BAD error.
TEST_F(PlanFiles, FoldersAndPlansSortByCodePointAndKeepInvalidIds) {
    for (const std::string folder : {"release-9", "release-10", "Bad_Id", "a--b", "z"}) {
        put("docs/PLANS/" + folder + "/NODE.md", NODE_OK);
    }
    // 64 characters is the longest valid ID, and 65 is one over.
    const std::string long_ok(64, 'p');
    const std::string long_bad(65, 'p');
    // ".md" yields the empty ID, and "Upper" and "b_c" break the lowercase and no-underscore
    // rules.
    for (const std::string file : {"a.md", "a-b.md", ".md", "Upper.md", "b_c.md"}) {
        put("docs/PLANS/z/plans/" + file, PLAN_OK);
    }
    put("docs/PLANS/z/plans/" + long_ok + ".md", PLAN_OK);
    put("docs/PLANS/z/plans/" + long_bad + ".md", PLAN_OK);
    // Untracked files that git does not ignore count as listed.
    const auto all = nodes();
    // Traced order: "Bad_Id" (B=0x42) < "a--b" < "release-10" < "release-9" < "z".
    EXPECT_EQ(ids(all), (std::vector<std::string>{"Bad_Id", "a--b", "release-10", "release-9", "z"}));
    EXPECT_EQ(node(all, "Bad_Id").errors, std::vector<std::string>{BAD});
    EXPECT_EQ(node(all, "a--b").errors, std::vector<std::string>{BAD});
    EXPECT_TRUE(node(all, "release-10").errors.empty());
    EXPECT_TRUE(node(all, "Bad_Id").any_listed);

    const Node& z = node(all, "z");
    // Plans sort by whole file name, not by ID. '-' (0x2D) is below '.' (0x2E), so "a-b.md"
    // precedes "a.md", and ".md" comes first of all.
    EXPECT_EQ(plan_ids(z), (std::vector<std::string>{"", "Upper", "a-b", "a", "b_c", long_ok, long_bad}));
    for (const auto& plan : z.plans) {
        // Only these three IDs pass valid_id. The empty ID, "Upper", "b_c" and the 65-character ID
        // each carry exactly BAD.
        const bool valid = plan.id == "a-b" || plan.id == "a" || plan.id == long_ok;
        EXPECT_EQ(plan.errors, valid ? std::vector<std::string>{} : std::vector<std::string>{BAD}) << plan.id;
        // The header is still read.
        EXPECT_EQ(plan.title, "A plan") << plan.id;
        // The path is rebuilt from the ID, so the empty ID must map back to
        // "docs/PLANS/z/plans/.md".
        EXPECT_EQ(plan.path, "docs/PLANS/z/plans/" + plan.id + ".md");
        EXPECT_FALSE(plan.ignored);
    }
}

// The plan file alone creates the node. The node keeps every default, and because the untracked
// plan file is listed, any_listed is true.
TEST_F(PlanFiles, FolderWithoutNodeFileIsStillANode) {
    put("docs/PLANS/auth/plans/form.md", "---\ntitle: Form\nstatus: done\n---\n");
    const auto all = nodes();
    ASSERT_EQ(all.size(), 1u);
    const Node& auth = all[0];
    EXPECT_EQ(auth.id, "auth");
    EXPECT_EQ(auth.node_file, std::nullopt);
    EXPECT_FALSE(auth.node_ignored);
    EXPECT_TRUE(auth.any_listed);
    EXPECT_EQ(auth.title, std::nullopt);
    EXPECT_EQ(auth.status, "open");
    EXPECT_TRUE(auth.depends_on.empty());
    EXPECT_EQ(auth.errors, std::vector<std::string>{"The folder has no NODE.md."});
    ASSERT_EQ(auth.plans.size(), 1u);
    EXPECT_EQ(auth.plans[0].title, "Form");
    EXPECT_EQ(auth.plans[0].status, "done");
    EXPECT_TRUE(auth.plans[0].errors.empty());
}


// Each folder is set up for exactly one failure, so every node below expects a single error.
TEST_F(PlanFiles, EveryReasonAHeaderCannotBeRead) {
    // Committed first, then changed on disk, so that git still lists them.
    put("docs/PLANS/gone/NODE.md", NODE_OK);
    put("docs/PLANS/linked/NODE.md", NODE_OK);
    put("docs/PLANS/linked/plans/p.md", PLAN_OK);
    put("docs/PLANS/inner/NODE.md", NODE_OK);
    put("docs/PLANS/inner/plans/p.md", PLAN_OK);
    put("docs/PLANS/pipe/NODE.md", NODE_OK);
    put("docs/PLANS/dir/NODE.md", NODE_OK);
    put("docs/PLANS/link/plans/target.md", PLAN_OK);
    // NODE.md is a link to a plan file in the same folder. The link itself is refused, while its
    // target is still read as a plan (checked at the end).
    fs::create_symlink("plans/target.md", proj() / "docs/PLANS/link/NODE.md");
    put("docs/PLANS/nohead/NODE.md", "Just text.\n");
    // The UTF-8 byte order mark puts bytes before the opening "---", so no header is found at the
    // start of the file.
    put("docs/PLANS/bom/NODE.md", "\xEF\xBB\xBF" + NODE_OK);
    // "- item" is not a "key: value" line, and the message quotes the offending line.
    put("docs/PLANS/list/NODE.md", "---\ntitle: T\n- item\n---\n");
    // Committing here keeps every NODE.md on git's list after the changes below remove or replace
    // them on disk.
    commit_all();

    // gone: still tracked but deleted, which gives "Missing on disk."
    fs::remove(proj() / "docs/PLANS/gone/NODE.md");
    put("elsewhere/NODE.md", NODE_OK);
    put("elsewhere/plans/p.md", PLAN_OK);
    // The tracked folder is replaced by a link to a folder outside the project. That folder holds
    // valid files, yet both the node and its plan are refused.
    fs::remove_all(proj() / "docs/PLANS/linked");
    fs::create_directory_symlink(root() / "outside", proj() / "docs/PLANS/linked");
    fs::create_directories(root() / "outside/plans");
    zarv::testing::write_file(root() / "outside/NODE.md", NODE_OK);
    zarv::testing::write_file(root() / "outside/plans/p.md", PLAN_OK);
    // A link to another folder of the project leads elsewhere too.
    fs::remove_all(proj() / "docs/PLANS/inner");
    fs::create_directory_symlink(proj() / "elsewhere", proj() / "docs/PLANS/inner");
    fs::remove(proj() / "docs/PLANS/pipe/NODE.md");
    // A FIFO and a directory each take the place of NODE.md, and both give "Not a regular file."
    sh("mkfifo " + shq((proj() / "docs/PLANS/pipe/NODE.md").string()));
    fs::remove(proj() / "docs/PLANS/dir/NODE.md");
    fs::create_directories(proj() / "docs/PLANS/dir/NODE.md");

    const auto all = nodes();
    struct Case {
        std::string node;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"gone", "NODE.md: Missing on disk."},
        {"linked", "NODE.md: Its folder leads outside the project."},
        {"inner", "NODE.md: Its folder leads outside the project."},
        {"link", "NODE.md: A link, not a file."},
        {"pipe", "NODE.md: Not a regular file."},
        {"dir", "NODE.md: Not a regular file."},
        {"nohead", "NODE.md: " + unreadable("No YAML frontmatter block.")},
        {"bom", "NODE.md: " + unreadable("No YAML frontmatter block.")},
        {"list", "NODE.md: " + unreadable("Unsupported frontmatter line: '- item'")},
    };
    // Every failure leaves exactly one error, keeps the defaults, and still records node_file as
    // the path git listed.
    for (const auto& c : cases) {
        const Node& n = node(all, c.node);
        EXPECT_EQ(n.errors, std::vector<std::string>{c.error}) << c.node;
        // An unreadable header leaves the defaults.
        EXPECT_EQ(n.title, std::nullopt) << c.node;
        EXPECT_EQ(n.status, "open") << c.node;
        EXPECT_EQ(n.node_file, "docs/PLANS/" + c.node + "/NODE.md");
    }
    for (const std::string folder : {"linked", "inner"}) {
        const Node& n = node(all, folder);
        ASSERT_EQ(n.plans.size(), 1u);
        EXPECT_EQ(n.plans[0].errors, std::vector<std::string>{"Its folder leads outside the project."});
        EXPECT_EQ(n.plans[0].status, "todo");
    }
    // The link's target is itself a regular plan file, so it reads without error.
    EXPECT_TRUE(node(all, "link").plans[0].errors.empty());
}

// The link points at a folder outside the project that does not exist, and it is reported as
// leading outside rather than as missing.
TEST_F(PlanFiles, DanglingFolderLinkLeadsOutside) {
    put("docs/PLANS/auth/NODE.md", NODE_OK);
    commit_all();
    fs::remove_all(proj() / "docs/PLANS/auth");
    fs::create_directory_symlink(root() / "nowhere", proj() / "docs/PLANS/auth");
    const auto all = nodes();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].errors, std::vector<std::string>{"NODE.md: Its folder leads outside the project."});
}

TEST_F(PlanFiles, UnopenableFileGivesTheSystemText) {
    // The super-user can open files whatever their permissions, so the expected failure could not
    // happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the super-user";
    put("docs/PLANS/auth/NODE.md", NODE_OK);
    fs::permissions(proj() / "docs/PLANS/auth/NODE.md", fs::perms::none);
    const auto all = nodes();
    ASSERT_EQ(all.size(), 1u);
    // The system's error text (strerror wording) follows "Cannot be opened: ".
    EXPECT_EQ(all[0].errors, std::vector<std::string>{"NODE.md: Cannot be opened: Permission denied."});
}

TEST_F(PlanFiles, OnlyTheFirstFourKibibytesAreRead) {
    // The closing line ends exactly at the last byte read, or one byte later.
    auto header_of_size = [](std::size_t size) {
        std::string head = "---\ntitle: Edge\nstatus: done\n# ";
        const std::string tail = "\n---";
        head += std::string(size - head.size() - tail.size(), 'x');
        return head + tail + "\nBody\n";
    };
    put("docs/PLANS/at/NODE.md", NODE_OK);
    put("docs/PLANS/at/plans/limit.md", header_of_size(4096));
    put("docs/PLANS/at/plans/over.md", header_of_size(4097));
    // A character cut at the limit is replaced, not refused.
    std::string cut = "---\ntitle: Cut\n---\n";
    cut += std::string(4095 - cut.size(), 'x') + "\xC3\xA9 more";
    put("docs/PLANS/at/plans/cut.md", cut);
    const auto all = nodes();
    const Node& at = node(all, "at");
    // File-name order: "cut" < "limit" < "over".
    ASSERT_EQ(plan_ids(at), (std::vector<std::string>{"cut", "limit", "over"}));
    EXPECT_TRUE(at.plans[0].errors.empty());
    EXPECT_EQ(at.plans[0].title, "Cut");
    EXPECT_TRUE(at.plans[1].errors.empty());
    EXPECT_EQ(at.plans[1].title, "Edge");
    EXPECT_EQ(at.plans[1].status, "done");
    // With the 4097-byte file the closing line is not within the bytes read, so the header counts
    // as missing.
    EXPECT_EQ(at.plans[2].errors, std::vector<std::string>{unreadable("No YAML frontmatter block.")});
    EXPECT_EQ(at.plans[2].title, std::nullopt);
}

TEST_F(PlanFiles, HeaderValues) {
    // CRLF line ends are accepted, and a repeated dependency keeps only its first occurrence: "a,
    // b, a" gives a, b.
    put("docs/PLANS/crlf/NODE.md", "---\r\ntitle: Windows\r\nstatus: closed\r\ndepends_on: a, b, a\r\n---\r\n");
    put("docs/PLANS/crlf/plans/p.md", "---\r\ntitle: P\r\nstatus: done\r\n---\r\n");
    // "Open" is stored as written but reported, since status is case-sensitive. An empty quoted
    // title gives no title.
    put("docs/PLANS/caps/NODE.md", "---\nstatus: Open\ntitle: \"\"\n---\n");
    // An unclosed bracket is not stripped, so the entries keep "[" and their quotes. An empty
    // "title:" leaves the title unset.
    put("docs/PLANS/deps/NODE.md", "---\ntitle:\ndepends_on: [a, \"b\"\n---\n");
    put("docs/PLANS/deps/plans/p.md", "---\ndepends_on: x, y\n---\n");
    // "[]" gives no dependencies, and comment and blank lines inside the header are skipped.
    // "done" is a plan status, so it is refused on a node.
    put("docs/PLANS/empty/NODE.md", "---\ndepends_on: []\nstatus: done\n# comment\n\n---\n");
    const auto all = nodes();

    const Node& crlf = node(all, "crlf");
    EXPECT_EQ(crlf.title, "Windows");
    EXPECT_EQ(crlf.status, "closed");
    EXPECT_EQ(crlf.depends_on, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(crlf.errors.empty());
    EXPECT_EQ(crlf.plans[0].title, "P");
    EXPECT_EQ(crlf.plans[0].status, "done");

    const Node& caps = node(all, "caps");
    EXPECT_EQ(caps.status, "Open");
    EXPECT_EQ(caps.title, std::nullopt);
    EXPECT_EQ(caps.errors, std::vector<std::string>{"Unknown status 'Open' (use open or closed)."});

    const Node& deps = node(all, "deps");
    EXPECT_EQ(deps.title, std::nullopt);
    EXPECT_EQ(deps.depends_on, (std::vector<std::string>{"[a", "\"b\""}));
    EXPECT_TRUE(deps.errors.empty());
    EXPECT_EQ(deps.plans[0].status, "todo");
    EXPECT_TRUE(deps.plans[0].errors.empty());

    const Node& empty = node(all, "empty");
    EXPECT_TRUE(empty.depends_on.empty());
    EXPECT_EQ(empty.errors, std::vector<std::string>{"Unknown status 'done' (use open or closed)."});
}

TEST_F(PlanFiles, IgnoredFilesAreRowsWithoutHeaders) {
    // The rules ignore a whole folder, one NODE.md, one plan, and a NODE.md that is then
    // force-added.
    put(".gitignore",
        "docs/PLANS/secret/\n"
        "docs/PLANS/mixed/NODE.md\n"
        "docs/PLANS/mixed/plans/Hidden_Plan.md\n"
        "docs/PLANS/both/NODE.md\n");
    put("docs/PLANS/secret/NODE.md", NODE_OK);
    put("docs/PLANS/secret/plans/p.md", PLAN_OK);
    put("docs/PLANS/mixed/NODE.md", NODE_OK);
    put("docs/PLANS/mixed/plans/open.md", PLAN_OK);
    put("docs/PLANS/mixed/plans/Hidden_Plan.md", PLAN_OK);
    // Tracked although the ignore rules name it: git lists it, so it is read.
    put("docs/PLANS/both/NODE.md", NODE_OK);
    // -f stages a file that the ignore rules name, and the tracked file is then listed as usual.
    sh("git add -f docs/PLANS/both/NODE.md", proj());
    const auto all = nodes();
    // Ignored nodes still appear as rows, in the same code-point order.
    EXPECT_EQ(ids(all), (std::vector<std::string>{"both", "mixed", "secret"}));

    const Node& secret = node(all, "secret");
    EXPECT_TRUE(secret.node_ignored);
    // Every file in secret is ignored, so nothing there was listed. In mixed, open.md is listed,
    // so any_listed is true there.
    EXPECT_FALSE(secret.any_listed);
    EXPECT_EQ(secret.errors, std::vector<std::string>{"NODE.md: " + IGN});
    EXPECT_EQ(secret.title, std::nullopt);
    ASSERT_EQ(secret.plans.size(), 1u);
    EXPECT_TRUE(secret.plans[0].ignored);
    EXPECT_EQ(secret.plans[0].errors, std::vector<std::string>{IGN});
    EXPECT_EQ(secret.plans[0].title, std::nullopt);
    EXPECT_EQ(secret.plans[0].status, "todo");

    const Node& mixed = node(all, "mixed");
    EXPECT_TRUE(mixed.node_ignored);
    EXPECT_TRUE(mixed.any_listed);
    EXPECT_EQ(mixed.errors, std::vector<std::string>{"NODE.md: " + IGN});
    ASSERT_EQ(plan_ids(mixed), (std::vector<std::string>{"Hidden_Plan", "open"}));
    // "Hidden_Plan" sorts before "open" ('H' < 'o'), and its invalid ID is reported before the
    // ignored-file error.
    EXPECT_EQ(mixed.plans[0].errors, (std::vector<std::string>{BAD, IGN}));
    EXPECT_TRUE(mixed.plans[1].errors.empty());

    const Node& both = node(all, "both");
    // Although the ignore rules name it, the tracked NODE.md is neither ignored nor in error, and
    // its header is read.
    EXPECT_FALSE(both.node_ignored);
    EXPECT_TRUE(both.any_listed);
    EXPECT_TRUE(both.errors.empty());
    EXPECT_EQ(both.title, "A node");
}

TEST_F(PlanFiles, NotARepositoryFailsWithGitsText) {
    const fs::path plain = root() / "plain";
    fs::create_directories(plain / "docs/PLANS/auth");
    zarv::testing::write_file(plain / "docs/PLANS/auth/NODE.md", NODE_OK);
    // Keep git from finding a repository above the test folder.
    setenv("GIT_CEILING_DIRECTORIES", root().c_str(), 1);
    try {
        detail::collect(plain);
        ADD_FAILURE() << "collected outside a repository";
    } catch (const review::ReviewError& e) {
        // rfind with position 0 is a prefix test: git's own stderr text follows this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("git ls-files failed: fatal: not a git repository", 0), 0u)
            << e.what();
    }
    unsetenv("GIT_CEILING_DIRECTORIES");
}


TEST_F(PlanFiles, NodeAndPlanLimitsAtTheLimitAndOneOver) {
    // 200 node folders n001..n200 with 10 plans each: exactly at both limits.
    sh("for i in $(seq -w 1 200); do mkdir -p docs/PLANS/n$i/plans; "
       "printf -- '---\\ntitle: Node %s\\n---\\n' $i > docs/PLANS/n$i/NODE.md; "
       "for j in 0 1 2 3 4 5 6 7 8 9; do printf -- '---\\nstatus: done\\n---\\n' > docs/PLANS/n$i/plans/p$j.md; done; "
       "done",
       proj());
    auto collected = detail::collect(proj());
    EXPECT_EQ(collected.nodes.size(), 200u);
    EXPECT_TRUE(collected.errors.empty());

    // One folder more: the last in code-point order is left out.
    put("docs/PLANS/n201/NODE.md", NODE_OK);
    collected = detail::collect(proj());
    ASSERT_EQ(collected.nodes.size(), 200u);
    EXPECT_EQ(collected.nodes.back().id, "n200");
    EXPECT_EQ(collected.errors, (std::vector<detail::ProjectError>{
                                    {"docs/PLANS", "1 more node folders not read (at most 200)."}}));

    // One plan file more: the last one in node and file order is left out,
    // its node is still read, and the plan row follows the node row.
    put("docs/PLANS/n001/plans/extra.md", PLAN_OK);
    collected = detail::collect(proj());
    ASSERT_EQ(collected.nodes.size(), 200u);
    EXPECT_EQ(collected.errors, (std::vector<detail::ProjectError>{
                                    {"docs/PLANS", "1 more node folders not read (at most 200)."},
                                    {"docs/PLANS", "1 more plan files not read (at most 2,000)."}}));
    // n001 now holds eleven plans, and extra.md is the first of them.
    EXPECT_EQ(plan_ids(collected.nodes.front()),
              (std::vector<std::string>{"extra", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}));
    const Node& last = collected.nodes.back();
    EXPECT_EQ(last.title, "Node 200");
    // n200 keeps its header and loses only its last plan.
    EXPECT_EQ(plan_ids(last), (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}));
}

TEST_F(PlanFiles, LaterNodesAreReadAfterThePlanLimit) {
    // seq -w 1 2000 pads to four digits, so a alone fills the plan limit with p0001..p2000.
    sh("mkdir -p docs/PLANS/a/plans && for j in $(seq -w 1 2000); do "
       "printf -- '---\\nstatus: done\\n---\\n' > docs/PLANS/a/plans/p$j.md; done",
       proj());
    put("docs/PLANS/b/NODE.md", "---\ntitle: After\nstatus: closed\n---\n");
    put("docs/PLANS/b/plans/late.md", PLAN_OK);
    put("docs/PLANS/b/plans/later.md", PLAN_OK);
    const auto collected = detail::collect(proj());
    ASSERT_EQ(collected.nodes.size(), 2u);
    EXPECT_EQ(collected.nodes[0].plans.size(), 2000u);
    const Node& b = collected.nodes[1];
    EXPECT_EQ(b.title, "After");
    // b is after the limit, so its header is read but both of its plans are dropped and counted.
    EXPECT_TRUE(b.plans.empty());
    // Its skipped plan files were on git's list.
    EXPECT_TRUE(b.any_listed);
    EXPECT_EQ(collected.errors, (std::vector<detail::ProjectError>{
                                    {"docs/PLANS", "2 more plan files not read (at most 2,000)."}}));
}

}  // namespace
}  // namespace zarv::plans
