/*
 * Builds every program's adapter once, on first use, and keeps each one for the life of the
 * process; all of Registry's members and ADAPTERS read that single built list. Alongside it, the
 * file finds the per-user config folder and reads the self-test state kept there to decide which
 * connected programs a session may use. It also reads and replaces last_agents.json, which stores
 * the last --agents choice and supplies the default program. Reading helpers return nothing for a
 * missing, unreadable, non-UTF-8 or non-object file.
 */
#include "adapters/registry.hpp"

#include "adapters/claude.hpp"
// The other programs' adapters join when their modules exist.
#if __has_include("adapters/codex.hpp")
#include "adapters/codex.hpp"
#endif
#if __has_include("adapters/agy.hpp")
#include "adapters/agy.hpp"
#endif
#include "adapters/files.hpp"
#include "json_text.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace zarv::adapters {

namespace fs = std::filesystem;

namespace {

// owned holds the adapters; entries point into them. Moving a unique_ptr leaves its pointee where
// it is, so the pointers in entries stay valid.
struct Built {
    std::vector<std::unique_ptr<const Adapter>> owned;
    std::vector<Registry::Entry> entries;
};

// Makes each program's adapter once, in registry order (claude, codex, agy),
// and enters it under its own name.  A program's adapter is added here, in
// its place in that order, when its module exists.
Built build() {
    Built built;
    std::vector<std::unique_ptr<const Adapter>> made;
    made.push_back(std::make_unique<claude::ClaudeAdapter>());
    // A program whose adapter is still to come stays commented out:
    made.push_back(std::make_unique<codex::CodexAdapter>());
    made.push_back(std::make_unique<agy::AgyAdapter>());
    // adapter.get() is taken before the pointer is moved into owned; after the move, adapter is
    // empty.
    for (auto& adapter : made) {
        built.entries.push_back({std::string(adapter->name()), adapter.get()});
        built.owned.push_back(std::move(adapter));
    }
    return built;
}

// A function-local static is initialised once, and the language makes concurrent first calls wait
// for that one initialisation.
const Built& registry() {
    // Made on first use, so no other static initialiser can see it half-made.
    static const Built built = build();
    return built;
}

}  // namespace

Registry::const_iterator Registry::begin() const { return registry().entries.begin(); }
Registry::const_iterator Registry::end() const { return registry().entries.end(); }
std::size_t Registry::size() const { return registry().entries.size(); }
bool Registry::empty() const { return registry().entries.empty(); }

// A linear search is enough for a list of a few programs. A name that is not registered gives
// nullptr.
const Adapter* Registry::find(std::string_view name) const {
    for (const Entry& entry : registry().entries)
        if (entry.name == name) return entry.adapter;
    return nullptr;
}

std::vector<std::string_view> Registry::keys() const {
    std::vector<std::string_view> out;
    for (const Entry& entry : registry().entries) out.push_back(entry.name);
    return out;
}

std::vector<const Adapter*> Registry::adapters() const {
    std::vector<const Adapter*> out;
    for (const Entry& entry : registry().entries) out.push_back(entry.adapter);
    return out;
}

// This is the throwing form of ADAPTERS.find.
const Adapter& get(std::string_view name) {
    if (const Adapter* adapter = ADAPTERS.find(name)) return *adapter;
    throw AdapterError("Unknown agent CLI '" + std::string(name) + "'.");
}

// ---- files ------------------------------------------------------------------------------

namespace {

using files::home_dir;

// The whole file as text, or nothing when it is not a regular file, cannot
// be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    // Bytes that are not UTF-8 count the same as an unreadable file, so callers see one "nothing"
    // case.
    std::optional<std::string> data = files::read_if_regular(path);
    if (data && !text::valid_utf8(*data)) data.reset();
    return data;
}

