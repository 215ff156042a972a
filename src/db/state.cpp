// The project's start messages (ZUZ's start marker and the brief waiting for
// APM) and the opening of the task-less sessions that start from them.  A
// waiting message is taken in the same immediate transaction that opens its
// session, so each one starts exactly one session.
#include "db/db.hpp"
#include "db/sql.hpp"

#include "text.hpp"

#include <exception>

namespace zarv::db {

namespace fs = std::filesystem;

namespace detail {

// Maps each load_review marker value to the note a ZUZ session starts with; a marker of 0, or any
// value not listed here, gives no note, and restore_start reads this table in the other direction.
const std::vector<std::pair<std::int64_t, std::string_view>> START_NOTES{
    {1, LOAD_REVIEW_NOTE},
    {2, FIRST_START_NOTE},
};

// SQL condition that holds while no session row has the APM role with ACTIVE status; set_apm_brief
// uses it to guard its UPDATE, and reserve_apm negates it to test for a running APM.
const std::string NO_ACTIVE_APM = "NOT EXISTS (SELECT 1 FROM sessions WHERE role = '" + std::string(APM_ROLE) +
                                  "' AND status = '" + std::string(to_text(SessionStatus::ACTIVE)) + "')";

// Runs on the caller's connection, so it joins whatever transaction is open there; a constraint
// failure comes out as SqliteError, which reserve_zuz and insert_review turn into a refusal.
std::int64_t insert_taskless(Connection& conn, std::string_view role, const std::optional<std::string>& feedback,
                             const Choice& choice) {
    conn.execute("INSERT INTO sessions (role, status, started_at, feedback, cli, model, effort) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {role, to_text(SessionStatus::ACTIVE), utc_now(), feedback, choice.cli, choice.model, choice.effort});
    return conn.last_insert_rowid();
}

}  // namespace detail

namespace {

// Linear search of START_NOTES: marker 2 gives FIRST_START_NOTE, while marker 0 gives nullopt.
std::optional<std::string> note_of_marker(std::int64_t marker) {
    for (const auto& [value, note] : detail::START_NOTES)
        if (value == marker) return std::string(note);
    return std::nullopt;
}

// Re-raises a refused session row as the data layer's refusal, keeping the
// database's error as its cause.
[[noreturn]] void refuse_session(const std::string& head, std::string_view role, const SqliteError& error) {
    // Called only inside a catch block, so the SqliteError being handled becomes the nested cause,
    // with a message such as "Cannot open an " + role + " session: " + the database text.
    std::throw_with_nested(ZarvDataError(head + std::string(role) + " session: " + error.what()));
}

}  // namespace

// true stores marker 1, the load-review note; false stores 0, which maps to no note.
void set_load_review(const fs::path& project_root, bool on) {
    connection(project_root, [&](Connection& conn) {
        conn.execute("UPDATE project_state SET load_review = ? WHERE id = 1", {on ? 1 : 0});
    });
}

// Marker 2 selects FIRST_START_NOTE for the next ZUZ reservation.
void set_first_start(const fs::path& project_root) {
    connection(project_root,
               [&](Connection& conn) { conn.execute("UPDATE project_state SET load_review = 2 WHERE id = 1"); });
}

// Gives nullopt both when row 1 is missing and when its brief is NULL.
std::optional<std::string> apm_brief(const fs::path& project_root) {
    return connection(project_root, [&](Connection& conn) -> std::optional<std::string> {
        std::optional<Row> row = conn.query_one("SELECT apm_brief FROM project_state WHERE id = 1");
        if (!row) return std::nullopt;
        return row->opt_text("apm_brief");
    });
}

// True only when exactly one row changed; while an APM session is active the brief is left as it
// is and the result is false.
bool set_apm_brief(const fs::path& project_root, const std::optional<std::string>& brief) {
    return connection(project_root, [&](Connection& conn) {
        return conn.execute("UPDATE project_state SET apm_brief = ? WHERE id = 1 AND " + detail::NO_ACTIVE_APM,
                            {brief}) == 1;
    });
}

bool discard_apm_brief(const fs::path& project_root) { return set_apm_brief(project_root, std::nullopt); }

std::optional<Session> reserve_apm(const fs::path& project_root, const std::optional<std::string>& cli,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort) {
    using Id = std::optional<std::int64_t>;
    // The running check, the brief read, the insert and the clearing all happen in one immediate
    // transaction, so two concurrent reservations cannot both pass the check.
    Id id = detail::immediate(project_root, [&](Connection& conn) -> Id {
        // Gives 1 when an active APM session exists.
        std::optional<Row> running = conn.query_one("SELECT NOT " + detail::NO_ACTIVE_APM);
        if (running && running->at(0).integer() != 0) throw ZarvDataError("APM is already running.");
        std::optional<Row> row = conn.query_one("SELECT apm_brief FROM project_state WHERE id = 1");
        // Without a brief, no session is opened and nothing is written.
        if (!row || row->is_null("apm_brief")) return std::nullopt;
        std::int64_t sid = detail::insert_taskless(conn, APM_ROLE, row->opt_text("apm_brief"), {cli, model, effort});
        conn.execute("UPDATE project_state SET apm_brief = NULL WHERE id = 1");
        return sid;
    });
    // The session is read back only after the transaction has committed.
    if (!id) return std::nullopt;
    return get_session(project_root, *id);
}

Session reserve_zuz(const fs::path& project_root, const std::optional<std::string>& cli,
                    const std::optional<std::string>& model, const std::optional<std::string>& effort) {
    std::int64_t id = 0;
    try {
        id = detail::immediate(project_root, [&](Connection& conn) {
            // A ZUZ session opens even without a marker; the marker is reset to 0 only when it
            // produced a note, so an unknown value stays stored.
            std::optional<Row> row = conn.query_one("SELECT load_review FROM project_state WHERE id = 1");
            std::optional<std::string> note;
            if (row && !row->at(0).is_null()) note = note_of_marker(row->at(0).integer());
            std::int64_t sid = detail::insert_taskless(conn, ZUZ_ROLE, note, {cli, model, effort});
            if (note) conn.execute("UPDATE project_state SET load_review = 0 WHERE id = 1");
            return sid;
        });
    } catch (const SqliteError& e) {
        // Errors other than constraint errors propagate unchanged.
        if (!e.is_constraint()) throw;
        refuse_session("Cannot open an ", ZUZ_ROLE, e);
    }
    return get_session(project_root, id);
}

Session insert_review(const fs::path& project_root, const std::string& role, const std::string& start_message) {
    bool known = false;
    // The role is checked against REVIEW_ROLES before the database is touched.
    for (std::string_view r : REVIEW_ROLES) known = known || r == role;
    if (!known) throw ZarvDataError("Not a review role: " + text::quoted(role));
    std::int64_t id = 0;
    try {
        // Uses a plain connection and an empty Choice, so cli, model and effort are left unset.
        id = connection(project_root,
                        [&](Connection& conn) { return detail::insert_taskless(conn, role, start_message, {}); });
    } catch (const SqliteError& e) {
        if (!e.is_constraint()) throw;
        refuse_session("Cannot open a ", role, e);
    }
    return get_session(project_root, id);
}

// Gives back what a reservation took: an APM brief, or a ZUZ marker found by matching the
// session's feedback text; other roles change nothing.
void restore_start(const fs::path& project_root, const Session& session) {
    connection(project_root, [&](Connection& conn) {
        if (session.role == APM_ROLE && session.feedback) {
            // A brief left after the reservation is newer: it stays.
            conn.execute("UPDATE project_state SET apm_brief = ? WHERE id = 1 AND apm_brief IS NULL",
                         {*session.feedback});
        } else if (session.role == ZUZ_ROLE) {
            // For example, feedback equal to LOAD_REVIEW_NOTE writes load_review = 1.
            for (const auto& [value, note] : detail::START_NOTES)
                if (session.feedback && *session.feedback == note)
                    conn.execute("UPDATE project_state SET load_review = ? WHERE id = 1", {value});
        }
    });
}

}  // namespace zarv::db
