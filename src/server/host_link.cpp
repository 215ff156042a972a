// The real host core behind the server's narrow view of it.
#include "server/server.hpp"

#include "host/host.hpp"
#include "host/state.hpp"
#include "json_text.hpp"

#include <algorithm>

namespace zarv::server {

// ---- what a stand-in does not offer -------------------------------------------------------

namespace {

// Each Host method below that a subclass does not override throws std::logic_error naming itself,
// e.g. "this host does not offer summon"; [[noreturn]] lets the non-void bodies end without a
// return.
[[noreturn]] void not_offered(const char* what) {
    throw std::logic_error(std::string("this host does not offer ") + what);
}

}  // namespace

Json Host::snapshot() { not_offered("snapshot"); }
void Host::observe(const Json&) { not_offered("observe"); }
// The default state_text is built on snapshot: it fills noticed with the snapshot and returns that
// value's text, so a Host that overrides only snapshot gets state_text as well, and without
// snapshot it throws like the rest.
std::string Host::state_text(Json& noticed) {
    noticed = snapshot();
    return json_text::dump(noticed);
}
bool Host::live(std::int64_t) const { not_offered("live"); }
std::vector<std::int64_t> Host::live_sessions() const { not_offered("live_sessions"); }
std::optional<orchestrator::ApproveResult> Host::last_approval(std::int64_t) const { not_offered("last_approval"); }
Json Host::agent_models(const std::string&) { not_offered("agent_models"); }
Json Host::agent_settings() { not_offered("agent_settings"); }
Json Host::set_agent_settings(const Json&) { not_offered("set_agent_settings"); }
void Host::set_auto_flow(bool) { not_offered("set_auto_flow"); }
std::int64_t Host::start_zuz(std::optional<int>, std::optional<int>) { not_offered("start_zuz"); }
std::int64_t Host::start_apm(std::optional<int>, std::optional<int>) { not_offered("start_apm"); }
void Host::discard_apm() { not_offered("discard_apm"); }
void Host::stop_review(std::int64_t) { not_offered("stop_review"); }
std::int64_t Host::summon(std::int64_t, std::optional<int>, std::optional<int>) { not_offered("summon"); }
std::int64_t Host::retry(std::int64_t, const std::optional<std::string>&, std::optional<int>, std::optional<int>) {
    not_offered("retry");
}
void Host::stop(std::int64_t) { not_offered("stop"); }
orchestrator::CancelResult Host::cancel(std::int64_t, const std::string&) { not_offered("cancel"); }
orchestrator::RejectResult Host::reject(std::int64_t) { not_offered("reject"); }
void Host::set_wait_for_approval(std::int64_t, bool) { not_offered("set_wait_for_approval"); }
orchestrator::ApproveResult Host::approve(std::int64_t) { not_offered("approve"); }

// ---- the real host -------------------------------------------------------------------------

namespace {

// Forwards each call to one shared host::SessionManager; the shared_ptr keeps the manager alive as
// long as any copy of this Host exists.
class SessionHost : public Host {
public:
    explicit SessionHost(std::shared_ptr<host::SessionManager> manager) : manager_(std::move(manager)) {}

    std::vector<std::string> start(bool selftest) override { return manager_->start(selftest); }
    void quit() override { manager_->quit(); }
    // Returns the manager's settings_error member directly rather than calling a method.
    std::optional<std::string> settings_error() const override { return manager_->settings_error; }
    std::vector<std::string> tick() override { return manager_->tick(); }
    std::optional<output_buffer::History> history(std::int64_t session_id) const override {
        return manager_->history(session_id);
    }
    void write(std::int64_t session_id, std::string_view data) override { manager_->write(session_id, data); }
    void resize(std::int64_t session_id, int rows, int cols) override { manager_->resize(session_id, rows, cols); }

    Json snapshot() override { return state::snapshot(*manager_); }
    // Overrides state_text so that the snapshot and its text both come from the single call to
    // state::snapshot_text, which fills noticed through the pointer.
    std::string state_text(Json& noticed) override { return state::snapshot_text(*manager_, &noticed); }
    void observe(const Json& state) override { manager_->observe(state); }
    // A session counts as live exactly while the manager still holds a pty for it; on_io and
    // prune_io use this to skip sessions that have ended.
    bool live(std::int64_t session_id) const override { return manager_->pty(session_id) != nullptr; }
    std::vector<std::int64_t> live_sessions() const override { return manager_->live_sessions(); }
    std::optional<orchestrator::ApproveResult> last_approval(std::int64_t task_id) const override {
        return manager_->last_approval(task_id);
    }
    Json agent_models(const std::string& cli) override { return manager_->agent_models(cli); }
    Json agent_settings() override { return manager_->agent_settings(); }
    Json set_agent_settings(const Json& settings) override { return manager_->set_agent_settings(settings); }
    void set_auto_flow(bool on) override { manager_->set_auto_flow(on); }
    std::int64_t start_zuz(std::optional<int> rows, std::optional<int> cols) override {
        return manager_->start_zuz(rows, cols);
    }
    std::int64_t start_apm(std::optional<int> rows, std::optional<int> cols) override {
        return manager_->start_apm(rows, cols);
    }
    void discard_apm() override { manager_->discard_apm(); }
    void stop_review(std::int64_t session_id) override { manager_->stop_review(session_id); }
    std::int64_t summon(std::int64_t task_id, std::optional<int> rows, std::optional<int> cols) override {
        return manager_->summon(task_id, rows, cols);
    }
    std::int64_t retry(std::int64_t task_id, const std::optional<std::string>& note, std::optional<int> rows,
                       std::optional<int> cols) override {
        return manager_->retry(task_id, note, rows, cols);
    }
    void stop(std::int64_t task_id) override { manager_->stop(task_id); }
    orchestrator::CancelResult cancel(std::int64_t task_id, const std::string& reason) override {
        return manager_->cancel(task_id, reason);
    }
    orchestrator::RejectResult reject(std::int64_t task_id) override { return manager_->reject(task_id); }
    void set_wait_for_approval(std::int64_t task_id, bool on) override {
        manager_->set_wait_for_approval(task_id, on);
    }
    orchestrator::ApproveResult approve(std::int64_t task_id) override { return manager_->approve(task_id); }

private:
    std::shared_ptr<host::SessionManager> manager_;
};

}  // namespace

// The only way out of this file to the real host: the manager is wrapped and returned as the
// server's Host view.
std::shared_ptr<Host> host_of(std::shared_ptr<host::SessionManager> manager) {
    return std::make_shared<SessionHost>(std::move(manager));
}

}  // namespace zarv::server
