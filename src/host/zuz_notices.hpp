// What the host tells ZUZ and APM on its own: short items found by comparing
// each state snapshot with the one before it (new waits, APM finished
// planning, AUTO-FLOW stopped, cards published, a review that ended), the
// one line into which queued items are typed, and the item for a review
// that could not start.
//
// Notices and Reviews live for one host run, in memory only.  The first
// snapshot of a run only records: ZUZ reads the board by itself when it
// starts.  Both objects are used by one thread at a time (the host's
// lifecycle thread) and hold no lock.
//
// The line helpers are inline because the host core itself types and
// queues them, and this module builds on the host.
#pragma once

#include "db/db.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::zuz_notices {

using Json = nlohmann::ordered_json;

// ---- constants --------------------------------------------------------------------

inline constexpr std::string_view APM_FINISHED =
    "APM finished planning; read its latest report and offer to create the cards";
inline constexpr std::string_view REVIEW_NO_REPORT =
    "your review ended without a report (stopped or failed, so nothing was reviewed); tell the user";
// Collected publications are told once this many have gathered ...
inline constexpr std::size_t APPROVALS_AT = 3;
// ... or this many seconds after the first of them was found.
inline constexpr double APPROVALS_AFTER = 300.0;
// The longest reason put into an item, in code points (an ellipsis on top).
inline constexpr std::size_t REASON_CHARS = 200;

// A wait kind that ZUZ is told of and its item; "{task}" stands for the
// task's id text and "{reason}" for the wait's reason made plain.
struct ToldWait {
    std::string_view kind;
    std::string text;
};
// qa_needs_you, conflict, auto_approve_failed, send_back_failed, in that
// order.  The other kinds (held, resuming, not_auto_approved) are never told.
extern const std::array<ToldWait, 4> TOLD_WAITS;

// The item for a caller ("zuz", "apm") whose review finished with a report;
// "{path}" stands for the report's path.
extern const std::array<std::pair<std::string_view, std::string_view>, 2> REVIEW_FINISHED;

// ---- the line -----------------------------------------------------------------------

// A reason made fit for the line: white space folded to single blanks,
// trailing blanks and full stops dropped (the line adds the full stop), and a
// text longer than REASON_CHARS code points cut there, white space at the cut
// removed and "…" appended.  None or "" gives "".
inline std::string plain(const std::optional<std::string>& reason) {
    if (!reason || reason->empty()) return {};
    std::string joined;
    for (const std::string& piece : text::split_whitespace(*reason)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    joined = text::rstrip_chars(joined, " .");
    std::u32string cps = text::decode(joined);
    if (cps.size() <= REASON_CHARS) return text::encode(cps);
    cps.resize(REASON_CHARS);
    while (!cps.empty() && text::is_space(cps.back())) cps.pop_back();
    cps.push_back(U'\u2026');
    return text::encode(cps);
}

// The bytes typed into the agent: "zarv: ", the items joined with "; ",
// then a full stop and the Enter key, as UTF-8.
inline std::string line(const std::vector<std::string>& items) {
    std::string out = "zarv: ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += "; ";
        out += items[i];
    }
    out += ".\r";
    return out;
}

// The item for a review that could not start.
inline std::string not_started(const std::optional<std::string>& reason) {
    return "your review could not start: " + plain(reason) + "; tell the user";
}

// Whether a worker or QA session is live on any task of a snapshot's
// `tasks` list.
bool agents_running(const Json& tasks);

// ---- the builders ---------------------------------------------------------------------

// The host hands both builders only the part of each snapshot they read
// (see state::build_text): a member read here must be put there as well.

// ZUZ's events, found by comparing successive snapshots.
class Notices {
public:
    explicit Notices(std::filesystem::path root);

    // The items that the snapshot makes due for ZUZ, in typing order (often
    // none).  `now` is the monotonic clock in seconds, `told` the AUTO
    // NOTIFICATION switch.  A failed database read leaves the memory as it
    // was before the call, so the next snapshot is compared with it again.
    std::vector<std::string> update(const Json& state, double now, bool told = true);

private:
    std::filesystem::path root_;
    bool first_ = true;
    std::vector<std::pair<std::int64_t, std::string>> open_;  // previous snapshot's order
    std::map<std::int64_t, std::string> waiting_;             // task -> told kind
    std::optional<std::int64_t> apm_;
    std::optional<std::string> flow_stopped_;
    std::vector<std::string> approved_;
    double approved_since_ = 0.0;
};

// Each caller's review that ended.
class Reviews {
public:
    explicit Reviews(std::filesystem::path root);

    // Caller ("zuz", then "apm") -> its one item, for the callers that have
    // one due.  A caller's memory is replaced before its row is read.
    std::vector<std::pair<std::string, std::vector<std::string>>> update(const Json& state, bool told = true);

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> live_;
};

}  // namespace zarv::zuz_notices
