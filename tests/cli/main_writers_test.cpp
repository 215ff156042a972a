// Two commands that change main at the same time, each a real run of the
// built program (and, for the start-up repair, a host in this process):
// approves of two tasks or of one, cancels beside cancels and approves, and
// one approve held inside its merge while the others and a host start come
// in.  Each case ends with what a person would look at: main's checkout
// equal to main's commit, every task merged once and recorded or not merged
// at all, and the next approve and card commit still working.
#include "cli_fixture.hpp"

#include "project/main_lock.hpp"
#include "system/environment.hpp"
#include "support/wait.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarv::testing {
namespace {

std::string words_of(const std::vector<std::string>& words) {
    std::string out = "zarv";
    for (const std::string& word : words) out += " " + word;
    return out;
}

// The built program started in the background with its own environment;
// what it prints goes to two files beside the test, so that nothing it
// writes can wait on a pipe the test does not read yet.
class Background {
public:
    Background(const fs::path& dir, const std::string& name, const std::vector<std::string>& words,
               const fs::path& cwd, const system::Environment& env)
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")), what_(words_of(words)) {
        const std::string script = "out=$1; err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\" </dev/null";
        std::vector<std::string> argv{"/bin/sh",     "-c",          script,
                                      "sh",          out_.string(), err_.string(),
                                      zarv_host().string()};
        argv.insert(argv.end(), words.begin(), words.end());
        system::StartOptions options;
        options.cwd = cwd;
        options.env = env;
        tree_ = system::start_tree(argv, options);
    }

    // Kills the program alone, not the children it started, and waits for
    // its end.
    void kill_program() {
        ::kill(tree_->pid(), SIGKILL);
        EXPECT_TRUE(wait_for(what_ + " to end once killed", [&] { return ended(); }));
    }

    // True once the program has ended (reaped without blocking).
    bool ended() { return tree_->poll().has_value(); }

    // Waits for the program's end (bounded) and gives what it printed.
    ZarvRun finish() {
        ZarvRun run;
        if (!wait_for(what_ + " to end", [&] { return ended(); })) return run;
        run.code = *tree_->returncode();
        run.out = read_file(out_);
        run.err = read_file(err_);
        return run;
    }

private:
    fs::path out_;
    fs::path err_;
    std::string what_;
    std::unique_ptr<system::ProcessTree> tree_;
};

// The file's text; empty while it does not exist.
std::string text_of(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? read_file(path) : std::string();
}

// Every line the program printed, without the faults a person must never see.
void expect_no_fault(const ZarvRun& run, const std::string& what) {
    for (const std::string& said : {run.out, run.err}) {
        EXPECT_EQ(said.find("nexpected error"), std::string::npos) << what << ": " << said;
        EXPECT_EQ(said.find("nternal error"), std::string::npos) << what << ": " << said;
    }
}

