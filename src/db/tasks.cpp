// Task rows: conversion, insertion and deletion, the plain task reads, the
// dependency wait map and the report counter.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace zarv::db {

namespace fs = std::filesystem;

namespace {

// Lists are stored as JSON arrays; NULL (or an empty text) reads as empty.
// A text that is not JSON, or not an array of the right elements, fails the
// read that meets it: nothing is repaired.
// The host reads every open task twice a second, so the one form that
// encode_list writes is read by hand: "[1, 2]" and ["a", "b"] with plain
// ASCII texts.  Anything else (escapes, other spacing) goes to the JSON parser,
// which also refuses what is not JSON.
bool read_plain_item(std::string_view item, std::int64_t& out) {
    if (item.empty() || item.size() > 20) return false;
    std::size_t digits_at = item[0] == '-' ? 1 : 0;
    if (item.size() == digits_at || (item[digits_at] == '0' && item.size() > digits_at + 1)) return false;
    auto res = std::from_chars(item.data(), item.data() + item.size(), out);
    return res.ec == std::errc() && res.ptr == item.data() + item.size();
}

bool read_plain_item(std::string_view item, std::string& out) {
    if (item.size() < 2 || item.front() != '"' || item.back() != '"') return false;
    item = item.substr(1, item.size() - 2);
    for (char c : item)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    out.assign(item);
    return true;
}

template <class T>
bool read_plain_list(std::string_view s, std::vector<T>& out) {
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
    s = s.substr(1, s.size() - 2);
    if (s.empty()) return true;
    for (;;) {
        std::size_t sep = s.find(", ");
        T item{};
        if (!read_plain_item(s.substr(0, sep), item)) return false;
        out.push_back(std::move(item));
        if (sep == std::string_view::npos) return true;
        s = s.substr(sep + 2);
    }
}

// One element of a stored list, when it is of the list's kind.
bool read_item(const json_text::Json& item, std::vector<std::string>& out) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
    return true;
}

bool read_item(const json_text::Json& item, std::vector<std::int64_t>& out) {
    if (!item.is_number_integer()) return false;
    if (item.is_number_unsigned() && item.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out.push_back(item.get<std::int64_t>());
    return true;
}

const char* kind_of(const std::vector<std::string>*) { return "texts"; }
const char* kind_of(const std::vector<std::int64_t>*) { return "task numbers"; }

// The list in the column `column` of the task `task`.  JSON of another shape
// (an object, a number, elements of another kind) is the data's fault, told
// in one sentence like every other refusal of the database.
template <class T>
std::vector<T> decode_list(const Value& v, std::int64_t task, std::string_view column) {
    std::optional<std::string> stored = v.opt_text();
    if (!stored || stored->empty()) return {};
    std::vector<T> list;
    if (read_plain_list(*stored, list)) return list;
    list.clear();
    const json_text::Json value = json_text::parse(*stored);
    bool fits = value.is_array();
    for (std::size_t i = 0; fits && i < value.size(); ++i) fits = read_item(value[i], list);
    if (fits) return list;
    throw ZarvDataError(format_task_id(task) + "'s " + std::string(column) + " in the database is not a list of " +
                        kind_of(&list) + ".");
}

// An empty list is stored as NULL, never as "[]".
template <class T>
std::optional<std::string> encode_list(const std::optional<std::vector<T>>& list) {
    if (!list || list->empty()) return std::nullopt;
    json_text::Json array = json_text::Json::array();
    for (const T& item : *list) array.push_back(item);
    return json_text::dump(array, json_text::Style::Spaced, true);
}

bool truthy(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_integer()) return v.integer() != 0;
    if (v.is_real()) return v.real() != 0.0;
    return !v.text().empty();
}

std::vector<Task> to_tasks(const std::vector<Row>& rows) {
    std::vector<Task> tasks;
    tasks.reserve(rows.size());
    for (const Row& row : rows) tasks.push_back(detail::row_to_task(row));
    return tasks;
}

std::vector<Task> read_tasks(const fs::path& project_root, const std::string& sql, const Params& params = {}) {
    // Rows are converted only after the connection is closed.
    std::vector<Row> rows = connection(project_root, [&](Connection& conn) { return conn.query(sql, params); });
    return to_tasks(rows);
}

}  // namespace

namespace detail {

Task row_to_task(const Row& row) {
    Task task;
    task.id = row.integer("id");
    task.name = row.text("name");
    task.status = task_status_from_text(row.text("status"));
    task.assigned_agent = row.text("assigned_agent");
    task.body = row.text("body");
    task.created_at = row.text("created_at");
    task.updated_at = row.text("updated_at");
    task.merge_commit_hash = row.opt_text("merge_commit_hash");
    task.wait_for_approval = truthy(row.get("wait_for_approval"));
    task.auto_approve_error = row.opt_text("auto_approve_error");
    task.complexity = row.opt_text("complexity");
    task.plan_refs = decode_list<std::string>(row.get("plan_refs"), task.id, "plan_refs");
    task.request = row.opt_text("request");
    task.depends_on = decode_list<std::int64_t>(row.get("depends_on"), task.id, "depends_on");
    return task;
}

}  // namespace detail

