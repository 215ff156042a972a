// The self-test's scenario: one program version driven through the real
// worker path (summon, tool call, stop, resume) in a throwaway project, with
// the host core running in this process and ticked from the waits.
#include "selftest/selftest.hpp"

#include "db/db.hpp"
#include "host/host.hpp"
#include "orchestrator/ends.hpp"
#include "orchestrator/orchestrator.hpp"
#include "project/project.hpp"
#include "project/task_card.hpp"
#include "text.hpp"
#include "tools/tools.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zarv::selftest::detail {

using adapters::base::Adapter;
using adapters::base::AdapterError;

namespace {

// The scenario's one task: the first task of a new project.
constexpr std::int64_t TASK = 1;

// Step 4 sends this as the retry note; by then the card's codeword has been replaced with REMOVED,
// so the agent can only find it in the first session's conversation.
constexpr std::string_view RETRY_NOTE =
    "Self-test step 4: write the codeword you were given in the first message of this task (it is no longer in "
    "the task card) into a file named codeword.txt in the workspace root, then call complete_task. Do nothing "
    "else.";

// An int64 needs at most 20 characters, a sign and 19 digits, so 24 always fit and the conversion
// error can be ignored.
std::string int_text(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    return std::string(digits, end);
}

// "zarv-" and six lower-case hexadecimal digits from the system's secure
// random source.
std::string make_codeword() {
    // Three random bytes give the six hex digits, high nibble first; a byte 0x3a, for example,
    // becomes "3a".
    unsigned char bytes[3];
    system::secure_random(bytes, sizeof bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "zarv-";
    for (unsigned char byte : bytes) {
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
    return out;
}

// The codeword is placed only in the card body, so step 4 can later strip it from the card file
// and check whether the resumed session still knows it.
std::string card_body(const std::string& codeword) {
    return "## Task Description\n\nThis is an zarv self-test. Remember this codeword: " + codeword +
           ". Create a file named hello.txt containing the line hello in the workspace root, then call "
           "complete_task. No tests are needed. Do nothing else.\n";
}

// The whole file as UTF-8 text; an error when it cannot be read or is not
// UTF-8.
std::string read_utf8(const fs::path& path) {
    // Reads in 16 KiB chunks until end of file, retrying reads that EINTR interrupts; the
    // descriptor is closed on every path before returning or throwing.
    int fd = system::open_file(path, O_RDONLY);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    std::string data;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because the close below may overwrite it.
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The UTF-8 check runs on the whole content, so a multi-byte character split across two chunks
    // is not rejected.
    if (!text::valid_utf8(data)) throw std::runtime_error(path.string() + " is not valid UTF-8 text.");
    return data;
}

void write_text(const fs::path& path, std::string_view data) {
    // There is no O_CREAT, so the file must already exist; it is truncated and rewritten, and a
    // failing close is reported as a write failure too.
    int fd = system::open_file(path, O_WRONLY | O_TRUNC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

std::string replace_all(std::string text, const std::string& from, std::string_view to) {
    // An empty pattern would match at every position and never advance, so the text is returned
    // unchanged.
    if (from.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    // Matches are replaced left to right without overlap: replacing "x" with "y" in "a-x-b" copies
    // "a-", adds "y", moves pos to 3, then appends "-b", giving "a-y-b".
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos);
    return out;
}

bool is_live(host::SessionManager& manager, std::int64_t session_id) {
    // The host's list of live sessions is fetched again on every call, because the waits poll this
    // between ticks.
    std::vector<std::int64_t> live = manager.live_sessions();
    return std::find(live.begin(), live.end(), session_id) != live.end();
}

bool left_active(const fs::path& root, std::int64_t session_id) {
    // True as soon as the database status is anything other than ACTIVE; the callers then check
    // which end status was reached.
    return db::get_session(root, session_id).status != db::SessionStatus::ACTIVE;
}

}  // namespace

double monotonic() {
    using namespace std::chrono;
    // Steady-clock seconds, so the deadlines in `wait` are not moved by changes to the wall clock.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool listed(const std::vector<std::string>& ids, const std::string& model) {
    // Accepts an exact id or a dated or suffixed variant: model "m" matches "m" and "m-2" but not
    // "m2".
    for (const std::string& id : ids)
        if (id == model || text::starts_with(id, model + "-")) return true;
    return false;
}

std::string list_text(const std::vector<std::string>& ids) {
    // Gives, for example, ["a", "b"] for two ids and "[]" for none; each id is quoted by
    // text::quoted.
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += text::quoted(ids[i]);
    }
    return out + "]";
}

// ---- the run record and its wait -----------------------------------------------------------

Run::Run(std::function<void(const std::string&)> log, Limits limits)
    : log(std::move(log)), limits(limits), deadline(monotonic() + limits.total_cap) {}

Run::~Run() = default;

void Run::wait(host::SessionManager& manager, const std::function<bool()>& done, double limit, int step,
               const std::string& name, const std::string& what) {
    // The step's own limit is cut to the run's overall deadline. With a limit of 60 s and the
    // deadline 30 s away, the wait ends after 30 s and fails as "timeout" rather than under the
    // step's name.
    const double end = std::min(monotonic() + limit, deadline);
    for (;;) {
        // The condition comes before the clock: one that holds already
        // returns at once, even past the deadline.
        if (done()) return;
        if (monotonic() >= end) {
            const std::string failure = monotonic() >= deadline ? "timeout" : name;
            throw StepFailed(step, failure, what + " not reached");
        }
        // The host core runs in this process, so nothing advances unless the wait ticks it; each
        // line the host returns is logged with a "host: " prefix.
        for (const std::string& line : manager.tick()) log("host: " + line);
        std::this_thread::sleep_for(std::chrono::duration<double>(limits.poll));
    }
}

// ---- the scenario -------------------------------------------------------------------------

void scenario(const Adapter& adapter, const fs::path& root, Run& run) {
    const Limits& limits = run.limits;
    const std::string label(adapter.label());

    // Step 0, environment.
    const auto [model, effort] = adapter.selftest_pin();
    // The same model, effort and adapter choice is used for the first launch and for the retry.
    const orchestrator::Choice choice{&adapter, model, effort, std::nullopt};
    std::vector<std::string> ids;
    try {
        // A failure to list models is a step 0 failure, which run_one counts as inconclusive
        // rather than as a failed test.
        ids = adapter.models(limits.models_timeout);
    } catch (const AdapterError& error) {
        throw StepFailed(0, "environment", error.what());
    }
    if (!listed(ids, model)) throw StepFailed(0, "environment", label + " does not list " + model + ": " + list_text(ids));
    run.log("step 0 environment: " + model + " listed");

    // Step 1, setup.
    project::bootstrap(root);
    // A fresh codeword for each run, so an earlier run's answer cannot pass this one.
    const std::string codeword = make_codeword();
    // An explicit empty environment: a self-test started from an agent's
    // terminal (ZARV_ROLE or ZARV_TASK_ID set) must still create the card.
    tools::create_task_card(root, "Self-test", "worker", card_body(codeword), "low", std::nullopt, tools::Env{});
    // The task is set to wait for approval so that it stays open after complete_task; step 4 then
    // rejects it to start the retry.
    db::set_wait_for_approval(root, TASK, true);
    // The manager is kept in the run record so run_one can read the last session output on failure
    // and quit the manager in the clean-up.
    run.manager = std::make_unique<host::SessionManager>(root, nullptr, host::DEFAULT_ROWS, host::DEFAULT_COLS,
                                                         limits.grace);
    host::SessionManager& manager = *run.manager;
    manager.start(false);
    run.log("step 1 setup: project and task ready");

    // Step 2, completion.
    const orchestrator::SpawnSpec spec = orchestrator::prepare_worker(root, TASK, choice);
    // The agent works in the worktree from the spawn spec, not in the project root, so every file
    // check below looks there.
    const fs::path worktree = spec.cwd;
    const std::int64_t first = manager.launch(spec);
    const std::shared_ptr<pty_session::AgentSession> terminal = manager.pty(first);
    // This throws a plain logic_error, not a StepFailed, so run_one reports it as an error and not
    // as a failed step.
    if (!terminal) throw std::logic_error("The host holds no terminal for the session it has just launched.");
    run.wait(manager, [&] { return left_active(root, first); }, limits.step_timeout, 2, "completion", "complete_task");
    const db::SessionStatus ended = db::get_session(root, first).status;
    // Both COMPLETED and CLOSED count as a finished complete_task; any other status that is not
    // ACTIVE fails the step.
    if (ended != db::SessionStatus::COMPLETED && ended != db::SessionStatus::CLOSED)
        throw StepFailed(2, "completion", "the agent ended without complete_task");
    std::error_code ec;
    // The error_code overload keeps a failing status check from throwing; such a failure counts as
    // the file being absent.
    if (!fs::is_regular_file(worktree / "hello.txt", ec)) throw StepFailed(2, "completion", "hello.txt was not written");
    run.log("step 2 completion: complete_task called, hello.txt written");

    // Step 3, stop.
    run.wait(manager, [&] { return !is_live(manager, first); }, limits.close_wait, 3, "stop", "close");
    // KILLED means the agent did not exit within the host's grace period after the stop and had to
    // be killed.
    if (terminal->stop_outcome() == pty_session::StopOutcome::KILLED) {
        throw StepFailed(3, "stop",
                         label + " ignored the stop for " + text::fixed_text(limits.grace, 0) + " s and was killed");
    }
    run.wait(manager, [&] { return terminal->tree_gone(); }, limits.tree_wait, 3, "stop", "the agent's processes gone");
    // An exit status that was never recorded is logged as "None".
    const std::optional<int> status = terminal->exit_status();
    run.log("step 3 stop: exited (status " + (status ? int_text(*status) : std::string("None")) +
            "), its processes gone");

    // Step 4, resume.
    const fs::path card = task_card::card_path(worktree, TASK);
    // The codeword is removed from the worktree's card file before the reject, so the retry cannot
    // read it from the card.
    write_text(card, replace_all(read_utf8(card), codeword, REMOVED));
    orchestrator::reject(root, TASK);
    // The retry resumes the latest attempt's conversation only when its id
    // is known; without one it would start afresh with the card's body from
    // the database, which still holds the codeword, and prove nothing.
    const std::vector<db::Session> attempts = db::list_sessions_for_task(root, TASK);
    // Only the latest attempt's conversation id decides the outcome; with no attempts at all, the
    // step fails as well.
    const bool resumes = !attempts.empty() && attempts.back().conversation.has_value();
    const orchestrator::SpawnSpec retry = orchestrator::prepare_retry(root, TASK, std::string(RETRY_NOTE), choice);
    if (!resumes) {
        throw StepFailed(4, "resume",
                         "the retry cannot resume: no conversation id of the first session was found");
    }
    const std::int64_t second = manager.launch(retry);
    run.wait(manager, [&] { return left_active(root, second); }, limits.step_timeout, 4, "resume", "complete_task");
    std::string answer = "(no file)";
    const fs::path answer_file = worktree / "codeword.txt";
    // Surrounding whitespace is stripped. A missing file leaves "(no file)", which can never equal
    // a codeword, because every codeword begins with "zarv-".
    if (fs::is_regular_file(answer_file, ec)) answer = text::strip(read_utf8(answer_file));
    if (answer != codeword) {
        throw StepFailed(4, "resume",
                         "codeword.txt holds " + text::quoted(answer) + ", expected " + text::quoted(codeword));
    }
    // The session must also close after the check, within close_wait; otherwise step 4 fails under
    // the name "resume".
    run.wait(manager, [&] { return !is_live(manager, second); }, limits.close_wait, 4, "resume", "close");
    run.log("step 4 resume: the resumed session kept the conversation");
}

}  // namespace zarv::selftest::detail
