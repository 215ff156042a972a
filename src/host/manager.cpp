// The session manager's construction, the host's start and quit, the
// self-test service the start asks, and the stop pool.
#include "host/host.hpp"

#include "adapters/registry.hpp"
#include "agent_settings/agent_settings.hpp"
#include "orchestrator/ends.hpp"

#if !defined(_WIN32)
#endif

namespace zarv::host {

namespace fs = std::filesystem;
using pty_session::StopOutcome;

// ---- the self-test service ------------------------------------------------------------

namespace detail {

namespace {

std::mutex g_selftest_mutex;
SelftestService g_selftest;

}  // namespace

void register_selftest(SelftestService service) {
    std::lock_guard<std::mutex> guard(g_selftest_mutex);
    g_selftest = std::move(service);
}

SelftestService selftest_service() {
    SelftestService service;
    {
        std::lock_guard<std::mutex> guard(g_selftest_mutex);
        service = g_selftest;
    }
    if (!service.start_if_needed) service.start_if_needed = [] { return std::map<std::string, std::string>{}; };
    if (!service.verified) service.verified = [](const std::string&) { return std::optional<std::string>(); };
    return service;
}

// ---- the stop pool ------------------------------------------------------------------------

using pty_session::name_this_thread;

StopPool::StopPool(std::size_t size) : size_(size == 0 ? 1 : size) {}

StopPool::~StopPool() { shutdown(); }

std::shared_future<StopOutcome> StopPool::submit(std::function<StopOutcome()> work) {
    std::packaged_task<StopOutcome()> task(std::move(work));
    std::shared_future<StopOutcome> result = task.get_future().share();
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) throw std::runtime_error("The stop pool is shut down.");
    queue_.push_back(std::move(task));
    // A new thread whenever the waiting work outnumbers the idle threads, so
    // that up to `size_` stops run at once.
    if (queue_.size() > idle_ && threads_.size() < size_) {
        const std::string name = "zarv-stop-" + std::to_string(threads_.size());
        threads_.emplace_back([this, name] {
            name_this_thread(name);
            run();
        });
    } else {
        ready_.notify_one();
    }
    return result;
}

void StopPool::run() {
    for (;;) {
        std::packaged_task<StopOutcome()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // closed, and nothing left to do
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();  // an error of the stop goes into its future
    }
}

void StopPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace detail

// ---- construction, start and quit ---------------------------------------------------------

SessionManager::SessionManager(const fs::path& project_root, OutputHandler on_output, int rows, int cols,
                               double grace)
    : root(project_root),
      rows(rows),
      cols(cols),
      grace(grace),
      lock(project_root),
      review_unavailable{{std::string(db::ZUZ_ROLE), std::nullopt}, {std::string(db::APM_ROLE), std::nullopt}},
      on_output_(on_output ? std::move(on_output) : OutputHandler([](std::int64_t, std::uint64_t, std::string_view) {
      })) {}

SessionManager::~SessionManager() = default;

std::vector<std::string> SessionManager::start(bool selftest) {
    lock.acquire();
    started_at = db::utc_now();
    // Safe only under the lock just taken: this host owns no process yet, so
    // every session still marked active is dead.
    orchestrator::StartupRepair repair = orchestrator::reconcile_at_start(root);
    std::vector<std::string> lines = std::move(repair.lines);
    publication_left_ = repair.publication_left;
    for (std::string& line : close_left_submissions()) lines.push_back(std::move(line));
    if (selftest) {
        const SelftestService service = detail::selftest_service();
        const std::map<std::string, std::string> under_test = service.start_if_needed();
        std::vector<std::pair<std::string, SelftestEntry>> banners;
        for (std::string_view key : adapters::ADAPTERS.keys()) {
            const std::string name(key);
            SelftestEntry entry;
            if (auto found = under_test.find(name); found != under_test.end()) {
                // Under test now: an older version that passed says nothing.
                entry.version = found->second;
            } else {
                entry.verified = service.verified(name);
            }
            banners.emplace_back(name, std::move(entry));
        }
        this->selftest = std::move(banners);
    }
    // An empty list of usable programs: no agent program is asked anything.
    settings_error = agent_settings::load(root, {}).error;
    return lines;
}

std::vector<std::string> SessionManager::close_left_submissions() {
    // A submission is closed by the host that ran its worker, once the
    // worker's process has ended, and only then handed on; a host killed in
    // between leaves the attempt `completed` and the hand-off lost with its
    // memory.  This host owns no process yet, so no such attempt has a live
    // one: each is closed now.  Its task is handed on at the first tick,
    // exactly as a close by this host would, when the closed attempt is the
    // task's latest and the task still awaits publication; an older attempt
    // or a task moved meanwhile (cancelled, rejected, published) is only
    // closed.
    std::vector<std::string> lines;
    for (const db::Session& row : db::completed_attempts(root)) {
        // One row's failure is its line; the host starts all the same.
        try {
            // A guarded move: a row that someone else ended first is skipped.
            if (orchestrator::mark_exited(root, row.id) != db::SessionStatus::CLOSED) continue;
            lines.push_back(row.label() + ": submission left unclosed by the last host; closed");
            const std::int64_t task_id = *row.task_id;
            const std::optional<db::Session> latest = db::latest_session_for_task(root, task_id);
            if (latest && latest->id == row.id &&
                db::get_task(root, task_id).status == db::TaskStatus::AWAITING_PUBLICATION) {
                pending_completed_.push_back(task_id);
            }
        } catch (const std::exception& error) {
            if (!is_step_error(error)) throw;
            lines.push_back(row.label() + ": closing the submission left by the last host failed \u2014 " +
                            error.what() + "; restart the host to try again");
        }
    }
    return lines;
}

void SessionManager::quit() {
    std::vector<Terminal> sessions;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (quit_) return;
        quit_ = true;
        for (const auto& entry : ptys_) sessions.push_back(entry.second);
    }
    // Every stop is submitted before any is awaited, so they run together.
    std::vector<std::shared_future<StopOutcome>> stops;
    stops.reserve(sessions.size());
    for (const Terminal& session : sessions) {
        stops.push_back(pool_.submit([session, seconds = grace] { return session->stop(seconds); }));
    }
    for (const auto& stop : stops) stop.get();
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const Terminal& session : sessions) finish(*session);
        history_.clear();
        last_.clear();
    }
    pool_.shutdown();
    lock.release();
}

}  // namespace zarv::host
