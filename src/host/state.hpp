// The state snapshot: what a front end shows of one host (the project and
// host, ZUZ's and APM's sessions and reviews, AUTO-FLOW, every open task with
// the actions it allows and why it waits, the agent programs' self-test
// banners and a change mark of the finished tasks), as one ordered JSON tree
// or straight as that tree's text.
//
// Every map is built with its keys in a fixed order, so two snapshots of the
// same state serialise to the same text; the server sends a snapshot only
// when its text changed.  The module keeps nothing between calls, never runs
// an agent program, and catches nothing: whatever a read raises reaches the
// caller.
#pragma once

#include "db/db.hpp"
#include "host/host.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zarv::adapters::base {
class Adapter;
}

namespace zarv::state {

using Json = nlohmann::ordered_json;

// The version of the host protocol.
inline constexpr int PROTOCOL_VERSION = 1;
// The longest title of APM's brief, in characters.
inline constexpr std::size_t BRIEF_TITLE_CHARS = 120;

// What the snapshot reads of the self-test, which lives in a module built on
// the host: a program's last self-test entry (an empty object when none),
// the self-test status of one version of a program (null when it has none),
// and the one-line banner of a label, an entry and a version.
struct SelftestReads {
    std::function<nlohmann::json(const std::string& program)> state;
    std::function<nlohmann::json(const std::string& program, const std::string& version)> status;
    std::function<std::string(const std::string& label, const nlohmann::json& entry, const std::string& version)>
        banner;
};

// Puts the self-test module's reads in force for every later snapshot.
void register_selftest_reads(SelftestReads reads);
// The reads in force.  Until the self-test module registers its own, a
// program's entry is read from the self-test state file, no version has a
// status and every banner is empty.
SelftestReads selftest_reads();

// What the snapshot reads of the host core, taken once at the start of a
// build.  `live` is the set of sessions whose terminal the host holds.
struct HostView {
    std::filesystem::path root;
    std::set<std::int64_t> live;
    std::optional<std::int64_t> zuz_last;
    std::optional<std::int64_t> apm_last;
    // Latest session launched under a key ("zuz_review", "apm_review",
    // "qa:<task>").
    std::function<std::optional<std::int64_t>(const std::string& key)> last_session;
    std::optional<std::string> started_at;
    std::optional<std::string> zuz_unavailable;
    std::optional<std::string> apm_unavailable;
    std::map<std::string, std::optional<std::string>> review_unavailable;
    bool auto_flow = false;
    std::function<std::int64_t()> worker_cap;
    std::optional<std::string> flow_stopped;
    std::vector<std::pair<std::string, host::SelftestEntry>> selftest;
    std::function<std::optional<host::WaitReason>(const db::Task& task)> wait_reason;
};

// The host core's view for one build.
HostView view_of(const host::SessionManager& manager);

// The snapshot of a started host.
Json snapshot(const host::SessionManager& manager);
// The snapshot from a view, with the given self-test reads.
Json build(const HostView& view, const SelftestReads& reads);
// The snapshot's text, byte for byte what json_text::dump writes of the
// tree above, written straight from the rows: no tree is built per task.
// Given `noticed`, the same build also puts there the part of the tree that
// ZUZ's and APM's notices read, with the values the tree has: the "zuz",
// "apm" and "flow" maps whole, and "tasks" with only each task's "id",
// "task_id", "live_session", "wait_reason" and "qa" {"live_session"}.
// It is set only when the whole build succeeded.
std::string snapshot_text(const host::SessionManager& manager, Json* noticed = nullptr);
std::string build_text(const HostView& view, const SelftestReads& reads, Json* noticed = nullptr);

namespace detail {

// ZUZ's program: the row of its session of this host run, else the saved
// settings' "zuz" row, else the stored default choice; none when none.
std::optional<std::string> zuz_cli(const std::filesystem::path& root, std::optional<std::int64_t> last);
// APM's program: its session's row, else its saved row when one is not
// empty (else ZUZ's row), else the stored default choice.
std::optional<std::string> apm_cli(const std::filesystem::path& root, std::optional<std::int64_t> last);
// A caller's review map.
Json review(const HostView& view, const std::string& caller);
// The first non-blank line of the brief, stripped and cut to
// BRIEF_TITLE_CHARS characters; none when there is none.
std::optional<std::string> brief_title(const std::optional<std::string>& brief);
// One task's map.
Json task(const HostView& view, const db::Task& task, const std::optional<db::Session>& session,
          const std::vector<db::Session>& qa, const db::WaitMap& waits);
// One program's self-test item; none when it has nothing to show.
std::optional<Json> selftest(const adapters::base::Adapter& adapter, const std::optional<std::string>& version,
                             const std::optional<std::string>& verified, const SelftestReads& reads);

}  // namespace detail

}  // namespace zarv::state
