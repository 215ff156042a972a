// The notice queues for ZUZ and APM: filled from each state snapshot by the
// notice builders, under the AUTO NOTIFICATION switch, and emptied only by
// the typing step.  Only the lifecycle thread touches them, so they take no
// lock.
#include "host/host.hpp"

#include "agent_settings/agent_settings.hpp"
#include "host/zuz_notices.hpp"

namespace zarv::host {

namespace detail {

namespace {

std::mutex g_builders_mutex;
NoticeBuilders g_builders;

}  // namespace

void register_notice_builders(NoticeBuilders builders) {
    std::lock_guard<std::mutex> guard(g_builders_mutex);
    g_builders = std::move(builders);
}

}  // namespace detail

std::vector<std::string>& SessionManager::items(std::string_view role) {
    return role == db::ZUZ_ROLE ? zuz_items : apm_items;
}

bool SessionManager::notify_zuz() const {
    // Read afresh every time, with no usable program, so that no agent
    // program runs: a switch saved by the operator counts at once.  A missing
    // or broken part loads as the default, on.
    const agent_settings::Json settings = agent_settings::load(root, {}).settings;
    const auto part = settings.find("notify_zuz");
    if (part == settings.end() || !part->is_object()) return true;
    const auto on = part->find("on");
    if (on == part->end()) return true;
    // The truth value of what is stored.
    if (on->is_boolean()) return on->get<bool>();
    if (on->is_null()) return false;
    if (on->is_number()) return on->get<double>() != 0.0;
    if (on->is_string()) return !on->get<std::string>().empty();
    return !on->empty();
}

void SessionManager::observe(const nlohmann::ordered_json& state) {
    if (!notices_update_ || !reviews_update_) {
        detail::NoticeBuilders builders;
        {
            std::lock_guard<std::mutex> guard(detail::g_builders_mutex);
            builders = detail::g_builders;
        }
        if (builders.notices && builders.reviews) {
            notices_update_ = builders.notices(root);
            reviews_update_ = builders.reviews(root);
        } else {
            auto notices = std::make_shared<zuz_notices::Notices>(root);
            auto reviews = std::make_shared<zuz_notices::Reviews>(root);
            notices_update_ = [notices](const nlohmann::ordered_json& state, double now, bool told) {
                return notices->update(state, now, told);
            };
            reviews_update_ = [reviews](const nlohmann::ordered_json& state, bool told) {
                return reviews->update(state, told);
            };
        }
    }
    const bool told = notify_zuz();
    const double now = clock();
    // A failure here leaves both queues as they were, and the review builder
    // is not asked for this snapshot.
    std::vector<std::string> due = notices_update_(state, now, told);
    zuz_items.insert(zuz_items.end(), due.begin(), due.end());
    for (auto& [caller, caller_items] : reviews_update_(state, told)) {
        std::vector<std::string>& queue = items(caller);
        queue.insert(queue.end(), caller_items.begin(), caller_items.end());
    }
}

}  // namespace zarv::host