// A test's file that, once it exists, lets a held git go on; made when the
// object ends too, so that no held git outlives a failed test.
class Release {
public:
    explicit Release(fs::path path) : path_(std::move(path)) {}
    ~Release() { now(); }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    void now() {
        if (!fs::exists(path_)) write_file(path_, "go\n");
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class MainWritersTest : public CliProjectTest {
protected:
    // The operator's checkout starts clean: the ignore entries the start
    // wrote are committed, as a person would.
    void SetUp() override {
        CliProjectTest::SetUp();
        git("add .gitignore && git commit -q -m ignore");
    }

    // A task as a worker left it, with a file of its own: awaiting
    // publication, its session closed.
    MadeTask submitted(const std::string& name, const std::string& file) {
        MadeTask m = start_task(name);
        write_file(m.worktree / file, name + "\n");
        sh("git add -A && git commit -q -m work", m.worktree);
        EXPECT_TRUE(db::record_submission(project(), m.session, head(m.worktree), "Did " + name + ".", "Fine."));
        EXPECT_TRUE(db::set_session_status_if(project(), m.session, db::SessionStatus::COMPLETED,
                                              db::SessionStatus::CLOSED));
        files_[m.id] = file;
        return m;
    }

    // This process's environment with `extra` laid over it.
    static system::Environment env_with(const system::Environment& extra = {}) {
        system::Environment env = system::process_environment();
        for (const auto& [name, value] : extra) env[name] = value;
        return env;
    }

    std::unique_ptr<Background> background(const std::string& name, const std::vector<std::string>& words,
                                           const system::Environment& extra = {}) {
        return std::make_unique<Background>(root(), name, words, project(), env_with(extra));
    }

    // Two runs of the program started together, both waited for.
    std::pair<ZarvRun, ZarvRun> at_once(const std::vector<std::string>& first, const std::vector<std::string>& second) {
        auto one = background("first-" + std::to_string(++runs_), first);
        auto two = background("second-" + std::to_string(runs_), second);
        ZarvRun a = one->finish();
        ZarvRun b = two->finish();
        expect_no_fault(a, words_of(first));
        expect_no_fault(b, words_of(second));
        return {a, b};
    }

    // A folder holding a `git` that passes every call to the real git, with
    // two additions for the process whose environment asks for them:
    // ZARV_TEST_GIT_LOG, a file that gets each call's words as a line; and
    // ZARV_TEST_HOLD_AT, a file made when a merge starts in the project's
    // main checkout, which then waits (up to two minutes) until the release
    // file exists.  zarv puts options before git's command word, so the word
    // `merge` is looked for among all the words.
    fs::path git_wrapper(const Release& release) {
        const std::string real = text::strip(sh("command -v git"));
        const fs::path dir = root() / "wrapped-git";
        fs::create_directories(dir);
        write_file(dir / "git",
                   "#!/bin/sh\n"
                   "if [ -n \"$ZARV_TEST_GIT_LOG\" ]; then printf '%s\\n' \"$*\" >> \"$ZARV_TEST_GIT_LOG\"; fi\n"
                   "if [ -n \"$ZARV_TEST_HOLD_AT\" ] && [ \"$(pwd -P)\" = " +
                       shq(fs::canonical(project()).string()) +
                       " ]; then\n"
                       "  for word in \"$@\"; do\n"
                       "    if [ \"$word\" = merge ]; then\n"
                       "      : > \"$ZARV_TEST_HOLD_AT\"\n"
                       "      i=0\n"
                       "      while [ ! -e " +
                       shq(release.path().string()) +
                       " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done\n"
                       "      break\n"
                       "    fi\n"
                       "  done\n"
                       "fi\n"
                       "exec " +
                       shq(real) + " \"$@\"\n");
        fs::permissions(dir / "git", fs::perms::owner_all);
        return dir;
    }

    // The environment of a program that finds the wrapper first on PATH.
    system::Environment wrapped(const fs::path& wrapper_dir, const system::Environment& extra) {
        system::Environment env = extra;
        const char* path = std::getenv("PATH");
        env["PATH"] = wrapper_dir.string() + ":" + (path ? path : "/bin:/usr/bin");
        return env;
    }

    // ---- what a person checks ----

    std::string card_status_on_main(std::int64_t id) {
        const std::string card = git("show " + shq("main:" + task_card::card_relpath(id)));
        return task_card::parse_frontmatter(card).fields["status"];
    }

    // The task's recorded merge; "(none)" when it has none.
    std::string merge_of(std::int64_t id) { return task(id).merge_commit_hash.value_or("(none)"); }

    std::vector<std::string> merges_on_main() {
        std::vector<std::string> merges;
        for (const std::string& line : text::splitlines(git("rev-list --merges main")))
            if (!line.empty()) merges.push_back(line);
        return merges;
    }

    // Main's checkout is main's commit: nothing changed, staged or left
    // over from a merge.
    void expect_checkout_clean() {
        EXPECT_EQ(git("status --porcelain"), "");
        EXPECT_FALSE(fs::exists(project() / ".git" / "MERGE_HEAD"));
        EXPECT_EQ(git_line("rev-parse --abbrev-ref HEAD"), "main");
    }

    // Published once and recorded: done with the merge that main holds, its
    // file on main, worktree and branch gone.
    void expect_published(const MadeTask& m) {
        SCOPED_TRACE(m.id_text);
        const db::Task t = task(m.id);
        EXPECT_EQ(t.status, db::TaskStatus::DONE);
        ASSERT_TRUE(t.merge_commit_hash.has_value());
        const std::vector<std::string> merges = merges_on_main();
        EXPECT_EQ(std::count(merges.begin(), merges.end(), *t.merge_commit_hash), 1);
        const std::string file = files_.at(m.id);
        EXPECT_EQ(git("show " + shq(*t.merge_commit_hash + ":" + file)), t.name + "\n");
        // The task's work came in through this merge and no other.
        EXPECT_EQ(sh_status("git merge-base --is-ancestor " + shq(*t.merge_commit_hash + "^2") + " " +
                                shq(*t.merge_commit_hash + "^1"),
                            project())
                      .status,
                  1);
        EXPECT_FALSE(fs::exists(m.worktree));
        EXPECT_FALSE(branch_exists(m.branch));
    }

    // Every merge on main is exactly one done task's recorded merge.
    void expect_merges_match_records() {
        std::multiset<std::string> recorded;
        for (const db::Task& t : db::list_tasks(project())) {
            if (t.merge_commit_hash) recorded.insert(*t.merge_commit_hash);
            if (t.status == db::TaskStatus::DONE) {
                EXPECT_TRUE(t.merge_commit_hash.has_value()) << t.task_id();
            }
        }
        const std::vector<std::string> merges = merges_on_main();
        EXPECT_EQ(recorded, std::multiset<std::string>(merges.begin(), merges.end()));
    }

    // Cancelled in the database and its card committed cancelled on main,
    // with the reason.
    void expect_card_cancelled(std::int64_t id, const std::string& reason) {
        EXPECT_EQ(task(id).status, db::TaskStatus::CANCELLED);
        EXPECT_EQ(card_status_on_main(id), "cancelled");
        const std::string log = git("log --format=%B main -- " + shq(task_card::card_relpath(id)));
        EXPECT_NE(log.find(db::format_task_id(id) + " [orchestrator]: cancelled\n\nReason: " + reason + "\n"),
                  std::string::npos)
            << log;
    }

    // After the overlap: a new approve merges and a new card commit lands,
    // and the checkout is clean again.
    void expect_next_writers_work() {
        SCOPED_TRACE("the next approve and card commit");
        const std::string n = std::to_string(++runs_);
        const MadeTask next = submitted("Next one " + n, "next-" + n + ".txt");
        const ZarvRun approved = zarv({"approve", next.id_text});
        expect_no_fault(approved, "the next approve");
        EXPECT_EQ(approved.code, 0) << approved.err;
        expect_published(next);
        const std::int64_t pending = add_task("Pending one " + n);
        const ZarvRun cancelled = zarv({"cancel", db::format_task_id(pending), "not", "needed"});
        expect_no_fault(cancelled, "the next cancel");
        EXPECT_EQ(cancelled.code, 0) << cancelled.err;
        expect_card_cancelled(pending, "not needed");
        expect_merges_match_records();
        expect_checkout_clean();
    }

    std::map<std::int64_t, std::string> files_;
    int runs_ = 0;
};

// The line approve prints with the merge it made or found.
std::string merged_line(const std::string& merge) { return "Merged to main as " + merge.substr(0, 8) + "."; }

// Two approves started together, a few rounds so that they overlap at
// different steps: of two tasks, both publish with a merge each; of one
// task, one run publishes and the other finds that publication (and says
// so), with exactly one merge on main.
TEST_F(MainWritersTest, TwoApprovesAtOncePublishEachTaskOnce) {
    constexpr int ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("two tasks, round " + std::to_string(round));
        const std::string n = std::to_string(round);
        const MadeTask a = submitted("Alpha " + n, "alpha-" + n + ".txt");
        const MadeTask b = submitted("Beta " + n, "beta-" + n + ".txt");
        const std::size_t before = merges_on_main().size();

        const auto [ra, rb] = at_once({"approve", a.id_text}, {"approve", b.id_text});

        ASSERT_EQ(ra.code, 0) << ra.err;
        ASSERT_EQ(rb.code, 0) << rb.err;
        expect_published(a);
        expect_published(b);
        EXPECT_EQ(merges_on_main().size(), before + 2);
        EXPECT_NE(ra.out.find(merged_line(merge_of(a.id))), std::string::npos) << ra.out;
        EXPECT_NE(rb.out.find(merged_line(merge_of(b.id))), std::string::npos) << rb.out;
        EXPECT_EQ(ra.out.find("already merged"), std::string::npos) << ra.out;
        EXPECT_EQ(rb.out.find("already merged"), std::string::npos) << rb.out;
        expect_merges_match_records();
        expect_checkout_clean();
    }
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("one task, round " + std::to_string(round));
        const std::string n = std::to_string(round);
        const MadeTask a = submitted("Gamma " + n, "gamma-" + n + ".txt");
        const std::size_t before = merges_on_main().size();

        const auto [r1, r2] = at_once({"approve", a.id_text}, {"approve", a.id_text});

        ASSERT_EQ(r1.code, 0) << r1.err;
        ASSERT_EQ(r2.code, 0) << r2.err;
        expect_published(a);
        EXPECT_EQ(merges_on_main().size(), before + 1);
        const std::string merged = merged_line(merge_of(a.id));
        EXPECT_NE(r1.out.find(merged), std::string::npos) << r1.out;
        EXPECT_NE(r2.out.find(merged), std::string::npos) << r2.out;
        // The run that came second found the first one's record: its line,
        // then the same summary.
        const std::string resumed = a.id_text + " was already merged; resumed cleanup.\n";
        const bool first_resumed = text::starts_with(r1.out, resumed);
        const bool second_resumed = text::starts_with(r2.out, resumed);
        EXPECT_FALSE(first_resumed && second_resumed) << "neither run published\n" << r1.out;
        if (first_resumed) {
            EXPECT_EQ(r1.out, resumed + r2.out);
        }
        if (second_resumed) {
            EXPECT_EQ(r2.out, resumed + r1.out);
        }
        expect_merges_match_records();
        expect_checkout_clean();
    }
    expect_next_writers_work();
}

