// The server's limits, its log line, the event loop's way in from other
// threads, and the loop's futures, events and executors.
#include "server/server.hpp"

#include "text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cxxabi.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace zarv::server {

// ---- limits ----------------------------------------------------------------------------

Limits::Limits(std::int64_t handoff_, std::int64_t outbound_, std::int64_t window_, double stall_)
    : handoff(handoff_), outbound(outbound_), window(window_), stall(stall_) {
    // Rejects an outbound limit below MIN_OUTBOUND with std::invalid_argument, so no Limits object
    // exists with a value that small; the other three values are taken as given.
    if (outbound < MIN_OUTBOUND) throw std::invalid_argument("the outbound limit must exceed a full history frame");
}

double monotonic() {
    using namespace std::chrono;
    // Seconds since the steady clock's epoch, as a double; only the difference between two
    // readings means anything, and it never goes backwards when the wall clock changes.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- the log -------------------------------------------------------------------------------

namespace detail {

namespace {

std::mutex& log_mutex() {
    // Built on first use and shared by every caller of log, so lines written from different
    // threads never interleave.
    static std::mutex mutex;
    return mutex;
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer and status 0 on success; on any failure the raw
    // type_info name is kept, and free on a null pointer does nothing.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}

// The error's kind (its class name) and its message.
std::pair<std::string, std::string> kind_and_message(std::exception_ptr error) {
    // A null exception_ptr reports as kind "Error" with no message.
    if (!error) return {"Error", ""};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid on the caught reference gives the dynamic type, so a derived class reports its
        // own name rather than std::exception.
        return {demangled(typeid(e)), e.what()};
    } catch (...) {
        // A thrown value not derived from std::exception has no message, but the runtime still
        // knows its type inside the catch block; "unknown" covers a null answer.
        std::type_info* type = abi::__cxa_current_exception_type();
        return {type ? demangled(*type) : "unknown", ""};
    }
}

}  // namespace

void log(std::string_view message) {
    // The whole line is built before the lock is taken, so the lock covers only one write and its
    // flush.
    std::string line = "zarv serve: ";
    line.append(message);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string traceback(std::exception_ptr error) {
    auto [kind, message] = kind_and_message(error);
    // For example std::runtime_error with message "x" gives "std::runtime_error: x"; an empty
    // message leaves the kind alone.
    return message.empty() ? kind : kind + ": " + message;
}

void log_error(std::string_view message, std::exception_ptr error) {
    std::string text(message);
    text += "\n";
    text += traceback(error);
    log(text);
}

std::string error_repr(std::exception_ptr error) {
    auto [kind, message] = kind_and_message(error);
    // The class's own name, without its namespaces or template arguments.
    std::string::size_type angle = kind.find('<');
    // Cutting at the first '<' before searching for "::" keeps a namespace inside template
    // arguments from being used: a::B<c::D> becomes B, and a::b::E becomes E.
    std::string base = kind.substr(0, angle);
    std::string::size_type colon = base.rfind("::");
    if (colon != std::string::npos) base = base.substr(colon + 2);
    return base + "(" + text::quoted(message) + ")";
}

// ---- the hand-off to the loop ------------------------------------------------------------

void call_soon(Loop& loop, std::function<void()> fn) { loop.post(std::move(fn)); }

void call_soon(const std::shared_ptr<Loop>& loop, std::function<void()> fn) {
    // A null loop drops fn unrun, as does a closed one, since post refuses it; post's result is
    // not passed back.
    if (loop) loop->post(std::move(fn));
}

}  // namespace detail

// ---- the loop --------------------------------------------------------------------------------

void Loop::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool Loop::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool Loop::post(std::function<void()> fn) {
    // Testing closed_ and posting under one lock means a job is either queued before close takes
    // effect or refused after it; a refused fn is destroyed unrun.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    asio::post(context_, std::move(fn));
    return true;
}

// ---- events ------------------------------------------------------------------------------------

void Event::set() {
    // The flag stays set, so later waits return at once; each waiter is woken by cancelling its
    // timer, and its woken mark keeps a second set from cancelling it again. Waiters remove their
    // own entries once they resume.
    set_ = true;
    for (Waiter* waiter : waiters_) {
        if (waiter->woken) continue;
        waiter->woken = true;
        waiter->timer->cancel();
    }
}

asio::awaitable<bool> Event::wait_for(double seconds) {
    if (set_) co_return true;
    asio::steady_timer timer(context_);
    using namespace std::chrono;
    // A time-out beyond a century is no time-out.
    if (!(seconds < 3.0e9)) {
        // The negated test also catches NaN and infinity, such as the HUGE_VAL passed by wait,
        // since neither compares below 3.0e9.
        timer.expires_at(steady_clock::time_point::max());
    } else {
        // Negative times are clamped to zero, so the wait ends on the loop's next turn unless set
        // comes first.
        timer.expires_after(duration_cast<steady_clock::duration>(duration<double>(std::max(seconds, 0.0))));
    }
    // The waiter lives on this coroutine's frame; set reaches it through the pointer in waiters_,
    // which is erased before the frame ends.
    Waiter waiter{&timer};
    auto it = waiters_.insert(waiters_.end(), &waiter);
    boost::system::error_code ec;
    // Both the cancel from set and the time-out end the wait without throwing, because the error
    // is redirected into ec; waiter.woken alone tells them apart.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiters_.erase(it);
    co_return waiter.woken;
}

asio::awaitable<void> Event::wait() {
    for (;;) {
        // A false result means the timer ended without set, so the loop waits again; only a set
        // ends wait.
        bool woken = co_await wait_for(HUGE_VAL);
        if (woken) break;
    }
    co_return;
}

// ---- futures ---------------------------------------------------------------------------------

std::shared_ptr<Future> Future::create(asio::io_context& context) {
    // The future is always owned by a shared_ptr, because settled, add_done_callback and wait call
    // shared_from_this.
    return std::shared_ptr<Future>(new Future(context));
}

bool Future::set_result(Json result) {
    // Only the first of set_result, set_exception and cancel has effect; later calls return false
    // and leave the state alone.
    if (done()) return false;
    state_ = State::Result;
    result_ = std::move(result);
    settled();
    return true;
}

bool Future::set_exception(std::exception_ptr error) {
    if (done()) return false;
    state_ = State::Error;
    error_ = std::move(error);
    settled();
    return true;
}

bool Future::cancel() {
    if (done()) return false;
    state_ = State::Cancelled;
    error_ = std::make_exception_ptr(CancelledError());
    settled();
    return true;
}

const Json& Future::result() const {
    // A pending future is a caller error; a settled one rethrows its stored exception, including
    // the CancelledError of a cancel, or returns the stored value.
    if (state_ == State::Pending) throw std::logic_error("the future is not done");
    if (error_) std::rethrow_exception(error_);
    return result_;
}

std::exception_ptr Future::exception() const { return error_; }

void Future::settled() {
    // The event is set first so waiters resume; the callbacks are swapped out, so the list stays
    // empty afterwards. Each callback is posted rather than run inside the settling call, and it
    // keeps the future alive until it runs.
    done_.set();
    std::vector<Callback> callbacks;
    callbacks.swap(callbacks_);
    for (auto& callback : callbacks) {
        asio::post(context_, [callback = std::move(callback), self = shared_from_this()] { callback(self); });
    }
}

void Future::add_done_callback(Callback callback) {
    // A callback added after settling is still posted, never run inside this call, so its timing
    // matches the pending case.
    if (done()) {
        asio::post(context_, [callback = std::move(callback), self = shared_from_this()] { callback(self); });
        return;
    }
    callbacks_.push_back(std::move(callback));
}

asio::awaitable<Json> Future::wait() {
    // Keeps the future alive while its waiter sleeps.
    auto self = shared_from_this();
    if (!done()) co_await done_.wait();
    co_return result();
}

void settle(const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error) {
    // A future already cancelled, for example by a shutdown hook, keeps that state; an error wins
    // over a result, and a missing result becomes a default-constructed Json.
    if (future->done()) return;
    if (error) {
        future->set_exception(error);
    } else {
        future->set_result(result ? std::move(*result) : Json());
    }
}

// ---- executors ---------------------------------------------------------------------------------

namespace {

void name_this_thread(const std::string& name) {
#if defined(__APPLE__)
    // On Apple the call names only the calling thread, which is why it runs at the start of the
    // worker itself.
    pthread_setname_np(name.c_str());
#elif !defined(_WIN32)
    // Linux keeps at most 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
}

}  // namespace

// Each queued entry pairs a job with the hook that runs instead of it if shutdown drops it; the
// worker thread holds its own reference to this state.
struct SerialExecutor::State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> queue;
    bool closed = false;
};

SerialExecutor::SerialExecutor(std::string name) : thread_name(std::move(name)), state_(std::make_shared<State>()) {}

SerialExecutor::~SerialExecutor() {
    // shutdown drops the pending jobs before the join, so the destructor waits only for a job that
    // is already running.
    shutdown();
    if (thread_.joinable()) thread_.join();
}

bool SerialExecutor::submit(std::function<void()> job, std::function<void()> cancelled) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closed) return false;
        state_->queue.emplace_back(std::move(job), std::move(cancelled));
    }
    // The worker thread starts with the first accepted job.
    if (!thread_.joinable()) {
        thread_ = std::thread([state = state_, name = thread_name] {
            name_this_thread(name);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    // The worker sleeps until there is a job or the executor is closed. It exits
                    // only when the queue is empty, which shutdown guarantees by taking every
                    // pending job.
                    state->ready.wait(lock, [&] { return state->closed || !state->queue.empty(); });
                    if (state->queue.empty()) return;
                    // Once a job is dequeued, its cancelled hook is discarded; the job then runs
                    // outside the lock, so submit is never held up by it.
                    job = std::move(state->queue.front().first);
                    state->queue.pop_front();
                }
                try {
                    job();
                } catch (...) {
                    // A failing job is logged and the worker moves on, so one exception does not
                    // stop the queue.
                    detail::log_error("a job of " + name + " failed:", std::current_exception());
                }
            }
        });
    }
    state_->ready.notify_one();
    return true;
}

