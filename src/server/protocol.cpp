// The host protocol's envelope pieces: connection checks, message parsing,
// argument checks, replies, base64, retry notes and tick notices.
#include "server/protocol.hpp"

#include "json_text.hpp"
#include "text.hpp"

#include <limits>

namespace zarv::server {

// std::less<> lets a command name be looked up as a string_view without building a std::string.
const std::set<std::string, std::less<>> LIFECYCLE = {
    "start_zuz", "start_apm", "discard_apm", "agent_settings", "set_agent_settings", "set_auto_flow", "stop_review",
    "summon",    "retry",     "stop",        "cancel",         "reject",             "set_wait",      "approve"};

bool origin_allowed(std::string_view origin) {
    if (origin == "null") return true;
    if (origin.substr(0, 7) == "file://") return true;
    // http://(localhost|127.0.0.1)(:digits)? and nothing else.
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = origin.substr(scheme.size());
    for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
        if (rest.substr(0, host.size()) != host) continue;
        std::string_view port = rest.substr(host.size());
        if (port.empty()) return true;
        if (port.front() != ':' || port.size() < 2) return false;
        for (char c : port.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    }
    return false;
}

void reply(Client& client, const Json& rid, Json result) {
    if (rid.is_null()) return;
    Json message = Json::object();
    message["type"] = "reply";
    message["id"] = rid;
    message["ok"] = true;
    message["result"] = std::move(result);
    client.send_json(message);
}

void reply_error(Client& client, const Json& rid, const std::string& error) {
    if (rid.is_null()) return;
    Json message = Json::object();
    message["type"] = "reply";
    message["id"] = rid;
    message["ok"] = false;
    message["error"] = error;
    client.send_json(message);
}

namespace detail {

std::optional<Json> parse_message(std::string_view text) {
    // The reader stops at the first level too deep, so no deep value is ever
    // built, walked or written.
    try {
        return json_text::read(text, json_text::ReadOptions{.max_depth = MAX_DEPTH});
    } catch (const json_text::ReadError&) {
        // Only ReadError becomes none; any other exception from the reader reaches the caller.
        return std::nullopt;
    }
}

namespace {

// Percent escapes decoded and "+" read as a blank; a "%" not followed by
// two hex digits stays as it is.
std::string form_decode(std::string_view part) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < part.size() && text::hex_value(part[i + 1]) >= 0 &&
                   text::hex_value(part[i + 2]) >= 0) {
            // The two hex digits make one byte, high digit first, so "%2F" gives 2*16+15 = 47, a
            // '/'. A "%2" at the end, or "%zz", is copied unchanged.
            out.push_back(static_cast<char>(text::hex_value(part[i + 1]) * 16 + text::hex_value(part[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Bytes that are not UTF-8 read with replacement, as the form's text.
    return text::to_valid_utf8(out);
}

}  // namespace

std::string query_value(std::string_view target, std::string_view name) {
    // A fragment is never part of the query, even when a "?" stands in it.
    target = target.substr(0, target.find('#'));
    std::string_view::size_type mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    std::string_view query = target.substr(mark + 1);
    // Pairs are split on '&'. With "/ws?token=&token=a+b#x" and name "token", the first pair is
    // skipped for its empty value and "a b" is returned.
    while (!query.empty()) {
        std::string_view::size_type amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        std::string_view::size_type eq = pair.find('=');
        // A pair without a value, or with an empty one, is dropped.
        if (eq == std::string_view::npos) continue;
        std::string value = form_decode(pair.substr(eq + 1));
        if (value.empty()) continue;
        // The name is decoded before the comparison, so an escaped name matches its plain form;
        // the first pair with that name and a non-empty value wins.
        if (form_decode(pair.substr(0, eq)) == name) return value;
    }
    return {};
}

bool same_token(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at whatever the contents.
    std::size_t n = std::max(a.size(), b.size());
    // The shorter text is padded with zero bytes, so without this length flag "ab" and "ab" plus a
    // zero byte would compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::optional<std::string> b64decode(std::string_view text) {
    // Input that is not whole four-character groups is refused; the empty string passes and
    // decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || j < 2) return std::nullopt;
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[j] = value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values fill 24 bits, which are read out as three bytes from the top; one '='
        // drops the last byte and two drop the last two, so a padded final group gives 2 or 1
        // bytes.
        std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                             (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

bool empty_args(const Json& args) {
    if (args.is_null()) return true;
    if (args.is_boolean()) return !args.get<bool>();
    // Floats are tested before the general number case, so 0.5 is never truncated to 0 by an
    // integer read; 0.0 and -0.0 both count as empty.
    if (args.is_number_float()) return args.get<double>() == 0.0;
    if (args.is_number()) return args.get<std::int64_t>() == 0;
    if (args.is_string()) return args.get_ref<const std::string&>().empty();
    if (args.is_array()) return args.empty();
    // Objects, even {}, count as not empty.
    return false;
}

namespace {

[[noreturn]] void invalid(std::string_view key) {
    // [[noreturn]] lets each check call this in place of a return on its failing path.
    throw BadRequest("Missing or invalid '" + std::string(key) + "'.");
}

const Json* member(const Json& args, std::string_view key) {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A JSON integer (neither boolean nor written with a fraction or exponent)
// within [low, high].
std::optional<std::int64_t> integer(const Json* value, std::int64_t low) {
    if (!value) return std::nullopt;
    // Values above the int64 range arrive as unsigned and are refused rather than wrapped: 2^63
    // gives none, and so does 0 when low is 1.
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        if (static_cast<std::int64_t>(n) < low) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n < low) return std::nullopt;
        return n;
    }
    // Booleans, floats such as 1.0, strings and every other kind give none.
    return std::nullopt;
}

}  // namespace

std::int64_t int_arg(const Json& args, std::string_view key) {
    std::optional<std::int64_t> n = integer(member(args, key), 0);
    if (!n) invalid(key);
    return *n;
}

std::optional<std::string> str_arg(const Json& args, std::string_view key, bool required) {
    const Json* value = member(args, key);
    // When the argument is optional, absent and null give none, but any other non-string value is
    // still refused.
    if (!required && (!value || value->is_null())) return std::nullopt;
    if (!value || !value->is_string()) invalid(key);
    const std::string& text = value->get_ref<const std::string&>();
    // Only a required string must hold something besides white space; an optional one may be
    // blank.
    if (required && text::is_blank(text)) invalid(key);
    return text;
}

std::string path_arg(const Json& args) {
    const Json* value = member(args, "path");
    if (!value || !value->is_string()) invalid("path");
    // Unlike str_arg, this accepts the empty string and blank text.
    return value->get<std::string>();
}

Json report_source(const Json& args) {
    const Json* value = member(args, "source");
    // Only the exact string "main" is kept as text; any other string fails the integer test and is
    // refused.
    if (value && value->is_string() && value->get_ref<const std::string&>() == "main") return *value;
    std::optional<std::int64_t> n = integer(value, 1);
    if (!n) invalid("source");
    return *n;
}

std::pair<std::optional<int>, std::optional<int>> size_arg(const Json& args) {
    std::optional<int> sizes[2];
    const char* keys[2] = {"rows", "cols"};
    for (int i = 0; i < 2; ++i) {
        if (!args.contains(keys[i])) continue;
        std::int64_t n = int_arg(args, keys[i]);
        // A terminal's size is 16 bits: a bigger one would wrap to nonsense.
        if (n > MAX_VIEW_SIZE) invalid(keys[i]);
        sizes[i] = static_cast<int>(n);
    }
    // An absent key leaves an empty optional, which never equals 0, so only an explicit 0 fails
    // here; {"cols": 70000} has already failed above, and {"rows": -1} in int_arg.
    if (sizes[0] == 0 || sizes[1] == 0) throw BadRequest("'rows' and 'cols' must be positive.");
    return {sizes[0], sizes[1]};
}

bool bool_arg(const Json& args, std::string_view key) {
    const Json* value = member(args, key);
    if (!value || !value->is_boolean()) invalid(key);
    return value->get<bool>();
}

Json completed_query(const Json& args) {
    Json query = Json::object();
    if (args.contains("since")) {
        // "since" excludes both paging keys, and with it no limit is read.
        if (args.contains("before") || args.contains("limit")) {
            throw BadRequest("'since' takes no 'before' or 'limit'.");
        }
        query["since"] = *str_arg(args, "since");
        return query;
    }
    // Without "since" a limit is required: an absent, non-integer, zero or above-cap limit gets
    // this same refusal.
    std::optional<std::int64_t> limit = integer(member(args, "limit"), 1);
    if (!limit || *limit > db::COMPLETED_CAP) {
        throw BadRequest("'limit' must be 1.." + std::to_string(db::COMPLETED_CAP) + ".");
    }
    query["limit"] = *limit;
    if (args.contains("before")) {
        const Json& before = args["before"];
        if (!before.is_object()) throw BadRequest("'before' must be {updated_at, id}.");
        std::string updated_at = *str_arg(before, "updated_at");
        std::int64_t id = int_arg(before, "id");
        // The cursor is stored as a two-element array, so before {"updated_at": "t", "id": 5}
        // becomes ["t", 5].
        query["before"] = Json::array({updated_at, id});
    }
    return query;
}

std::optional<std::string> retry_note(const db::Task& task, const std::vector<db::Session>& qa,
                                      const std::optional<db::Session>& worker) {
    if (task.status != db::TaskStatus::REJECTED) return std::nullopt;
    // A stored request on the task wins over any QA notes.
    if (task.request) return task.request;
    if (qa.empty()) return std::nullopt;
    const db::Session& last = qa.back();
    if (!last.verdict || *last.verdict == "pass") return std::nullopt;
    // The QA notes are used only when the last QA session failed after the latest worker. With a
    // last QA id of 7, a worker id of 5 gives its notes and a worker id of 9 gives none; a missing
    // or "pass" verdict also gives none.
    if (!worker || last.id > worker->id) return last.notes;
    return std::nullopt;
}

Json notice(const std::string& line, const std::function<std::optional<std::string>(std::int64_t)>& summary) {
    Json out = Json::object();
    out["type"] = "notice";
    // The level comes from a plain substring test anywhere in the line.
    bool warning = line.find("failed") != std::string::npos || line.find("incomplete") != std::string::npos;
    out["level"] = warning ? "warning" : "info";
    out["text"] = line;
    // "TASK-" and one or more digits, then a colon, at the start.
    constexpr std::string_view prefix = "TASK-";
    if (line.compare(0, prefix.size(), prefix) == 0) {
        std::size_t at = prefix.size();
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        // At least one digit and a following colon are needed: "TASK-12: done" gets a task, while
        // "TASK-: x" and "TASK-12 done" do not.
        if (at > prefix.size() && at < line.size() && line[at] == ':') {
            std::int64_t task = db::parse_task_id(std::string_view(line).substr(0, at));
            out["task"] = task;
            // summary is asked only for automatically approved lines, and a none from it leaves
            // the summary key out.
            if (line.find("approved automatically") != std::string::npos) {
                if (std::optional<std::string> text = summary(task)) out["summary"] = *text;
            }
        }
    }
    return out;
}

}  // namespace detail

}  // namespace zarv::server