std::int64_t insert_task(const fs::path& project_root, const std::string& name, const std::string& assigned_agent,
                         const std::string& body, const std::optional<std::string>& complexity,
                         const std::optional<std::vector<std::string>>& plan_refs,
                         const std::optional<std::vector<std::int64_t>>& depends_on) {
    std::string now = utc_now();
    std::optional<std::string> plans = encode_list(plan_refs);
    std::optional<std::string> deps = encode_list(depends_on);
    return connection(project_root, [&](Connection& conn) {
        conn.execute(
            "INSERT INTO tasks (name, status, assigned_agent, body, created_at, updated_at, complexity, "
            "plan_refs, depends_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {name, to_text(TaskStatus::PENDING), assigned_agent, body, now, now, complexity, plans, deps});
        return conn.last_insert_rowid();
    });
}

Task get_task(const fs::path& project_root, std::int64_t task_id) {
    std::optional<Row> row = connection(project_root, [&](Connection& conn) {
        return conn.query_one("SELECT * FROM tasks WHERE id = ?", {task_id});
    });
    if (!row) throw TaskNotFoundError("No such task: " + format_task_id(task_id));
    return detail::row_to_task(*row);
}

std::vector<Task> list_tasks(const fs::path& project_root) {
    return read_tasks(project_root, "SELECT * FROM tasks ORDER BY id");
}

std::vector<Task> list_open_tasks(const fs::path& project_root) {
    return read_tasks(project_root, "SELECT * FROM tasks WHERE " + detail::OPEN_SQL + " ORDER BY id");
}

std::vector<Task> find_tasks_by_status(const fs::path& project_root, TaskStatus status) {
    return read_tasks(project_root, "SELECT * FROM tasks WHERE status = ? ORDER BY id", {to_text(status)});
}

std::vector<Task> tasks_with_request(const fs::path& project_root) {
    return read_tasks(project_root, "SELECT * FROM tasks WHERE request IS NOT NULL ORDER BY id");
}

const Waits& WaitMap::at(std::int64_t task_id) const {
    auto it = index_.find(task_id);
    if (it == index_.end()) throw std::out_of_range("no wait list for " + format_task_id(task_id));
    return entries_[it->second].second;
}

void WaitMap::set(std::int64_t task_id, Waits waits) {
    auto it = index_.find(task_id);
    if (it != index_.end()) {
        entries_[it->second].second = std::move(waits);
        return;
    }
    index_.emplace(task_id, entries_.size());
    entries_.emplace_back(task_id, std::move(waits));
}

WaitMap waits_for(const fs::path& project_root, const std::vector<Task>& tasks) {
    std::vector<std::int64_t> named;
    for (const Task& task : tasks) named.insert(named.end(), task.depends_on.begin(), task.depends_on.end());
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());

    std::unordered_map<std::int64_t, TaskStatus> states;
    if (!named.empty()) {
        std::string sql = "SELECT id, status FROM tasks WHERE id IN (";
        Params params;
        for (std::size_t i = 0; i < named.size(); ++i) {
            sql += i ? ", ?" : "?";
            params.emplace_back(named[i]);
        }
        sql += ")";
        std::vector<Row> rows = connection(project_root, [&](Connection& conn) { return conn.query(sql, params); });
        for (const Row& row : rows) states[row.integer("id")] = task_status_from_text(row.text("status"));
    }

    WaitMap map;
    for (const Task& task : tasks) {
        Waits waits;
        for (std::int64_t id : task.depends_on) {
            auto it = states.find(id);
            // A card that no longer exists can never be finished: it counts
            // as cancelled.
            TaskStatus state = it == states.end() ? TaskStatus::CANCELLED : it->second;
            if (state != TaskStatus::DONE) waits.emplace_back(id, state);
        }
        map.set(task.id, std::move(waits));
    }
    return map;
}

std::vector<Task> ready_tasks(const fs::path& project_root) {
    std::vector<Task> pending = find_tasks_by_status(project_root, TaskStatus::PENDING);
    WaitMap waits = waits_for(project_root, pending);
    std::vector<Task> ready;
    for (const Task& task : pending)
        if (waits.at(task.id).empty()) ready.push_back(task);
    return ready;
}

void delete_task(const fs::path& project_root, std::int64_t task_id) {
    get_task(project_root, task_id);
    connection(project_root,
               [&](Connection& conn) { conn.execute("DELETE FROM tasks WHERE id = ?", {task_id}); });
}

std::int64_t next_report_number(const fs::path& project_root) {
    std::string now = utc_now();
    return connection(project_root, [&](Connection& conn) {
        conn.execute("INSERT INTO report_numbers (created_at) VALUES (?)", {now});
        return conn.last_insert_rowid();
    });
}

}  // namespace zarv::db