void SerialExecutor::shutdown() {
    std::deque<std::pair<std::function<void()>, std::function<void()>>> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
        // The pending jobs are swapped out under the lock, and their hooks run after the lock is
        // released, so no hook runs while this mutex is held.
        dropped.swap(state_->queue);
    }
    state_->ready.notify_all();
    for (auto& [job, cancelled] : dropped) {
        if (cancelled) cancelled();
    }
}

std::shared_ptr<Future> submit_to(SerialExecutor& executor, const std::shared_ptr<Loop>& loop,
                                  std::function<Json()> fn) {
    // The future belongs to the loop's context, and both the result and the cancellation reach it
    // through call_soon, so it is settled on the loop's thread rather than the executor's.
    auto future = Future::create(loop->context());
    bool queued = executor.submit(
        [loop, future, fn = std::move(fn)] {
            Json result;
            std::exception_ptr error;
            try {
                result = fn();
            } catch (...) {
                error = std::current_exception();
            }
            detail::call_soon(loop, [future, result = std::move(result), error] {
                settle(future, result, error);
            });
        },
        [loop, future] { detail::call_soon(loop, [future] { future->cancel(); }); });
    // When the executor is already shut down, submit refuses the job and runs neither it nor its
    // hook, so the future is cancelled here directly.
    if (!queued) future->cancel();
    return future;
}

}  // namespace zarv::server