// Two cancels started together, then a cancel beside an approve of another
// task, a few rounds each, for tasks not yet started (only the card
// changes) and for started ones (their worktree and branch go too): every
// card is committed cancelled on main, the approve's task publishes once.
TEST_F(MainWritersTest, CancelsBesideACancelOrAnApproveEachCommitTheirCard) {
    constexpr int ROUNDS = 2;
    struct Kind {
        const char* what;
        bool started;
    };
    for (const Kind kind : {Kind{"tasks not started", false}, Kind{"started tasks", true}}) {
        // A task with its card on main, pending or running in its worktree.
        auto cancellable = [&](const std::string& name) {
            if (kind.started) return start_task(name);
            MadeTask m;
            m.id = add_task(name);
            m.id_text = db::format_task_id(m.id);
            m.worktree = project::worktree_path(project(), m.id_text);
            m.branch = "worker/" + m.id_text;
            return m;
        };
        auto cancelled_line = [&](const MadeTask& m, const std::string& name) {
            return m.id_text + " (" + name + ") cancelled, was '" + (kind.started ? "running" : "pending") + "'.\n" +
                   (kind.started ? "Its worktree and branch were removed.\n" : "");
        };
        auto expect_cancelled = [&](const MadeTask& m, const std::string& reason) {
            expect_card_cancelled(m.id, reason);
            EXPECT_FALSE(fs::exists(m.worktree));
            EXPECT_FALSE(branch_exists(m.branch));
        };
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(kind.what) + ", round " + std::to_string(round));
            const std::string n = std::string(kind.started ? "s" : "p") + std::to_string(round);

            const std::string one = "One " + n, two = "Two " + n;
            const MadeTask c1 = cancellable(one);
            const MadeTask c2 = cancellable(two);
            const auto [r1, r2] = at_once({"cancel", c1.id_text, "first", "reason"}, {"cancel", c2.id_text, "second"});
            ASSERT_EQ(r1.code, 0) << r1.err;
            ASSERT_EQ(r2.code, 0) << r2.err;
            EXPECT_EQ(r1.out, cancelled_line(c1, one));
            EXPECT_EQ(r2.out, cancelled_line(c2, two));
            expect_cancelled(c1, "first reason");
            expect_cancelled(c2, "second");
            expect_checkout_clean();

            const std::string three = "Three " + n;
            const MadeTask approved = submitted("Approved " + n, "approved-" + n + ".txt");
            const MadeTask c3 = cancellable(three);
            const std::size_t before = merges_on_main().size();
            const auto [ra, rc] = at_once({"approve", approved.id_text}, {"cancel", c3.id_text, "beside"});
            ASSERT_EQ(ra.code, 0) << ra.err;
            ASSERT_EQ(rc.code, 0) << rc.err;
            EXPECT_NE(ra.out.find(merged_line(merge_of(approved.id))), std::string::npos) << ra.out;
            EXPECT_EQ(rc.out, cancelled_line(c3, three));
            expect_published(approved);
            EXPECT_EQ(merges_on_main().size(), before + 1);
            expect_cancelled(c3, "beside");
            expect_merges_match_records();
            expect_checkout_clean();
        }
    }
    expect_next_writers_work();
}