// The JSON object in the file, or nothing.
std::optional<nlohmann::ordered_json> read_object(const fs::path& path) {
    std::optional<std::string> data = read_text(path);
    if (!data) return std::nullopt;
    try {
        // Valid JSON that is not an object, such as an array, falls through to nothing, the same
        // as a parse error.
        nlohmann::ordered_json value = json_text::read(*data);
        if (value.is_object()) return value;
    } catch (const json_text::ReadError&) {
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

// An empty ZARV_CONFIG_DIR is ignored rather than taken to mean the current folder.
fs::path config_dir() {
    if (const char* value = std::getenv("ZARV_CONFIG_DIR"); value && *value) return fs::path(value);
    return home_dir() / ".config" / "zarv";
}

fs::path last_path() { return config_dir() / "last_agents.json"; }

nlohmann::json selftest_entry(std::string_view name) {
    std::optional<nlohmann::ordered_json> state = read_object(config_dir() / "selftest" / "state.json");
    if (state) {
        auto it = state->find(std::string(name));
        // It is copied from ordered to plain JSON, because callers only look up keys and do not
        // care about order.
        if (it != state->end() && it->is_object()) return nlohmann::json(*it);
    }
    return nlohmann::json::object();
}

}  // namespace detail

// ---- usability ---------------------------------------------------------------------------

bool is_usable(const Adapter& adapter, const base::Status& status) {
    // A disconnected program is never usable, whatever its self-test says.
    if (!status.connected) return false;
    nlohmann::json entry = detail::selftest_entry(adapter.name());
    auto version = entry.find("version");
    auto state = entry.find("status");
    bool same_version = version != entry.end() && version->is_string() && status.version &&
                        version->get_ref<const std::string&>() == *status.version;
    bool failed = state != entry.end() && state->is_string() && state->get_ref<const std::string&>() == "failed";
    // Only a failure recorded for the exact reported version blocks the program. For example, an
    // entry {"version":"1.2","status":"failed"} blocks version "1.2" but not "1.3", and it blocks
    // nothing when status.version is empty.
    return !(same_version && failed);
}

// status() runs on every call, so the result reflects the programs' state at this moment.
std::vector<const Adapter*> usable() {
    std::vector<const Adapter*> out;
    for (const Registry::Entry& entry : ADAPTERS)
        if (is_usable(*entry.adapter, entry.adapter->status())) out.push_back(entry.adapter);
    return out;
}

// ---- the last agents choice ------------------------------------------------------------------

std::optional<nlohmann::ordered_json> last_choice() { return read_object(detail::last_path()); }

void remember_choice(const nlohmann::ordered_json& choice) {
    const fs::path path = detail::last_path();
    // This gives "." when the path has no folder part, so create_directories is never given an
    // empty path.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(folder);
    // The temporary file sits in the target's own folder, so the final replace stays within that
    // one folder.
    system::TempFile temp = system::mkstemp(folder, ".last_agents-", ".tmp");
    try {
        std::string data = json_text::dump(choice, json_text::Style::Spaced, true);
        std::string_view rest = data;
        // The loop keeps writing after partial writes and retries writes interrupted by a signal
        // (EINTR) until every byte is out.
        while (!rest.empty()) {
            ssize_t n = ::write(temp.fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "cannot write " + temp.path.string());
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // fd is set to -1 before close, so the catch below never closes the descriptor a second
        // time.
        int fd = temp.fd;
        temp.fd = -1;
        if (::close(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot close " + temp.path.string());
        system::replace(temp.path, path);
    } catch (...) {
        if (temp.fd >= 0) ::close(temp.fd);
        ::unlink(temp.path.c_str());
        throw;
    }
}

// It walks the stored choice down to zuz.cli. For example, {"zuz":{"cli":"claude"}} gives "claude"
// only if that name is registered; any missing or mistyped step gives nothing.
std::optional<std::string> stored_default() {
    std::optional<nlohmann::ordered_json> choice = last_choice();
    if (!choice) return std::nullopt;
    auto zuz = choice->find("zuz");
    if (zuz == choice->end() || !zuz->is_object()) return std::nullopt;
    auto cli = zuz->find("cli");
    if (cli == zuz->end() || !cli->is_string()) return std::nullopt;
    const std::string& name = cli->get_ref<const std::string&>();
    if (!ADAPTERS.contains(name)) return std::nullopt;
    return name;
}

const Adapter* default_adapter(const std::vector<const Adapter*>& candidates) {
    std::optional<std::string> stored = stored_default();
    // For example, with candidates [claude, codex] and a stored "codex", the result is codex. With
    // a stored name that is not among the candidates, or with none stored, the result is claude.
    for (const Adapter* candidate : candidates)
        if (stored && candidate->name() == *stored) return candidate;
    return candidates.empty() ? nullptr : candidates.front();
}

}  // namespace zarv::adapters
