// A host that stands in for the real one behind the server: it records the
// calls it gets, answers with what the test set, and hands output to the
// server's handler when told.
#pragma once

#include "server/server.hpp"

#include "host/host.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zarv::server::testing {

// Each override that records writes its call as a short line, and tests compare those lines
// through seen(). reject and approve record nothing.
class FakeHost : public Host {
public:
    using Output = std::function<void(std::int64_t, std::uint64_t, std::string_view)>;

    std::vector<std::string> start(bool) override {
        // The call is recorded before any refusal, so a refused start still shows in seen().
        record("start");
        if (refuse_start) throw host::HostError(*refuse_start);
        return start_lines;
    }
    void quit() override {
        record("quit");
        // record takes the same non-recursive mutex, so it is called before the lock, never under
        // it; summon and stop keep the same order.
        std::lock_guard<std::mutex> lock(mutex);
        ++quits;
    }
    std::optional<std::string> settings_error() const override { return settings_error_line; }
    std::vector<std::string> tick() override {
        record("tick");
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> lines;
        // Swapping empties tick_lines, so each line is returned by one tick only.
        lines.swap(tick_lines);
        return lines;
    }
    std::optional<output_buffer::History> history(std::int64_t session_id) const override {
        std::unique_lock<std::mutex> lock(mutex);
        // The request is marked and waiters are woken before blocking, so history_was_asked turns
        // true while the call is still held.
        history_asked.insert(session_id);
        changed.notify_all();
        // Waiting releases the mutex, which lets release_history take it and clear hold_history.
        changed.wait(lock, [&] { return !hold_history; });
        auto it = histories.find(session_id);
        if (it == histories.end()) return std::nullopt;
        return it->second;
    }
    void write(std::int64_t session_id, std::string_view data) override {
        record("write " + std::to_string(session_id) + " " + std::string(data));
    }
    void resize(std::int64_t session_id, int rows, int cols) override {
        record("resize " + std::to_string(session_id) + " " + std::to_string(rows) + "x" + std::to_string(cols));
    }
    Json snapshot() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (snapshot_fails) throw std::runtime_error("snapshot broke");
        // The state is only the version counter; summon and the tests raise it to make a new
        // state.
        return Json{{"version", version}};
    }
    void observe(const Json&) override {
        if (observe_fails) throw std::runtime_error("notices broke");
    }
    bool live(std::int64_t session_id) const override {
        std::lock_guard<std::mutex> lock(mutex);
        return live_ids.count(session_id) > 0;
    }
    std::vector<std::int64_t> live_sessions() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return {live_ids.begin(), live_ids.end()};
    }
    std::optional<orchestrator::ApproveResult> last_approval(std::int64_t task_id) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = approvals.find(task_id);
        if (it == approvals.end()) return std::nullopt;
        return it->second;
    }
    std::int64_t summon(std::int64_t task_id, std::optional<int> rows, std::optional<int> cols) override {
        record("summon " + std::to_string(task_id) + " " + (rows ? std::to_string(*rows) : "-") + " " +
               (cols ? std::to_string(*cols) : "-"));
        // A set action_error is thrown before version rises, so a refused summon leaves the state
        // unchanged.
        if (action_error) std::rethrow_exception(action_error);
        std::lock_guard<std::mutex> lock(mutex);
        ++version;
        // Session ids are 40 + task id: task 7 gives 47.
        return 40 + task_id;
    }
    std::int64_t retry(std::int64_t task_id, const std::optional<std::string>& note, std::optional<int>,
                       std::optional<int>) override {
        record("retry " + std::to_string(task_id) + " " + (note ? "[" + *note + "]" : "none"));
        // Session ids from retry are 50 + task id, apart from summon's.
        return 50 + task_id;
    }
    orchestrator::CancelResult cancel(std::int64_t task_id, const std::string& reason) override {
        record("cancel " + std::to_string(task_id) + " [" + reason + "]");
        // The values are fixed: previous status "running" and cleanup deferred.
        return {db::format_task_id(task_id), "Name", "running", true};
    }
    orchestrator::RejectResult reject(std::int64_t task_id) override {
        return {db::format_task_id(task_id), "Name"};
    }
    void set_wait_for_approval(std::int64_t task_id, bool on) override {
        record("set_wait " + std::to_string(task_id) + (on ? " on" : " off"));
    }
    orchestrator::ApproveResult approve(std::int64_t task_id) override {
        orchestrator::ApproveResult result;
        result.task_id = db::format_task_id(task_id);
        result.name = "Name";
        result.merge_commit = "0123456789abcdef0123456789abcdef01234567";
        return result;
    }
    void stop(std::int64_t task_id) override {
        record("stop " + std::to_string(task_id));
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks until release_stop clears block_stop; the wait releases the mutex meanwhile.
        changed.wait(lock, [&] { return !block_stop; });
    }

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        // Waking waiters on every call lets a thread wait on changed for a given call to arrive.
        changed.notify_all();
    }
    std::vector<std::string> seen() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void release_history() {
        std::lock_guard<std::mutex> lock(mutex);
        hold_history = false;
        changed.notify_all();
    }
    void release_stop() {
        std::lock_guard<std::mutex> lock(mutex);
        block_stop = false;
        changed.notify_all();
    }
    // Whether the history of `session_id` was asked for.
    bool history_was_asked(std::int64_t session_id) const {
        std::lock_guard<std::mutex> lock(mutex);
        return history_asked.count(session_id) > 0;
    }

    // Mutable so the const overrides can lock and wait.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<std::string> start_lines;
    std::optional<std::string> refuse_start;
    std::optional<std::string> settings_error_line;
    std::vector<std::string> tick_lines;
    std::map<std::int64_t, output_buffer::History> histories;
    // Mutable because history() is const yet records each request.
    mutable std::set<std::int64_t> history_asked;
    bool hold_history = false;
    std::set<std::int64_t> live_ids;
    std::map<std::int64_t, orchestrator::ApproveResult> approvals;
    std::exception_ptr action_error;
    bool block_stop = false;
    int version = 0;
    int quits = 0;
    bool snapshot_fails = false;
    bool observe_fails = false;
    Output output;
};

}  // namespace zarv::server::testing
