// The host protocol's inbound side: the envelope of a message, the command
// set with its checks, and where each command's work runs: lifecycle
// commands on the lifecycle thread, reads on the read thread, database reads
// and history copies on the worker pool, input on each session's own thread.
#include "server/protocol.hpp"

#include "git/git_read.hpp"
#include "json_text.hpp"
#include "orchestrator/publish.hpp"
#include "plans/plans.hpp"
#include "review/review.hpp"

#include <boost/asio/post.hpp>

namespace zarv::server {

namespace {

// Turns a captured exception into reply text: the message of a std::exception, or the fixed
// "unknown error" for anything else.
std::string what_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Copies a cancel result into a reply object field by field; these keys are what the client reads
// back.
Json cancel_fields(const orchestrator::CancelResult& result) {
    Json out = Json::object();
    out["task_id"] = result.task_id;
    out["name"] = result.name;
    out["previous_status"] = result.previous_status;
    out["cleanup_deferred"] = result.cleanup_deferred;
    return out;
}

Json reject_fields(const orchestrator::RejectResult& result) {
    Json out = Json::object();
    out["task_id"] = result.task_id;
    out["name"] = result.name;
    return out;
}

// Commands that open a session answer with one field, e.g. a new session 7 gives {"session": 7}.
Json session_result(std::int64_t session_id) {
    Json out = Json::object();
    out["session"] = session_id;
    return out;
}

// An absent optional becomes JSON null rather than an empty string, so a client can tell "none"
// from "".
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

// ---- the envelope ----------------------------------------------------------------------

void Server::receive(const std::shared_ptr<Client>& client, const WsMessage& message) {
    // A binary frame closes the connection instead of being answered, since without parsing there
    // is no id to reply to.
    if (message.binary) {
        client->close(CLOSE_UNSUPPORTED, "binary frames are not accepted");
        return;
    }
    // Text that does not parse, or parses to a non-object such as an array or a number, closes the
    // connection with the protocol code; no reply is sent.
    std::optional<Json> parsed = detail::parse_message(message.data);
    if (!parsed || !parsed->is_object()) {
        client->close(CLOSE_PROTOCOL, "a message must be a JSON object");
        return;
    }
    const Json& msg = *parsed;
    auto type = msg.find("type");
    // An "ack" message is flow control rather than a command: it is handed to the client at once
    // and gets no reply, and a missing "bytes" is passed on as null.
    if (type != msg.end() && type->is_string() && type->get_ref<const std::string&>() == "ack") {
        auto bytes = msg.find("bytes");
        client->ack(bytes == msg.end() ? Json() : *bytes);
        return;
    }
    // Each envelope member reads as null when absent, so a message without "id" still dispatches,
    // with a null rid.
    auto member = [&](const char* key) {
        auto it = msg.find(key);
        return it == msg.end() ? Json() : *it;
    };
    Json rid = member("id");
    Json cmd = member("cmd");
    Json args = member("args");
    // Args that detail::empty_args judges empty are replaced by an empty object before the type
    // check, so handlers can look up keys without checking the type first.
    if (detail::empty_args(args)) args = Json::object();
    // Checks and dispatch share one try: a host::HostError thrown by a check, or synchronously by
    // a handler, becomes an error reply under the same rid and the connection stays open.
    try {
        if (!args.is_object()) throw BadRequest("'args' must be an object.");
        const Command* command = nullptr;
        if (cmd.is_string()) {
            auto it = commands.find(cmd.get_ref<const std::string&>());
            if (it != commands.end()) command = &it->second;
        }
        // The text shows cmd as it was received, whatever its JSON type, so a non-string cmd is
        // reported the same way as an unknown name.
        if (!command) throw BadRequest("Unknown command: " + json_text::show(cmd) + ".");
        (*command)(client, rid, args);
    } catch (const host::HostError& error) {
        reply_error(*client, rid, error.what());
    }
}

// ---- lifecycle commands ------------------------------------------------------------------

std::function<Json()> Server::lifecycle_call(const std::string& cmd, const Json& args) const {
    // Arguments are checked and copied here, on the calling thread, so a bad argument throws
    // before any work is queued; each returned closure holds its own host reference and only calls
    // the host.
    std::shared_ptr<Host> host = manager;
    if (cmd == "start_zuz" || cmd == "start_apm") {
        auto [rows, cols] = detail::size_arg(args);
        bool zuz = cmd == "start_zuz";
        return [host, zuz, rows = rows, cols = cols] {
            return session_result(zuz ? host->start_zuz(rows, cols) : host->start_apm(rows, cols));
        };
    }
    if (cmd == "discard_apm") {
        return [host] {
            host->discard_apm();
            return Json::object();
        };
    }
    if (cmd == "agent_settings") return [host] { return host->agent_settings(); };
    if (cmd == "set_agent_settings") {
        auto it = args.find("settings");
        if (it == args.end() || !it->is_object()) throw BadRequest("Missing or invalid 'settings'.");
        return [host, settings = *it] { return host->set_agent_settings(settings); };
    }
    if (cmd == "set_auto_flow") {
        bool on = detail::bool_arg(args, "on");
        return [host, on] {
            host->set_auto_flow(on);
            return Json::object();
        };
    }
    if (cmd == "stop_review") {
        std::int64_t session = detail::int_arg(args, "session");
        return [host, session] {
            host->stop_review(session);
            return Json::object();
        };
    }
    // Every name past this point needs "task", and it is read before the name is matched, so a
    // missing task fails for all of them alike.
    std::int64_t task = detail::int_arg(args, "task");
    if (cmd == "summon") {
        auto [rows, cols] = detail::size_arg(args);
        return [host, task, rows = rows, cols = cols] { return session_result(host->summon(task, rows, cols)); };
    }
    if (cmd == "retry") {
        auto [rows, cols] = detail::size_arg(args);
        // With false the note may be absent, and the optional is passed to retry as it is.
        std::optional<std::string> note = detail::str_arg(args, "note", false);
        return [host, task, note, rows = rows, cols = cols] {
            return session_result(host->retry(task, note, rows, cols));
        };
    }
    if (cmd == "stop") {
        return [host, task] {
            host->stop(task);
            return Json::object();
        };
    }
    if (cmd == "cancel") {
        // Without the false flag the result is dereferenced directly, so "reason" is treated as
        // required.
        std::string reason = *detail::str_arg(args, "reason");
        return [host, task, reason] { return cancel_fields(host->cancel(task, reason)); };
    }
    if (cmd == "reject") return [host, task] { return reject_fields(host->reject(task)); };
    if (cmd == "set_wait") {
        bool on = detail::bool_arg(args, "on");
        return [host, task, on] {
            host->set_wait_for_approval(task, on);
            return Json::object();
        };
    }
    // No name check guards this branch: any name not matched above runs approve.
    return [host, task] {
        orchestrator::ApproveResult result = host->approve(task);
        Json out = Json::object();
        out["task_id"] = result.task_id;
        out["merge_commit"] = result.merge_commit;
        // The reply carries both the raw merge commit and a summary text built from the same
        // result.
        out["summary"] = orchestrator::format_completion_summary(result);
        return out;
    };
}

namespace {

// Waits for an operation's outcome and answers the client: the result, or
// the refusal's own text for the errors the operation refuses with, or
// "Internal error: " after logging it.  A cancelled wait answers nothing.
template <class... Refusals>
asio::awaitable<void> answer(std::shared_ptr<Client> client, Json rid, std::shared_ptr<Future> future,
                             const char* log_prefix) {
    // The outcome is captured first so that success replies outside any handler and failure is
    // classified in one place below.
    Json result;
    std::exception_ptr error;
    try {
        result = co_await future->wait();
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        reply(*client, rid, std::move(result));
        co_return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        // The waiter was cancelled (or dropped unrun at shut-down): no reply.
    } catch (const std::exception& e) {
        // A fold over the Refusals pack: for answer<review::ReviewError, git_read::ReadError> both
        // casts are tried, and a match sends e.what() to the client verbatim without logging.
        if ((dynamic_cast<const Refusals*>(&e) || ...)) {
            reply_error(*client, rid, e.what());
        } else {
            // Any other exception is logged under the caller's prefix and answered with "Internal
            // error: " followed by what_of's text.
            detail::log_error(log_prefix, error);
            reply_error(*client, rid, "Internal error: " + what_of(error));
        }
    } catch (...) {
        detail::log_error(log_prefix, error);
        reply_error(*client, rid, "Internal error: " + what_of(error));
    }
}

}  // namespace

asio::awaitable<void> Server::reply_when_done(std::shared_ptr<Client> client, Json rid,
                                              std::shared_ptr<Future> future) {
    // Lifecycle operations refuse with host::HostError, whose text reaches the client as is;
    // anything else is logged as "command failed:".
    co_await answer<host::HostError>(std::move(client), std::move(rid), std::move(future), "command failed:");
}

// ---- reads ----------------------------------------------------------------------------------

void Server::read(const std::shared_ptr<Client>& client, const Json& rid, std::function<Json()> fn) {
    // Once closing is set, a read throws, and receive turns that into an error reply rather than
    // queueing work.
    if (closing) throw host::HostError("The host is shutting down.");
    // The future goes to a spawned reply_read, so the handler returns at once while the read runs
    // elsewhere.
    std::shared_ptr<Future> future = submit_to(*reads_, loop, std::move(fn));
    spawn(reply_read(client, rid, future));
}

asio::awaitable<void> Server::reply_read(std::shared_ptr<Client> client, Json rid, std::shared_ptr<Future> future) {
    // Reads refuse with review::ReviewError or git_read::ReadError; those texts reach the client
    // unchanged, and everything else is logged as "read failed:".
    co_await answer<review::ReviewError, git_read::ReadError>(std::move(client), std::move(rid), std::move(future),
                                                              "read failed:");
}

std::shared_ptr<Future> Server::off_loop(std::function<Json()> fn) {
    // The pool of four threads is made on first use and reused by every later call; each call
    // posts one job to it.
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(4);
    // The future belongs to the loop's context, and settling it is sent back through call_soon
    // rather than done on the pool thread.
    auto future = Future::create(loop->context());
    asio::post(*pool_, [loop = loop, future, fn = std::move(fn)] {
        Json result;
        std::exception_ptr error;
        // The job's exception is caught on the pool thread and carried as an exception_ptr, so it
        // surfaces where the future is awaited.
        try {
            result = fn();
        } catch (...) {
            error = std::current_exception();
        }
        detail::call_soon(loop, [future, result = std::move(result), error] { settle(future, result, error); });
    });
    return future;
}

namespace {

// The outcome of a database read for a reply: none when it went well, else
// whether it was cancelled (nothing to say) or failed unexpectedly (logged
// and answered "Internal error: ").
void reply_failed_read(Client& client, const Json& rid, std::exception_ptr error) {
    // A cancelled wait is swallowed with no reply; every other failure is logged and answered as
    // internal.
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
    } catch (...) {
        detail::log_error("read failed:", error);
        reply_error(client, rid, "Internal error: " + what_of(error));
    }
}

}  // namespace

asio::awaitable<void> Server::task_detail(std::shared_ptr<Client> client, Json rid, std::int64_t task_id) {
    // The job can return only Json, so typed results are gathered in this shared object; the
    // shared_ptr keeps it alive for both the pool job and this coroutine.
    struct Reads {
        std::optional<std::string> refusal;
        db::Task task;
        std::optional<db::Session> worker;
        std::vector<db::Session> qa;
    };
    auto reads = std::make_shared<Reads>();
    std::shared_ptr<Future> future = off_loop([root = root, reads, task_id] {
        // A ZarvDataError from the task or its latest session becomes refusal text that is
        // answered as is; qa_rows sits outside this try, so its errors reach reply_failed_read as
        // internal errors.
        try {
            reads->task = db::get_task(root, task_id);
            reads->worker = db::latest_session_for_task(root, task_id);
        } catch (const db::ZarvDataError& error) {
            reads->refusal = error.what();
            return Json();
        }
        reads->qa = db::qa_rows(root, task_id);
        return Json();
    });
    std::exception_ptr error;
    try {
        co_await future->wait();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        reply_failed_read(*client, rid, error);
        co_return;
    }
    if (reads->refusal) {
        reply_error(*client, rid, *reads->refusal);
        co_return;
    }
    const db::Task& task = reads->task;
    Json submission;
    // submission stays null unless there is a latest session and it recorded changes_applied.
    if (reads->worker && reads->worker->changes_applied) {
        submission = Json::object();
        submission["changes_applied"] = *reads->worker->changes_applied;
        submission["notes"] = optional_text(reads->worker->notes);
    }
    Json findings;
    // Walks the QA rows from the last one back and takes the notes of the first row found with a
    // non-empty verdict; for verdicts ["fail", "", none] the first row's notes are used, and with
    // no such row findings stays null.
    for (auto it = reads->qa.rbegin(); it != reads->qa.rend(); ++it) {
        if (it->verdict && !it->verdict->empty()) {
            findings = optional_text(it->notes);
            break;
        }
    }
    Json detail = Json::object();
    detail["task_id"] = task.task_id();
    detail["name"] = task.name;
    detail["body"] = task.body;
    detail["submission"] = std::move(submission);
    detail["merge_commit"] = optional_text(task.merge_commit_hash);
    detail["updated_at"] = task.updated_at;
    detail["qa_findings"] = std::move(findings);
    detail["request"] = optional_text(detail::retry_note(task, reads->qa, reads->worker));
    reply(*client, rid, std::move(detail));
}

asio::awaitable<void> Server::completed_tasks(std::shared_ptr<Client> client, Json rid, Json query) {
    db::CompletedQuery q;
    // Only keys present are copied, and absent ones keep CompletedQuery's defaults; "before" is
    // read as a pair, text then integer, into a CompletedKey.
    if (query.contains("since")) q.since = query["since"].get<std::string>();
    if (query.contains("limit")) q.limit = query["limit"].get<std::int64_t>();
    if (query.contains("before")) {
        q.before = db::CompletedKey(query["before"][0].get<std::string>(), query["before"][1].get<std::int64_t>());
    }
    std::shared_ptr<Future> future = off_loop([root = root, q] {
        auto [rows, older] = db::completed_tasks(root, q);
        Json list = Json::array();
        for (const db::CompletedRow& row : rows) {
            Json item = Json::object();
            item["id"] = row.id;
            item["task_id"] = row.task_id();
            item["name"] = row.name;
            item["status"] = row.status;
            item["updated_at"] = row.updated_at;
            item["complexity"] = optional_text(row.complexity);
            item["model"] = optional_text(row.model);
            list.push_back(std::move(item));
        }
        Json out = Json::object();
        out["rows"] = std::move(list);
        // "older" is passed through exactly as completed_tasks returned it.
        out["older"] = older;
        return out;
    });
    Json result;
    std::exception_ptr error;
    try {
        result = co_await future->wait();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        reply_failed_read(*client, rid, error);
        co_return;
    }
    reply(*client, rid, std::move(result));
}

// ---- terminal attach and input --------------------------------------------------------------

void Server::attach(const std::shared_ptr<Client>& client, const Json& rid, std::int64_t session_id) {
    // Attaching again first drops any earlier subscription for the session; send_history later
    // checks that this exact new one is still the one installed.
    client->unsubscribe(session_id);
    // The new subscription has no start yet, so drain holds its chunks rather than delivering them
    // until send_history sets start.
    auto sub = std::make_shared<Subscription>();
    client->subs[session_id] = sub;
    spawn(send_history(client, rid, session_id, sub));
}

asio::awaitable<void> Server::send_history(std::shared_ptr<Client> client, Json rid, std::int64_t session_id,
                                           std::shared_ptr<Subscription> sub) {
    auto history = std::make_shared<std::optional<output_buffer::History>>();
    std::shared_ptr<Future> future = off_loop([host = manager, history, session_id] {
        *history = host->history(session_id);
        return Json();
    });
    co_await future->wait();
    // A client closed while the copy ran gets nothing at all.
    if (client->closed()) co_return;
    auto it = client->subs.find(session_id);
    // If a detach or a later attach replaced this subscription during the copy, the client is told
    // so and the newer subscription is left untouched.
    if (it == client->subs.end() || it->second != sub) {
        reply_error(*client, rid, "Session " + std::to_string(session_id) + " was detached before its history.");
        co_return;
    }
    if (!*history) {
        // An unknown session removes the subscription and releases its held chunks without sending
        // them.
        client->subs.erase(it);
        client->release(*sub);
        reply_error(*client, rid, "Unknown session: " + std::to_string(session_id) + ".");
        co_return;
    }
    // All in one step of the loop: no drain comes between the start and the
    // held chunks.
    const output_buffer::History& h = **history;
    // Setting start to the history's end makes deliver trim live bytes the history already covers;
    // with end 1000, a held 20-byte chunk at offset 990 sends only its last 10 bytes, at offset
    // 1000.
    sub->start = h.end;
    Json sizes = Json::array();
    for (const output_buffer::SizeEvent& size : h.sizes) {
        Json item = Json::object();
        item["offset"] = size.offset;
        item["rows"] = size.rows;
        item["cols"] = size.cols;
        sizes.push_back(std::move(item));
    }
    Json message = Json::object();
    message["type"] = "history";
    message["session"] = session_id;
    message["sizes"] = std::move(sizes);
    message["dropped"] = h.dropped;
    message["end"] = h.end;
    // modes_len lets the client split the single history frame into the mode bytes followed by the
    // buffered data.
    message["modes_len"] = h.modes.size();
    client->send_terminal_json(session_id, message);
    std::string payload;
    payload.reserve(h.modes.size() + h.data.size());
    payload += h.modes;
    payload += h.data;
    // In the history frame the number field carries dropped, where a live frame carries its
    // offset.
    client->send_frame(session_id, HISTORY, h.dropped, payload);
    // Chunks held since attach follow the history frame, trimmed against start, and only then does
    // the attach reply go out.
    for (auto& [offset, data] : client->release(*sub)) deliver(*client, session_id, *sub, offset, data);
    reply(*client, rid, Json::object());
}

void Server::input(const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
    std::int64_t session_id = detail::int_arg(args, "session");
    std::string bytes;
    auto b64 = args.find("b64");
    auto data = args.find("data");
    // When both are given, "b64" is used; "data" is read only when "b64" is absent or not a
    // string.
    if (b64 != args.end() && b64->is_string()) {
        std::optional<std::string> decoded = detail::b64decode(b64->get_ref<const std::string&>());
        if (!decoded) throw BadRequest("Invalid 'b64'.");
        bytes = std::move(*decoded);
    } else if (data != args.end() && data->is_string()) {
        bytes = data->get<std::string>();
    } else {
        throw BadRequest("'input' needs 'data' or 'b64'.");
    }
    on_io(client, rid, session_id,
          [host = manager, session_id, bytes = std::move(bytes)] { host->write(session_id, bytes); });
}

void Server::on_io(const std::shared_ptr<Client>& client, const Json& rid, std::int64_t session_id,
                   std::function<void()> fn) {
    // Once closing is set, input and resize throw and are answered with an error instead of being
    // queued.
    if (closing) throw host::HostError("The host is shutting down.");
    // A session the host does not hold would ignore the call: answer at once
    // rather than make a thread for it.
    if (!manager->live(session_id)) {
        reply(*client, rid, Json::object());
        return;
    }
    // Each session has its own serial executor, so the inputs and resizes for one session run one
    // at a time in the order received.
    SerialExecutor& executor = io_executor(session_id);
    // Only a weak reference rides with the job: the job does not keep the client alive, and a
    // client gone by reply time gets nothing.
    std::weak_ptr<Client> weak = client;
    executor.submit([loop = loop, weak, rid, fn = std::move(fn)] {
        std::optional<std::string> error;
        try {
            fn();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        // A null rid asks for no reply, so nothing is sent back to the loop, and an error from the
        // call goes unreported.
        if (rid.is_null()) return;
        detail::call_soon(loop, [weak, rid, error] {
            std::shared_ptr<Client> client = weak.lock();
            if (!client) return;
            if (error) {
                reply_error(*client, rid, *error);
            } else {
                reply(*client, rid, Json::object());
            }
        });
    });
}

void Server::prune_io(const std::set<std::int64_t>& live) {
    for (auto it = io_.begin(); it != io_.end();) {
        // A session launched since the tick looked is still held.
        if (live.count(it->first) || manager->live(it->first)) {
            ++it;
            continue;
        }
        // The session ended: its thread goes once its last call returns.
        it->second->shutdown();
        retired_io_.push_back(std::move(it->second));
        it = io_.erase(it);
    }
}

// ---- the command set --------------------------------------------------------------------------

void Server::install_commands() {
    // For each lifecycle name, lifecycle_call checks the arguments synchronously, so a bad
    // argument throws back to receive; the call then goes to the worker and a reply_when_done is
    // spawned to answer it.
    for (const std::string& name : LIFECYCLE) {
        commands[name] = [this, name](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
            std::function<Json()> call = lifecycle_call(name, args);
            std::shared_ptr<Future> future = worker->submit(std::move(call));
            spawn(reply_when_done(client, rid, future));
        };
    }
    commands["task_detail"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        std::int64_t task = detail::int_arg(args, "task");
        spawn(task_detail(client, rid, task));
    };
    commands["completed_tasks"] = [this](const std::shared_ptr<Client>& client, const Json& rid,
                                         const Json& args) {
        Json query = detail::completed_query(args);
        spawn(completed_tasks(client, rid, std::move(query)));
    };
    commands["files_list"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        // offset defaults to 0 when it is absent.
        std::int64_t offset = args.contains("offset") ? detail::int_arg(args, "offset") : 0;
        std::string path = detail::path_arg(args);
        read(client, rid, [root = root, path, offset] {
            return review::list_folder(root, path, static_cast<std::size_t>(offset));
        });
    };
    commands["file_text"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        std::string path = detail::path_arg(args);
        read(client, rid, [root = root, path] { return review::file_text(root, path); });
    };
    commands["diff_list"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        std::int64_t task = detail::int_arg(args, "task");
        read(client, rid, [root = root, task] { return review::diff_list(root, task); });
    };
    commands["diff_file"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        std::string source = *detail::str_arg(args, "source");
        std::string path = *detail::str_arg(args, "path");
        std::int64_t task = detail::int_arg(args, "task");
        read(client, rid, [root = root, task, source, path] { return review::diff_file(root, task, source, path); });
    };
    commands["agent_models"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        std::string cli = *detail::str_arg(args, "cli");
        read(client, rid, [host = manager, cli] { return host->agent_models(cli); });
    };
    commands["reports_list"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json&) {
        read(client, rid, [root = root] { return review::reports(root); });
    };
    commands["plan_tree"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json&) {
        read(client, rid, [root = root] { return plans::read_tree(root); });
    };
    commands["report_text"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        Json source = detail::report_source(args);
        std::string path = detail::path_arg(args);
        // A report source arrives as either text or an integer, and each form builds its own
        // SourceId.
        review::SourceId id = source.is_string() ? review::SourceId(source.get<std::string>())
                                                 : review::SourceId(source.get<std::int64_t>());
        read(client, rid, [root = root, id, path] { return review::report_text(root, id, path); });
    };
    commands["attach"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        attach(client, rid, detail::int_arg(args, "session"));
    };
    // Detach answers at once with an empty object, whether or not the session was attached.
    commands["detach"] = [](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        client->unsubscribe(detail::int_arg(args, "session"));
        reply(*client, rid, Json::object());
    };
    commands["input"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        input(client, rid, args);
    };
    commands["resize"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json& args) {
        std::int64_t session_id = detail::int_arg(args, "session");
        auto [rows, cols] = detail::size_arg(args);
        // Unlike the start commands, where missing sizes pass through as empty, resize needs both
        // rows and cols.
        if (!rows || !cols) throw BadRequest("'resize' needs 'rows' and 'cols'.");
        on_io(client, rid, session_id,
              [host = manager, session_id, rows = *rows, cols = *cols] { host->resize(session_id, rows, cols); });
    };
    commands["quit"] = [this](const std::shared_ptr<Client>& client, const Json& rid, const Json&) {
        // The reply is queued before shutdown begins, so the client gets its answer first.
        reply(*client, rid, Json::object());
        shutdown();
    };
}

}  // namespace zarv::server
