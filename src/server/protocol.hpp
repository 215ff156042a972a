// The host protocol's pieces that need no server: the refusal of a request,
// the argument checks, the reply envelope, the connection checks, the strict
// base64 of input, and the retry note of a task's detail.
#pragma once

#include "server/server.hpp"

#include "db/db.hpp"
#include "host/host.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zarv::server {

// A request that the protocol does not allow; its message goes back in the
// error reply.
class BadRequest : public host::HostError {
public:
    explicit BadRequest(const std::string& message) : host::HostError(message) {}
};

// The fourteen commands that run on the lifecycle thread.
extern const std::set<std::string, std::less<>> LIFECYCLE;

// The deepest nesting of arrays and objects an inbound message may have.
inline constexpr int MAX_DEPTH = 64;

// The largest terminal size a view may ask for (a terminal's size is 16 bits).
inline constexpr std::int64_t MAX_VIEW_SIZE = 65535;

// The Origin rule: absent origins are not asked about; "null", anything
// starting "file://", and http on localhost or 127.0.0.1 with an optional
// port of digits pass.
bool origin_allowed(std::string_view origin);

// ---- replies ----

// {"type": "reply", "id", "ok": true, "result"}; nothing when rid is null.
void reply(Client& client, const Json& rid, Json result);
// {"type": "reply", "id", "ok": false, "error"}; nothing when rid is null.
void reply_error(Client& client, const Json& rid, const std::string& error);

namespace detail {

// ---- reading an inbound message ----

// The message as JSON, or none when it is not valid JSON or nests deeper
// than MAX_DEPTH.
std::optional<Json> parse_message(std::string_view text);
// The first value of `name` in the request target's query, decoded as an
// HTML form (percent escapes, "+" as a blank, empty values dropped); empty
// when there is none.
std::string query_value(std::string_view target, std::string_view name);
// Equal byte strings, compared in a time that does not depend on where they
// differ.
bool same_token(std::string_view a, std::string_view b);
// Strict base64: the standard alphabet with correct "=" padding and nothing
// else; none for anything else.
std::optional<std::string> b64decode(std::string_view text);
// Whether `args` counts as empty: absent, null, false, zero, "" or [].
bool empty_args(const Json& args);

// ---- the argument checks: each raises BadRequest with its text ----

// A JSON integer of 0 or more, not a boolean.
std::int64_t int_arg(const Json& args, std::string_view key);
// A string; when required, with a character that is not white space;
// when not, also absent or null (none).
std::optional<std::string> str_arg(const Json& args, std::string_view key, bool required = true);
// Any string (the empty one is the project root).
std::string path_arg(const Json& args);
// "main" or a JSON integer of 1 or more.
Json report_source(const Json& args);
// (rows or none, cols or none); neither may be 0.
std::pair<std::optional<int>, std::optional<int>> size_arg(const Json& args);
// true or false, else "Missing or invalid '<key>'.".
bool bool_arg(const Json& args, std::string_view key);
// {"since"}, {"limit"} or {"limit", "before": [updated_at, id]}.
Json completed_query(const Json& args);

// ---- results ----

// The note a retried worker starts from; none unless the task is rejected.
std::optional<std::string> retry_note(const db::Task& task, const std::vector<db::Session>& qa,
                                      const std::optional<db::Session>& worker);
// The notice of one tick line.
Json notice(const std::string& line, const std::function<std::optional<std::string>(std::int64_t)>& summary);

}  // namespace detail

}  // namespace zarv::server
