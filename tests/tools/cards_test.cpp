// Creating task cards: the row, the card and its commit; every refusal with
// its exact text and nothing written; the undo after the row exists.
#include "tools/tools_fixture.hpp"

#include "project/task_card.hpp"

namespace zarv::testing {
namespace {

using tools::create_task_card;
using StrList = std::optional<std::vector<std::string>>;

class CardsTest : public ToolsTest {
protected:
    // Creates a worker card with a fixed body and medium complexity as ZUZ, passing depends_on and
    // plan_refs through unchanged.
    tools::CreatedTask create(const std::string& name = "Add the login form", const StrList& depends_on = std::nullopt,
                              const StrList& plan_refs = std::nullopt) {
        return create_task_card(proj(), name, "worker", "Build it.\n", "medium", plan_refs, zuz(), depends_on);
    }
    std::int64_t task_count() { return static_cast<std::int64_t>(db::list_tasks(proj()).size()); }
};

// Name and body are given padded. The card gets the trimmed name and the trimmed body plus one
// newline, while the row keeps the body as passed.
TEST_F(CardsTest, CreatesTheRowTheCardAndOneCommitOfTheCardAlone) {
    // Something staged by someone else stays staged and out of the commit.
    write_file(proj() / "other.txt", "x\n");
    // other.txt is staged first so the test can show that the commit holds only the card and that
    // other.txt stays in the index.
    git("add other.txt");
    // Env{} carries no role and is accepted, and an empty depends_on list gives no dependencies.
    const tools::CreatedTask created = create_task_card(proj(), "  Add the login form \t", "worker",
                                                        "\n  Build it.  \n", "high", std::nullopt, Env{}, std::vector<std::string>{});
    // The first card is number 1, written zero-padded to three digits.
    EXPECT_EQ(created.task_id, "TASK-001");
    EXPECT_EQ(created.card_path, "docs/TASKS/TASK-001.md");
    // The returned commit is the new HEAD as a full 40-character hash.
    EXPECT_EQ(created.commit, head());
    EXPECT_EQ(created.commit.size(), 40u);
    EXPECT_TRUE(created.depends_on.empty());

    const db::Task task = db::get_task(proj(), 1);
    EXPECT_EQ(task.name, "Add the login form");
    EXPECT_EQ(task.body, "\n  Build it.  \n");  // the row keeps the body as given
    EXPECT_EQ(task.status, db::TaskStatus::PENDING);
    EXPECT_EQ(task.complexity, "high");
    // The name is double-quoted in the front matter while agent and complexity are bare, and the
    // body follows a blank line.
    EXPECT_EQ(read_file(proj() / "docs/TASKS/TASK-001.md"),
              "---\nname: \"Add the login form\"\nstatus: pending\nassigned_agent: worker\ncomplexity: high\n---\n\n"
              "Build it.\n");
    // The subject is the task id, the [task] tag and the trimmed name, with an empty message body
    // after it.
    EXPECT_EQ(git("log -1 --format=%B"), "TASK-001 [task]: Add the login form\n\n");
    EXPECT_EQ(git("show --name-only --format= HEAD"), "docs/TASKS/TASK-001.md\n");
    EXPECT_EQ(git("diff --cached --name-only"), "other.txt\n");
    // card_on_main reports the card of task 1 as present once the commit exists.
    EXPECT_TRUE(orchestrator::card_on_main(proj(), 1));
}

TEST_F(CardsTest, DependenciesAreReadInAnyFormCollapsedAndChecked) {
    for (int i = 0; i < 3; ++i) create("Card " + std::to_string(i));
    // TASK-3, task-003, " 3 " and "1" all read as task numbers. Duplicates collapse in first-seen
    // order, giving [3, 1].
    const tools::CreatedTask created = create("Next", StrList{{"TASK-3", "task-003", " 3 ", "1"}});
    EXPECT_EQ(created.depends_on, (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(db::get_task(proj(), 4).depends_on, (std::vector<std::int64_t>{3, 1}));
    // The card writes the dependencies back in zero-padded TASK-003 form, comma separated.
    EXPECT_NE(read_file(proj() / created.card_path).find("depends_on: TASK-003, TASK-001\n"), std::string::npos);

    // A done card is fine; a cancelled one is not.
    db::force_task_status(proj(), 1, db::TaskStatus::DONE);
    EXPECT_EQ(create("After done", StrList{{"1"}}).depends_on, (std::vector<std::int64_t>{1}));
    db::force_task_status(proj(), 2, db::TaskStatus::CANCELLED);
    const std::string before = snapshot();
    // A cancelled dependency is refused with a hint to name its replacement.
    expect_tool_error([&] { create("x", StrList{{"2"}}); },
                      "TASK-002 is cancelled; name the card that replaces it. Nothing was created.");
    // task-0099 reads as 99 and is reported in three-digit form.
    expect_tool_error([&] { create("x", StrList{{"task-0099"}}); }, "TASK-099 does not exist. Nothing was created.");
    expect_tool_error([&] { create("x", StrList{{"three"}}); }, "Invalid task id: 'three' Nothing was created.");
    std::vector<std::string> eleven;
    for (int i = 1; i <= 11; ++i) eleven.push_back(std::to_string(i));
    // Only tasks 1 to 4 exist, so ids 5 to 11 are missing, yet the count message wins: the limit
    // of ten is checked before any id is looked up.
    expect_tool_error([&] { create("x", eleven); }, "A card depends on at most 10 cards; got 11. Nothing was created.");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CardsTest, EveryRefusalHasItsTextAndWritesNothing) {
    create("First");
    const std::string before = snapshot();
    struct Case {
        std::string name, agent, body, complexity;
        Env env;
        std::string message;
    };
    // Any role other than zuz is refused, and so is any task id, even alongside zuz. A name with a
    // line break, including the line separator, would add a line such as status: done to the front
    // matter. Agent and complexity must match exactly, and empty complexity is refused.
    const std::vector<Case> cases = {
        {"n", "worker", "b", "low", {{"ZARV_ROLE", "apm"}}, "Only ZUZ creates task cards; nothing was created."},
        {"n", "worker", "b", "low", {{"ZARV_TASK_ID", "TASK-001"}}, "Only ZUZ creates task cards; nothing was created."},
        {"n", "worker", "b", "low", {{"ZARV_ROLE", "zuz"}, {"ZARV_TASK_ID", "1"}},
         "Only ZUZ creates task cards; nothing was created."},
        {" \n\t", "worker", "b", "low", {}, "'name' must not be empty."},
        {"n", "worker", " \n ", "low", {}, "'body' must not be empty."},
        {"x\nstatus: done", "worker", "b", "low", {}, "'name' must be one line, without line breaks; nothing was created."},
        {"x\u2028y", "worker", "b", "low", {}, "'name' must be one line, without line breaks; nothing was created."},
        {"n", "qa", "b", "low", {}, "'assigned_agent' must be one of ('worker',), got 'qa'"},
        {"n", "worker", "b", "Low", {}, "'complexity' must be one of low, medium, high, extreme, got 'Low'"},
        {"n", "worker", "b", "", {}, "'complexity' must be one of low, medium, high, extreme, got ''"},
    };
    // plan_refs is empty in every case, so each refusal comes from the one field or environment
    // the case changes.
    for (const Case& c : cases)
        expect_tool_error([&] { create_task_card(proj(), c.name, c.agent, c.body, c.complexity, std::nullopt, c.env); },
                          c.message);
    // A plan reference that does not resolve.
    try {
        // The plan reference 'nowhere' does not resolve; only the closing sentence of the message
        // is checked.
        create_task_card(proj(), "n", "worker", "b", "low", StrList{{"nowhere"}}, zuz());
        ADD_FAILURE();
    } catch (const tools::ToolError& e) {
        // The refusal ends with the same closing sentence as the others.
        EXPECT_TRUE(std::string(e.what()).ends_with(" Nothing was created.")) << e.what();
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(CardsTest, TheWindowsCapCountsNameAndBodyTogether) {
    // Name and body count together: 4 name characters plus 11,997 body characters make 12,001, one
    // over the cap, while 11,996 makes exactly 12,000 and passes.
    tools::detail::Limits windows;
    windows.card_chars = system::windows_limits::CARD_CHARS;
    windows.command_chars = system::windows_limits::command_chars;
    tools::detail::LimitsOverride in_force(windows);
    const std::string before = snapshot();
    expect_tool_error(
        [&] { create_task_card(proj(), "Name", "worker", std::string(11997, 'b'), "low", std::nullopt, zuz()); },
        "On Windows a card's name and body hold at most 12,000 characters, since the text goes into the command that "
        "starts an agent and Windows limits that command to 32,767; this one has 12,001 (a \" counts as two). "
        "Shorten the card: name the files to read instead of copying them. Nothing was created.");
    EXPECT_EQ(snapshot(), before);
    // Since the refusal wrote nothing, the accepted card still takes number 1.
    EXPECT_EQ(create_task_card(proj(), "Name", "worker", std::string(11996, 'b'), "low", std::nullopt, zuz()).task_id,
              "TASK-001");
}

TEST_F(CardsTest, ACardBehindALinkRemovesItsRowAndUsesUpItsNumber) {
    fs::create_directories(root() / "elsewhere");
    fs::create_directories(proj() / "docs");
    // docs/TASKS is made a symlink to a folder outside the project.
    fs::create_directory_symlink(root() / "elsewhere", proj() / "docs" / "TASKS");
    expect_tool_error([&] { create(); },
                      "Could not create TASK-001: docs/TASKS/TASK-001.md lies behind a link; zarv writes only into real "
                      "folders inside the project, so nothing was written.");
    // The row inserted for the refused card is removed again.
    EXPECT_TRUE(db::list_tasks(proj()).empty());
    // The link's target stays empty, so nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
    fs::remove(proj() / "docs" / "TASKS");
    // The refused attempt used up number 1, so the next card is TASK-002.
    EXPECT_EQ(create().task_id, "TASK-002");
}

TEST_F(CardsTest, AFailedCommitTakesTheFileTheRowAndTheStagedCardAway) {
    use_fake_git();
    // Fake git fails only on commit.
    fake_git("FAKE_GIT_FAIL", "commit*");
    const std::string head_before = head();
    try {
        create();
        ADD_FAILURE();
    } catch (const tools::ToolError& e) {
        // The message names the failing git command and ends with git's own error text.
        EXPECT_TRUE(std::string(e.what()).starts_with("Could not create TASK-001: git commit ")) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with("fatal: commit broke")) << e.what();
    }
    // After the failure the row, the file and the staged entry are gone, HEAD has not moved and
    // the working tree is clean.
    EXPECT_TRUE(db::list_tasks(proj()).empty());
    EXPECT_FALSE(fs::exists(proj() / "docs/TASKS/TASK-001.md"));
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(git("diff --cached --name-only"), "");
    EXPECT_EQ(git("status --porcelain --untracked-files=all"), "");

    // Clearing FAKE_GIT_FAIL lets git work again. The next card takes number 2 and its commit
    // holds only its own file.
    fake_git("FAKE_GIT_FAIL", std::nullopt);
    EXPECT_EQ(create().task_id, "TASK-002");
    EXPECT_EQ(git("show --name-only --format= HEAD"), "docs/TASKS/TASK-002.md\n");
}

TEST_F(CardsTest, AFailedAddAlsoUndoesTheRowAndTheFile) {
    use_fake_git();
    // A failing git add is undone the same way. The message gives the command, exit status 1 and
    // git's text.
    fake_git("FAKE_GIT_FAIL", "add*");
    expect_tool_error([&] { create(); },
                      "Could not create TASK-001: git add -- docs/TASKS/TASK-001.md failed (1): fatal: add broke");
    EXPECT_TRUE(db::list_tasks(proj()).empty());
    EXPECT_FALSE(fs::exists(proj() / "docs/TASKS/TASK-001.md"));
}

}  // namespace
}  // namespace zarv::testing