// An approve held at the start of its merge in main's checkout, while an
// approve of another task and a cancel of a third come in: both wait for
// main's lock without ending and without running git, and once the first
// merge goes on, all three finish, the held one first.
TEST_F(MainWritersTest, AnApproveHeldAtItsMergeKeepsTheOtherWritersWaiting) {
    const MadeTask first = submitted("Held one", "held.txt");
    const MadeTask second = submitted("Waiting one", "waiting.txt");
    const std::int64_t third = add_task("Cancelled one");
    const std::string third_text = db::format_task_id(third);
    const std::string main_before = head();
    Release release(root() / "release");
    const fs::path wrapper = git_wrapper(release);
    const fs::path held_at = root() / "held-at-merge";
    const fs::path second_log = root() / "second-git.log";
    const fs::path third_log = root() / "third-git.log";

    auto held = background("held", {"approve", first.id_text},
                           wrapped(wrapper, {{"ZARV_TEST_HOLD_AT", held_at.string()}}));
    ASSERT_TRUE(wait_for("the first approve to reach its merge", [&] { return fs::exists(held_at) || held->ended(); }));
    ASSERT_TRUE(fs::exists(held_at)) << "the approve ended before its merge: " << held->finish().err;

    auto approve = background("approve", {"approve", second.id_text},
                              wrapped(wrapper, {{"ZARV_TEST_GIT_LOG", second_log.string()}}));
    auto cancel = background("cancel", {"cancel", third_text, "held", "back"},
                             wrapped(wrapper, {{"ZARV_TEST_GIT_LOG", third_log.string()}}));
    // The approve's last git before main's lock finds its project; the
    // cancel ends its task in the database before it locks main for the card.
    ASSERT_TRUE(wait_for("the second approve to find its project", [&] {
        return text_of(second_log).find("rev-parse --show-toplevel") != std::string::npos || approve->ended();
    }));
    ASSERT_TRUE(wait_for("the cancel to end its task",
                         [&] { return task(third).status == db::TaskStatus::CANCELLED || cancel->ended(); }));
    const std::string second_seen = text_of(second_log);
    const std::string third_seen = text_of(third_log);

    // For a short moment while the first approve holds main: neither of the
    // others ends, and neither runs git.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(approve->ended()) << "the second approve did not wait: " << approve->finish().err;
        ASSERT_FALSE(cancel->ended()) << "the cancel did not wait: " << cancel->finish().err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(text_of(second_log), second_seen);
    EXPECT_EQ(text_of(third_log), third_seen);
    EXPECT_FALSE(held->ended());
    EXPECT_EQ(head(), main_before);
    EXPECT_EQ(card_status_on_main(third), "pending");

    release.now();
    const ZarvRun r1 = held->finish();
    const ZarvRun r2 = approve->finish();
    const ZarvRun r3 = cancel->finish();
    expect_no_fault(r1, "the held approve");
    expect_no_fault(r2, "the second approve");
    expect_no_fault(r3, "the cancel");
    ASSERT_EQ(r1.code, 0) << r1.err;
    ASSERT_EQ(r2.code, 0) << r2.err;
    ASSERT_EQ(r3.code, 0) << r3.err;
    expect_published(first);
    expect_published(second);
    const std::string first_merge = merge_of(first.id);
    const std::string second_merge = merge_of(second.id);
    EXPECT_NE(r1.out.find(merged_line(first_merge)), std::string::npos) << r1.out;
    EXPECT_NE(r2.out.find(merged_line(second_merge)), std::string::npos) << r2.out;
    EXPECT_EQ(r3.out, third_text + " (Cancelled one) cancelled, was 'pending'.\n");
    expect_card_cancelled(third, "held back");
    // Both others came after the held merge.
    const std::string card_commit = git_line("log -1 --format=%H main -- " + shq(task_card::card_relpath(third)));
    EXPECT_EQ(sh_status("git merge-base --is-ancestor " + first_merge + " " + second_merge, project()).status, 0);
    EXPECT_EQ(sh_status("git merge-base --is-ancestor " + first_merge + " " + card_commit, project()).status, 0);
    expect_merges_match_records();
    expect_checkout_clean();
    expect_next_writers_work();
}

