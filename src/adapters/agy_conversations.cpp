// agy's conversations: one SQLite database per conversation, named by its
// id, in "conversations" beside agy's settings file, with a brain folder of
// the same id in "brain".  The workspace of a conversation is a file:// URI
// inside a protobuf metadata blob.  Only databases changed since the time
// asked about are opened at all, each read-only, and closed after one query.

#include "adapters/agy.hpp"

#include "adapters/agy_settings.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters::agy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DB_SUFFIX = ".db";

// The id of a database file name, or nothing for a name that cannot be one
// conversation's: no ".db" ending, or an id that is empty, "." or "..",
// which would name the brain folder itself or its parent.
std::optional<std::string> id_of(const std::string& name) {
    if (!text::ends_with(name, DB_SUFFIX)) return std::nullopt;
    std::string id = name.substr(0, name.size() - DB_SUFFIX.size());
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    return id;
}

// One length-delimited field 1 at the start of `data`: its content, or
// nothing when the data does not begin with that field's tag.  A length past
// the end takes what remains.
std::optional<std::string_view> first_field(std::string_view data) {
    if (data.empty() || static_cast<unsigned char>(data[0]) != 0x0A) return std::nullopt;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t length = 0;
    unsigned shift = 0;
    std::size_t i = 1;
    while (i < data.size()) {
        auto byte = static_cast<unsigned char>(data[i++]);
        std::uint64_t bits = byte & 0x7F;
        // A varint of any length is read; what no longer fits saturates.
        if (bits != 0) {
            if (shift >= 64 || bits > (most >> shift)) length = most;
            else if (length != most) length |= bits << shift;
        }
        if (shift < 64) shift += 7;
        if (byte < 0x80) break;
    }
    std::size_t rest = data.size() - i;
    std::size_t take = length < rest ? static_cast<std::size_t>(length) : rest;
    return data.substr(i, take);
}

// The metadata blob of one database; nothing when it cannot be read.
std::optional<std::string> metadata_blob(const fs::path& db) {
    std::error_code ec;
    const bool wal = fs::exists(fs::path(db.string() + "-wal"), ec);
    // With a write-ahead log agy may still be writing: normal read-only
    // locking, so the log is read too.  Without one the file is read as it
    // stands, taking no locks.
    const std::string uri = detail::sqlite_uri(db, wal ? "mode=ro" : "immutable=1");
    sqlite3* handle = nullptr;
    std::optional<std::string> blob;
    int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(handle, "SELECT data FROM trajectory_metadata_blob", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(statement);
            if (rc == SQLITE_ROW) {
                switch (sqlite3_column_type(statement, 0)) {
                    case SQLITE_BLOB:
                    case SQLITE_TEXT: {
                        const void* bytes = sqlite3_column_blob(statement, 0);
                        int size = sqlite3_column_bytes(statement, 0);
                        blob = bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                                     : std::string();
                        break;
                    }
                    default:
                        // Null, or a number: names no workspace.
                        blob = std::string();
                }
            } else if (rc == SQLITE_DONE) {
                blob = std::string();
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(handle);
    return blob;
}

}  // namespace

namespace detail {

fs::path agy_dir() {
    fs::path settings = agy_settings::settings_path();
    return settings.has_parent_path() ? settings.parent_path() : fs::path(".");
}

std::string uri_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    std::string_view rest = uri.substr(scheme.size());
    // The authority runs to the first "/", "?" or "#"; the path then to the
    // first "?" or "#".
    std::size_t path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) return {};
    rest = rest.substr(path_start);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int high = text::hex_value(rest[i + 1]);
            int low = text::hex_value(rest[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += rest[i];
    }
    return text::to_valid_utf8(bytes);
}

std::optional<std::string> workspace(std::string_view blob) {
    std::optional<std::string_view> outer = first_field(blob);
    if (!outer) return std::nullopt;
    std::optional<std::string_view> inner = first_field(*outer);
    if (!inner) return std::nullopt;
    std::string uri = text::to_valid_utf8(*inner);
    if (!text::starts_with(uri, "file://")) return std::nullopt;
    return uri_path(uri);
}

std::string sqlite_uri(const fs::path& db, std::string_view mode) {
    // Every byte but the plain ones is escaped, so "?", "#" and "%" in the
    // path cannot end it or change what it names.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : db.string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    out += '?';
    out += mode;
    return out;
}

std::vector<fs::path> conversations_under(const fs::path& root, double since) {
    std::vector<fs::path> listed;
    std::error_code ec;
    fs::directory_iterator it(agy_dir() / "conversations", ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (id_of(it->path().filename().string())) listed.push_back(it->path());
    // The listing order of a folder is arbitrary; a fixed one keeps databases
    // of equal times in a stable order from tick to tick.
    std::sort(listed.begin(), listed.end());

    std::vector<fs::path> found;
    for (const fs::path& db : base::changed_since(listed, since)) {
        std::optional<std::string> blob = metadata_blob(db);
        if (!blob) continue;
        std::optional<std::string> place = workspace(*blob);
        if (place && base::is_under(fs::path(*place), root)) found.push_back(db);
    }
    return base::newest_first(found);
}

}  // namespace detail

std::optional<std::string> AgyAdapter::conversation_of(const fs::path& cwd, double since) const {
    try {
        std::vector<fs::path> found = detail::conversations_under(cwd, since);
        if (found.empty()) return std::nullopt;
        return id_of(found.front().filename().string());
    } catch (...) {
        // The host asks again on its next tick.
        return std::nullopt;
    }
}

std::int64_t AgyAdapter::forget_under(const fs::path& root, double since) const {
    const fs::path folder = detail::agy_dir() / "conversations";
    const fs::path brain = detail::agy_dir() / "brain";
    std::int64_t count = 0;
    for (const fs::path& db : detail::conversations_under(root, since)) {
        const std::string name = db.filename().string();
        std::optional<std::string> id = id_of(name);
        if (!id) continue;
        // The database and its companions ("<id>.db-wal", "<id>.db-shm", ...),
        // never another conversation's database or companion that merely
        // begins the same way ("<id>.db-x.db", "<id>.db-x.db-wal").
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
        auto belongs = [&](const std::string& entry, const std::string& database) {
            return entry == database || text::starts_with(entry, database + "-");
        };
        std::vector<fs::path> entries;
        for (const std::string& entry : names) {
            if (!belongs(entry, name)) continue;
            bool other = false;
            for (const std::string& database : names)
                if (database != name && id_of(database) && belongs(database, name) && belongs(entry, database))
                    other = true;
            if (!other) entries.push_back(folder / entry);
        }
        for (const fs::path& entry : entries)
            if (system::remove_file(entry) != 0 && errno != ENOENT)
                throw std::system_error(errno, std::generic_category(), entry.string());
        std::error_code brain_ec;
        fs::remove_all(brain / *id, brain_ec);
        ++count;
    }
    return count;
}

}  // namespace zarv::adapters::agy
