// The output handoff from the agents' reader threads to the loop, and the
// drain that delivers it to the attached clients.
#include "server/server.hpp"

namespace zarv::server {

Handoff::Handoff(std::int64_t cap_, std::function<void()> wake) : cap(cap_), wake_(std::move(wake)) {}

void Handoff::put(std::int64_t session_id, std::uint64_t offset, std::string_view data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto size = static_cast<std::int64_t>(data.size());
        if (bytes_ + size > cap) {
            // Dropped whole: the attached clients must attach again rather
            // than see a gap.
            overflowed_.insert(session_id);
        } else {
            items_.push_back(Chunk{session_id, offset, std::string(data)});
            bytes_ += size;
        }
        if (scheduled_) return;
        scheduled_ = true;
    }
    // Outside the lock: a reader thread never waits for the loop.
    wake_();
}

Handoff::Taken Handoff::take() {
    Taken taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.items.swap(items_);
    taken.overflowed.swap(overflowed_);
    bytes_ = 0;
    scheduled_ = false;
    return taken;
}

void deliver(Client& client, std::int64_t session_id, const Subscription& sub, std::uint64_t offset,
             std::string_view data) {
    std::uint64_t start = sub.start.value_or(0);
    std::uint64_t end = offset + data.size();
    if (end <= start) return;
    if (offset < start) {
        data.remove_prefix(static_cast<std::size_t>(start - offset));
        offset = start;
    }
    client.send_frame(session_id, LIVE, offset, data);
}

void Server::drain() {
    Handoff::Taken taken = handoff->take();
    for (std::int64_t session_id : taken.overflowed) {
        detail::log("output handoff overflowed for session " + std::to_string(session_id));
        auto copy = clients;
        for (const auto& client : copy) {
            if (client->subs.count(session_id)) client->close(CLOSE_SLOW, "output overflow; attach again");
        }
    }
    for (auto& chunk : taken.items) {
        auto copy = clients;
        for (const auto& client : copy) {
            auto it = client->subs.find(chunk.session_id);
            if (it == client->subs.end()) continue;
            // Keep the subscription alive: a hold that overflows closes the
            // client, which clears its subscriptions.
            std::shared_ptr<Subscription> sub = it->second;
            if (!sub->start) {
                client->hold(*sub, chunk.offset, chunk.data);
            } else {
                deliver(*client, chunk.session_id, *sub, chunk.offset, chunk.data);
            }
        }
    }
}

}  // namespace zarv::server