// A host that starts while a terminal approve is held in its merge: held
// before git starts, or inside git once it wrote MERGE_HEAD, or with the
// approve killed there and its git living on.  The start sees main's lock
// held and leaves the merge and the claim alone, and so does its tick while
// the approve or its git runs.  Once they ended, the tick's repair runs:
// it finds the live approve's publication recorded, or records the one the
// killed approve's git made; it never gives the claim back.
TEST_F(MainWritersTest, AHostStartingBesideAHeldApproveLeavesItsMergeAndClaimAlone) {
    enum class Hold { BEFORE_GIT, INSIDE_GIT };
    struct Case {
        const char* what;
        Hold hold;
        bool killed;  // the approve's own process, not its git
        std::vector<std::string> settled;  // the first tick's lines once main's lock is free
    };
    const std::string busy =
        "main checkout: another zarv command is changing main; its publications are settled once it ends";
    const std::string recorded = "TASK-001: approve was cut short after its merge into main; recorded the publication";
    // What only a repair of a dead approve's merge or claim says.
    const std::vector<std::string> repairs{"aborted the merge", "cleared the merge state", "waiting for you",
                                           "recorded the publication"};
    auto expect_no_repair = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            for (const std::string& repair : repairs) EXPECT_EQ(line.find(repair), std::string::npos) << line;
    };
    const Case cases[] = {
        {"held before git starts its merge", Hold::BEFORE_GIT, false, {}},
        {"held inside git's merge", Hold::INSIDE_GIT, false, {}},
        {"killed while its git is held inside the merge", Hold::INSIDE_GIT, true, {recorded}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const MadeTask m = submitted("Add greeting", "hello.txt");
        const std::string main_before = head();
        Release release(root() / "release");
        const fs::path held_at = root() / "held-at-merge";
        const fs::path merge_head = project() / ".git" / "MERGE_HEAD";
        const fs::path merge_mode = project() / ".git" / "MERGE_MODE";
        const fs::path main_lock = project::main_lock_path(project());
        system::Environment extra;
        if (c.hold == Hold::BEFORE_GIT) {
            extra = wrapped(git_wrapper(release), {{"ZARV_TEST_HOLD_AT", held_at.string()}});
        } else {
            // git opens MERGE_MODE for writing after it wrote MERGE_HEAD and
            // before its merge commit: a FIFO there holds it until read.
            ASSERT_EQ(::mkfifo(merge_mode.c_str(), 0600), 0);
        }
        // A git still held when the test ends early is let go: the FIFO
        // opened and closed again fails its write.
        struct AtEnd {
            fs::path fifo;
            ~AtEnd() {
                int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        } at_end{c.hold == Hold::INSIDE_GIT ? merge_mode : fs::path()};

        auto approve = background("approve", {"approve", m.id_text}, extra);
        ASSERT_TRUE(wait_for("the approve to reach its merge", [&] {
            if (approve->ended()) return true;
            if (c.hold == Hold::BEFORE_GIT) return fs::exists(held_at);
            std::error_code ec;
            return fs::file_size(merge_head, ec) == 41 && !ec;  // a hash and a line feed
        }));
        ASSERT_FALSE(approve->ended()) << "the approve ended before its merge: " << approve->finish().err;
        if (c.killed) approve->kill_program();
        EXPECT_TRUE(system::lock_held(main_lock));
        EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
        EXPECT_EQ(task(m.id).merge_commit_hash, std::nullopt);
        const bool merging = c.hold == Hold::INSIDE_GIT;

        host::SessionManager manager(project());
        EXPECT_EQ(manager.start(false), std::vector<std::string>{busy});
        EXPECT_EQ(fs::exists(merge_head), merging);
        EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
        EXPECT_EQ(task(m.id).merge_commit_hash, std::nullopt);
        // The tick tries again while the approve or its git still holds main.
        expect_no_repair(manager.tick());
        EXPECT_EQ(fs::exists(merge_head), merging);
        EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
        EXPECT_EQ(head(), main_before);

        if (c.hold == Hold::BEFORE_GIT) {
            release.now();
        } else {
            // Read what git writes there until it closes the file.
            int fd = ::open(merge_mode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(wait_for("git to write its merge mode", [&] {
                char buffer[64];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }));
            ::close(fd);
        }
        if (!c.killed) {
            const ZarvRun r = approve->finish();
            expect_no_fault(r, "the approve");
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_NE(r.out.find(merged_line(merge_of(m.id))), std::string::npos) << r.out;
        }
        // Once the approve and its git ended, main's lock is free, and the
        // next tick's repair runs.
        ASSERT_TRUE(wait_for("main's lock to be free", [&] { return !system::lock_held(main_lock); }));
        EXPECT_EQ(manager.tick(), c.settled);
        expect_no_repair(manager.tick());
        EXPECT_FALSE(fs::exists(merge_head));
        EXPECT_EQ(task(m.id).status, db::TaskStatus::DONE);
        ASSERT_TRUE(task(m.id).merge_commit_hash.has_value());
        EXPECT_EQ(merges_on_main(), std::vector<std::string>{merge_of(m.id)});
        manager.quit();
        if (c.killed) {
            // The killed approve's clean-up is the next approve's.
            const ZarvRun again = zarv({"approve", m.id_text});
            expect_no_fault(again, "the approve after the kill");
            EXPECT_EQ(again.code, 0) << again.err;
            EXPECT_TRUE(text::starts_with(again.out, m.id_text + " was already merged; resumed cleanup.\n"))
                << again.out;
        }
        expect_published(m);
        // git removes its own MERGE_MODE with the merge's state.
        EXPECT_FALSE(fs::exists(merge_mode));
        expect_merges_match_records();
        expect_checkout_clean();
        expect_next_writers_work();
    }
}

}  // namespace
}  // namespace zarv::testing
