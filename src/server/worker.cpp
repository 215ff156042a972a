// The lifecycle worker: the one thread that changes the host's state.
#include "server/server.hpp"

#include "host/host.hpp"

#include <pthread.h>

namespace zarv::server {

namespace {

struct Entry {
    LifecycleWorker::Operation fn;
    std::shared_ptr<Future> future;
    bool final = false;
};

void name_lifecycle_thread() {
#if defined(__APPLE__)
    pthread_setname_np("zarv-lifecycle");
#elif !defined(_WIN32)
    pthread_setname_np(pthread_self(), "zarv-lifecycle");
#endif
}

}  // namespace

struct LifecycleWorker::State {
    State(std::shared_ptr<Loop> loop_, Snapshot snapshot_, Done done_)
        : loop(std::move(loop_)), snapshot(std::move(snapshot_)), done(std::move(done_)) {}

    const std::shared_ptr<Loop> loop;
    const Snapshot snapshot;
    const Done done;
    std::atomic<bool> closing{false};
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Entry> queue;
    // The owner is gone: end at the next wait instead of taking an entry.
    bool stop = false;
    // An entry is being run.
    bool running = false;
};

namespace {

void run_worker(const std::shared_ptr<LifecycleWorker::State>& state) {
    name_lifecycle_thread();
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->ready.wait(lock, [&] { return state->stop || !state->queue.empty(); });
            if (state->stop) return;
            entry = std::move(state->queue.front());
            state->queue.pop_front();
            state->running = true;
        }
        std::optional<Json> result;
        std::exception_ptr error;
        std::optional<std::string> snapshot;
        // Tested when the entry is taken, not when it was submitted: an
        // entry taken just before shut-down began still runs.
        if (state->closing.load() && !entry.final) {
            error = std::make_exception_ptr(host::HostError("The host is shutting down."));
        } else {
            try {
                result = entry.fn();
            } catch (...) {
                error = std::current_exception();
            }
            // A failed operation may still have changed something: the
            // clients get the state after it all the same.
            if (!entry.final) {
                try {
                    snapshot = state->snapshot();
                } catch (...) {
                    detail::log_error("state snapshot failed:", std::current_exception());
                }
            }
        }
        detail::call_soon(state->loop, [done = state->done, future = entry.future, result = std::move(result),
                                         error, snapshot = std::move(snapshot)]() mutable {
            done(future, std::move(result), error, std::move(snapshot));
        });
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running = false;
        if (entry.final) {
            // Nothing after the host's quit is ever run.
            state->stop = true;
            return;
        }
    }
}

}  // namespace

LifecycleWorker::LifecycleWorker(std::shared_ptr<Loop> loop, Snapshot snapshot, Done done)
    : state_(std::make_shared<State>(loop, std::move(snapshot), std::move(done))), loop_(std::move(loop)) {
    thread_ = std::thread([state = state_] { run_worker(state); });
}

LifecycleWorker::~LifecycleWorker() {
    bool busy;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        busy = state_->running;
    }
    state_->ready.notify_all();
    if (busy) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::shared_ptr<Future> LifecycleWorker::submit(Operation fn, bool final) {
    auto future = Future::create(loop_->context());
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(Entry{std::move(fn), future, final});
    }
    state_->ready.notify_one();
    return future;
}

void LifecycleWorker::set_closing() { state_->closing.store(true); }

bool LifecycleWorker::closing() const { return state_->closing.load(); }

}  // namespace zarv::server
