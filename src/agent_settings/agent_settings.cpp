/*
 * Turns a project's agent settings file into one fully formed settings object. Every field is
 * checked against the known programs; a bad field is replaced by its default and recorded as a
 * problem. Each detail function takes a Programs (the known adapters and a way to pick the default
 * one), and the public functions pass the registry's. clean sits at the centre: load reports the
 * problems it finds and carries on, while save and from_choice refuse on any problem. The resolve_
 * functions then match the rows of cleaned settings to usable adapters and throw SettingsError
 * when the program named is not usable.
 */
#include "agent_settings/agent_settings.hpp"

#include "json_text.hpp"
#include "project/project.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zarv::agent_settings {

namespace fs = std::filesystem;

namespace {

using detail::ModelEffort;
using detail::Problems;
using detail::Programs;

// An absent value is stored as JSON null, never dropped, so every row always has all three keys.
Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> text_or_none(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// The member `key` of an object, or null when it is missing: the callers
// treat a missing key and a null alike there.
Json member_or_null(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The row shape shared by ZUZ, workers and the own rows. Resolving later reads all three keys with
// at().
Json row(const std::optional<std::string>& cli, const ModelEffort& model_effort) {
    Json out = Json::object();
    out["cli"] = opt_text(cli);
    out["model"] = opt_text(model_effort.first);
    out["effort"] = opt_text(model_effort.second);
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// This is false for any non-string, so a number or null is never taken as an allowed name.
template <std::size_t N>
bool one_of(const Json& value, const std::array<std::string_view, N>& allowed) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// Twenty-four characters hold any int64 with its sign, so to_chars cannot run out of room.
std::string number_text(std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// All the problems go into one message, separated by "; ".
std::string refusal(const Problems& problems) { return "Invalid agent settings: " + joined(problems, "; ") + "."; }

}  // namespace

// ---- the programs --------------------------------------------------------------------------

namespace detail {

// Matches exact names only, with no change of case or trimming.
const adapters::Adapter* Programs::find(std::string_view name) const {
    for (const adapters::Adapter* program : known)
        if (program->name() == name) return program;
    return nullptr;
}

Programs registry_programs() {
    Programs programs;
    programs.known = adapters::ADAPTERS.adapters();
    // The default pick is left open so that detail callers can supply their own.
    programs.pick_default = [](const Usable& candidates) { return adapters::default_adapter(candidates); };
    return programs;
}

}  // namespace detail

// ---- the file and its defaults --------------------------------------------------------------

fs::path path(const fs::path& project_root) { return db::db_path(project_root).parent_path() / FILENAME; }

namespace detail {

// The default program is used for every row. With no usable candidate, every cli, model and effort
// is null.
Json defaults(const Usable& usable, const Programs& programs) {
    const adapters::Adapter* program = programs.pick_default(usable);
    std::optional<std::string> name;
    if (program) name = std::string(program->name());

    Json zuz = Json::object();
    // A missing level asks the program for its ZUZ preset rather than a worker level's preset.
    ModelEffort zuz_preset = preset(name, std::nullopt, programs);
    zuz["cli"] = opt_text(name);
    zuz["model"] = opt_text(zuz_preset.first);
    zuz["effort"] = opt_text(zuz_preset.second);
    zuz["permission"] = std::string(DEFAULT_PERMISSION);

    Json rows = Json::object();
    // There is one row per complexity, in db::COMPLEXITIES order, so worker_row finds every level.
    for (std::string_view level : db::COMPLEXITIES)
        rows[std::string(level)] = row(name, preset(name, level, programs));

    Json settings = Json::object();
    settings["zuz"] = std::move(zuz);
    settings["workers"] = Json{{"rows", std::move(rows)}, {"cap", WORKER_CAP}};
    settings["qa"] = Json{{"threshold", std::string(DEFAULT_QA_THRESHOLD)}};
    settings["review"] = Json{{"on", true}};
    settings["notify_zuz"] = Json{{"on", true}};
    return settings;
}

}  // namespace detail

Json defaults(const Usable& usable) { return detail::defaults(usable, detail::registry_programs()); }

// ---- validation --------------------------------------------------------------------------------

namespace detail {

// Null means "no program" and is not a problem. Any other value must be exactly a registered name.
std::optional<std::string> cli(const Json& value, std::string_view where, Problems& problems,
                               const Programs& programs) {
    if (value.is_null()) return std::nullopt;
    // Only the registry's names, exactly: whether the program is usable is
    // a question for the start of a session, not for the file.
    if (value.is_string() && programs.find(value.get_ref<const std::string&>()))
        return value.get<std::string>();
    problems.push_back(std::string(where) + ".cli: unknown CLI " + json_text::show(value));
    return std::nullopt;
}

std::optional<std::string> model(const Json& value, std::string_view where, Problems& problems) {
    if (value.is_null()) return std::nullopt;
    // A blank string is rejected; a name with surrounding spaces is accepted and stored trimmed.
    if (value.is_string() && !text::is_blank(value.get_ref<const std::string&>()))
        return text::strip(value.get_ref<const std::string&>());
    problems.push_back(std::string(where) + ".model: not a model name");
    return std::nullopt;
}

std::optional<std::string> effort(const Json& value, const std::optional<std::string>& cli, std::string_view where,
                                  Problems& problems, const Programs& programs) {
    if (value.is_null()) return std::nullopt;
    std::vector<std::string> allowed;
    // The allowed efforts come from the row's program. Without a known program the list is empty,
    // so any non-null effort becomes a problem reported with "(none)".
    if (cli)
        if (const adapters::Adapter* program = programs.find(*cli)) allowed = program->efforts();
    if (value.is_string() &&
        std::find(allowed.begin(), allowed.end(), value.get_ref<const std::string&>()) != allowed.end())
        return value.get<std::string>();
    problems.push_back(std::string(where) + ".effort: " + json_text::show(value) + " is not one of " +
                       (allowed.empty() ? std::string("(none)") : joined(allowed, ", ")));
    return std::nullopt;
}

// With no program, or a program that is not known, there is no preset, and both values are null.
ModelEffort preset(const std::optional<std::string>& cli, std::optional<std::string_view> level,
                   const Programs& programs) {
    if (!cli) return {std::nullopt, std::nullopt};
    const adapters::Adapter* program = programs.find(*cli);
    if (!program) return {std::nullopt, std::nullopt};
    if (!level) {
        auto [model, effort] = program->zuz_preset();
        return {model, effort};
    }
    return program->preset(*level);
}

ModelEffort model_effort(const Json& given, const std::optional<std::string>& cli, const ModelEffort& preset,
                         std::string_view where, Problems& problems, const Programs& programs) {
    // The decision order: a valid model, or no program at all, keeps the given effort as checked;
    // a model key that is present but unusable takes the whole preset; an effort alone pairs the
    // preset's model with the checked effort; nothing given takes the preset.
    std::optional<std::string> chosen = model(member_or_null(given, "model"), where, problems);
    // A named model keeps exactly the effort given with it (none when none
    // is given); so does an agent without a program, which has no preset.
    if (chosen || !cli) return {chosen, effort(member_or_null(given, "effort"), cli, where, problems, programs)};
    // A blank or non-string model was already reported by model(). Only a null one needs its own
    // problem here.
    auto model_it = given.find("model");
    if (model_it != given.end()) {
        // A broken model takes the whole preset: an effort chosen for
        // another model is not carried over to the preset's.
        if (model_it->is_null())
            problems.push_back(std::string(where) + ".model: none set; every agent runs on a named model");
        return preset;
    }
    if (given.contains("effort"))
        return {preset.first, effort(member_or_null(given, "effort"), cli, where, problems, programs)};
    return preset;
}

// Only the optional own rows (apm, qa.row, review.row) use this. Returning nothing leaves the row
// out, so the role falls back to ZUZ's row when it is resolved.
std::optional<Json> own_row(const Json& row_in, std::string_view where, Problems& problems,
                            const Programs& programs) {
    if (!row_in.is_object()) {
        problems.push_back(std::string(where) + ": not an object");
        return std::nullopt;
    }
    // Unlike a ZUZ or worker row, an own row must name a program. Without one it is dropped
    // entirely.
    std::optional<std::string> program = cli(member_or_null(row_in, "cli"), where, problems, programs);
    if (!program) {
        // An unknown name was reported by the check itself.
        if (member_or_null(row_in, "cli").is_null()) problems.push_back(std::string(where) + ".cli: none set");
        return std::nullopt;
    }
    return row(program, model_effort(row_in, program, preset(program, std::nullopt, programs), where, problems,
                                     programs));
}

// Every path returns a threshold, the default when the given one is bad, so qa_required can always
// read it.
Json qa(const Json& qa_in, Problems& problems, const Programs& programs) {
    Json out = Json::object();
    out["threshold"] = std::string(DEFAULT_QA_THRESHOLD);
    if (!qa_in.is_object()) {
        problems.push_back("qa: not an object");
        return out;
    }
    auto it = qa_in.find("threshold");
    if (it != qa_in.end()) {
        if (one_of(*it, QA_THRESHOLDS)) {
            out["threshold"] = *it;
        } else {
            std::vector<std::string> names(QA_THRESHOLDS.begin(), QA_THRESHOLDS.end());
            problems.push_back("qa.threshold: " + json_text::show(*it) + " is not one of " + joined(names, ", "));
        }
    }
    // A bad row is reported and left out, and the threshold is still kept.
    if (qa_in.contains("row"))
        if (auto own = own_row(qa_in["row"], "qa.row", problems, programs)) out["row"] = std::move(*own);
    return out;
}

namespace {

// The `on` switch of `review` or `notify_zuz`: only a JSON boolean counts.
void take_switch(const Json& object, Json& out, std::string_view where, Problems& problems) {
    auto it = object.find("on");
    if (it == object.end()) return;
    if (it->is_boolean())
        out["on"] = *it;
    else
        problems.push_back(std::string(where) + ".on: " + json_text::show(*it) + " is not true or false");
}

}  // namespace

// Review is on unless a boolean says otherwise. A non-object is reported and the result stays on.
Json review(const Json& review_in, Problems& problems, const Programs& programs) {
    Json out = Json{{"on", true}};
    if (!review_in.is_object()) {
        problems.push_back("review: not an object");
        return out;
    }
    take_switch(review_in, out, "review", problems);
    if (review_in.contains("row"))
        if (auto own = own_row(review_in["row"], "review.row", problems, programs)) out["row"] = std::move(*own);
    return out;
}

Json notify_zuz(const Json& notify_in, Problems& problems) {
    Json out = Json{{"on", true}};
    if (!notify_in.is_object()) {
        problems.push_back("notify_zuz: not an object");
        return out;
    }
    take_switch(notify_in, out, "notify_zuz", problems);
    return out;
}

namespace {

// A JSON whole number (no fraction, no exponent, not a boolean) from 1 to
// the largest cap.
bool valid_cap(const Json& value) {
    // Two branches are needed because the library keeps non-negative and negative whole numbers as
    // separate types. Fractions and booleans fail both checks, so 2.0 and true are rejected.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        return n >= 1 && n <= static_cast<std::uint64_t>(WORKER_CAP_MAX);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        return n >= 1 && n <= WORKER_CAP_MAX;
    }
    return false;
}

// A missing section becomes an empty object, which gives the section's defaults without a problem.
// A section that is present but null still fails the object check and is reported.
Json object_member(const Json& data, std::string_view key) {
    auto it = data.find(key);
    return it == data.end() ? Json::object() : *it;
}

}  // namespace

// The result is always a complete settings object, even when problems were found; every bad part
// takes its default.
Cleaned clean(const Json& data, const Usable& usable, const Programs& programs) {
    Cleaned out;
    Json base = defaults(usable, programs);
    Problems& problems = out.problems;
    // For any input that is not an object, the whole result is the defaults and one problem is
    // recorded.
    if (!data.is_object()) {
        out.settings = std::move(base);
        problems.push_back("not a JSON object");
        return out;
    }

    // ZUZ: a missing, null or unknown program keeps the default program, so
    // that ZUZ can always start when any program can.
    Json zuz = base["zuz"];
    Json zuz_in = object_member(data, "zuz");
    if (!zuz_in.is_object()) {
        problems.push_back("zuz: not an object");
    } else {
        // The program starts as the default one, and only a valid given cli replaces it. An
        // unknown or null cli is reported by cli(), or skipped when null, and the default stays.
        std::optional<std::string> program = text_or_none(base["zuz"]["cli"]);
        if (zuz_in.contains("cli"))
            if (auto given = cli(zuz_in["cli"], "zuz", problems, programs)) program = given;
        // The preset follows the program actually chosen, so a default program brings its own
        // model and effort.
        ModelEffort chosen =
            model_effort(zuz_in, program, preset(program, std::nullopt, programs), "zuz", problems, programs);
        std::string permission(DEFAULT_PERMISSION);
        auto it = zuz_in.find("permission");
        if (it != zuz_in.end()) {
            if (one_of(*it, PERMISSIONS))
                permission = it->get<std::string>();
            else
                problems.push_back("zuz.permission: " + json_text::show(*it) + " is not one of ('sandbox', 'full')");
        }
        // Only a well-formed zuz object replaces the default row. Otherwise base's ZUZ row stays,
        // permission included.
        zuz = row(program, chosen);
        zuz["permission"] = permission;
    }

    // Workers: a row whose program is missing, null or unknown has no
    // program; the default program is not put in its place.
    Json rows = base["workers"]["rows"];
    // The cap defaults to WORKER_CAP and is replaced only by a value that passes valid_cap.
    Json cap = WORKER_CAP;
    Json workers_in = object_member(data, "workers");
    if (!workers_in.is_object()) {
        problems.push_back("workers: not an object");
    } else {
        Json rows_in = object_member(workers_in, "rows");
        if (!rows_in.is_object()) {
            problems.push_back("workers.rows: not an object");
            // Once reported, a bad rows value is treated as empty, so every level keeps its
            // default row.
            rows_in = Json::object();
        }
        for (std::string_view level_view : db::COMPLEXITIES) {
            std::string level(level_view);
            const Json given = member_or_null(rows_in, level);
            // A level that is missing or null keeps its default row without any problem.
            if (given.is_null()) continue;
            std::string where = "workers.rows." + level;
            if (!given.is_object()) {
                problems.push_back(where + ": not an object");
                continue;
            }
            std::optional<std::string> program = cli(member_or_null(given, "cli"), where, problems, programs);
            // The preset comes from the row's own program and level. When the program is null,
            // model_effort keeps the given model and checks the effort against an empty list.
            rows[level] = row(program, model_effort(given, program, preset(program, level_view, programs), where,
                                                    problems, programs));
        }
        auto it = workers_in.find("cap");
        if (it != workers_in.end()) {
            if (valid_cap(*it))
                cap = *it;
            else
                problems.push_back("workers.cap: " + json_text::show(*it) + " is not a whole number from 1 to " +
                                   number_text(WORKER_CAP_MAX));
        }
    }

    // Settings are rebuilt in a fixed key order (zuz, workers, apm, qa, review, notify_zuz),
    // whatever order the file used.
    Json& settings = out.settings;
    settings = Json::object();
    settings["zuz"] = std::move(zuz);
    settings["workers"] = Json::object();
    settings["workers"]["rows"] = std::move(rows);
    settings["workers"]["cap"] = std::move(cap);
    // apm appears only when it is given and valid; otherwise resolve_apm uses ZUZ's row.
    if (data.contains("apm"))
        if (auto apm = own_row(data["apm"], "apm", problems, programs)) settings["apm"] = std::move(*apm);
    settings["qa"] = qa(object_member(data, "qa"), problems, programs);
    settings["review"] = review(object_member(data, "review"), problems, programs);
    settings["notify_zuz"] = notify_zuz(object_member(data, "notify_zuz"), problems);
    return out;
}

}  // namespace detail

// ---- load and save ------------------------------------------------------------------------------

namespace {

// What reading the settings file gave: its bytes, or no file, or the
// operating system's error.
struct FileRead {
    // At most one of missing and error is set. bytes is meaningful only when neither is.
    bool missing = false;
    std::optional<std::string> error;
    std::string bytes;
};

FileRead read_file(const fs::path& file) {
    FileRead out;
    // Non-blocking, so that a pipe put in the file's place cannot hold the
    // reader up; for a regular file it changes nothing.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A missing file is told apart from every other open failure, because load treats "no file" as
    // silent defaults.
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT)
            out.missing = true;
        else
            out.error = std::system_category().message(error);
        return out;
    }
    struct stat info {};
    // A folder can be opened read-only, so it is rejected here as EISDIR before any read.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        out.error = std::system_category().message(error);
        return out;
    }
    // The file is read in 64 KiB chunks until end of file.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno == EAGAIN) {
            break;
        } else if (errno != EINTR) {
            int error = errno;
            ::close(fd);
            out.error = std::system_category().message(error);
            // After a failed read, any bytes already read are dropped so no partial text is
            // parsed.
            out.bytes.clear();
            return out;
        }
    }
    ::close(fd);
    return out;
}

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& file, int error) {
    throw std::system_error(error, std::system_category(), what + " " + file.string());
}

void write_all(int fd, std::string_view content, const fs::path& file) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("cannot write", file, errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

namespace detail {

// It never throws for file content: each failure gives the defaults plus a message saying why, and
// only a clean file gives no message.
Loaded load(const fs::path& project_root, const Usable& usable, const Programs& programs) {
    fs::path file = path(project_root);
    FileRead read = read_file(file);
    // A project without the file simply uses the defaults, with no warning.
    if (read.missing) return {defaults(usable, programs), std::nullopt};
    if (read.error) return {defaults(usable, programs), file.string() + ": " + *read.error + "; using the defaults"};
    // Bytes that are not UTF-8 make a broken file like any other, not text
    // read with replacement characters.
    if (!text::valid_utf8(read.bytes))
        return {defaults(usable, programs), file.string() + ": the file is not valid UTF-8; using the defaults"};
    // Bytes that are not valid JSON give the defaults and a message carrying the parser's text.
    Json data;
    try {
        data = json_text::parse(read.bytes);
    } catch (const json_text::ReadError& error) {
        return {defaults(usable, programs),
                file.string() + " is not valid JSON (" + error.what() + "); using the defaults"};
    }
    // A file that parses still passes through clean; the parts it had wrong take their defaults,
    // and the message lists them.
    Cleaned cleaned = clean(data, usable, programs);
    if (cleaned.problems.empty()) return {std::move(cleaned.settings), std::nullopt};
    return {std::move(cleaned.settings),
            file.string() + ": " + joined(cleaned.problems, "; ") + " \u2014 using the defaults there"};
}

// Any problem at all refuses the save, and nothing is written. The cleaned settings are what get
// stored and returned.
Json save(const fs::path& project_root, const Json& data, const Usable& usable, const Programs& programs) {
    Cleaned cleaned = clean(data, usable, programs);
    if (!cleaned.problems.empty()) throw SettingsError(refusal(cleaned.problems));
    fs::path target = path(project_root);
    // A linked `.zarv` or settings file would send the write outside the
    // project; refuse before anything is created.
    if (auto message = project::link_error(project_root, target)) throw SettingsError(*message);
    // The content is prepared before the temporary file exists, so a failure here leaves nothing
    // behind.
    std::string content = json_text::file_text(cleaned.settings);

    // The folder exists in every set-up project and is not made here.
    system::TempFile temp = system::mkstemp(target.parent_path(), ".agents-", ".tmp");
    // The data is synced before the close and the replace, so the file that takes the target's
    // place holds its full content.
    try {
        write_all(temp.fd, content, temp.path);
        if (::fsync(temp.fd) != 0) throw_os_error("cannot sync", temp.path, errno);
        // fd is set to -1 before close, so the catch never closes the same descriptor twice.
        int fd = temp.fd;
        temp.fd = -1;
        if (::close(fd) != 0) throw_os_error("cannot close", temp.path, errno);
        // Only after this step does the target change; every earlier failure leaves the old file
        // in place.
        system::replace(temp.path, target);
    } catch (...) {
        if (temp.fd >= 0) ::close(temp.fd);
        ::unlink(temp.path.c_str());  // already gone is no error
        throw;
    }
    return std::move(cleaned.settings);
}

// Turns a chooser's pick of one program, model and effort for ZUZ and one for workers into full
// settings. Every worker level gets the same worker row.
Json from_choice(const Json& choice, const Usable& usable, const Programs& programs) {
    if (!choice.is_object()) throw SettingsError("The chosen agents are not an object.");

    // Python-style emptiness: what a chooser may send for "no model".
    auto empty = [](const Json& value) {
        if (value.is_null()) return true;
        if (value.is_string()) return value.get_ref<const std::string&>().empty();
        if (value.is_boolean()) return !value.get<bool>();
        if (value.is_number()) return value.get<double>() == 0.0;
        return value.empty();  // list or object
    };
    // Only cli, model and effort are copied, so any other members of the choice are dropped.
    Json parts = Json::object();
    for (const char* member : {"zuz", "workers"}) {
        Json given = member_or_null(choice, member);
        if (!given.is_object())
            throw SettingsError(std::string("The chosen agents have no '") + member + "'.");
        Json copy = Json::object();
        copy["cli"] = member_or_null(given, "cli");
        copy["model"] = member_or_null(given, "model");
        copy["effort"] = member_or_null(given, "effort");
        // A chosen model must be present. For example, null, "", false, 0, [] or {} are all
        // refused here.
        if (empty(copy["model"]))
            throw SettingsError(std::string("The chosen agents' '") + member + "' has no model.");
        parts[member] = std::move(copy);
    }

    Json data = Json::object();
    data["zuz"] = parts["zuz"];
    data["zuz"]["permission"] = std::string(DEFAULT_PERMISSION);
    Json rows = Json::object();
    // Every complexity level is given the same worker choice.
    for (std::string_view level : db::COMPLEXITIES) rows[std::string(level)] = parts["workers"];
    data["workers"] = Json{{"rows", std::move(rows)}};

    // The pieces left out (cap, qa, review, notify_zuz and the ZUZ permission) take their defaults
    // during cleaning.
    Cleaned cleaned = clean(data, usable, programs);
    if (!cleaned.problems.empty()) throw SettingsError(refusal(cleaned.problems));
    // The programs as chosen, not as cleaned: a choice without a program
    // passes the cleaning (ZUZ takes the default one) but cannot stand.
    for (const char* member : {"zuz", "workers"})
        detail::usable(text_or_none(parts[member]["cli"]), usable, programs);
    // Reaching this point means both chosen programs are usable, because detail::usable throws
    // SettingsError when one is not.
    return std::move(cleaned.settings);
}

}  // namespace detail

Loaded load(const fs::path& project_root, const Usable& usable) {
    return detail::load(project_root, usable, detail::registry_programs());
}

Json save(const fs::path& project_root, const Json& data, const Usable& usable) {
    return detail::save(project_root, data, usable, detail::registry_programs());
}

Json from_choice(const Json& choice, const Usable& usable) {
    return detail::from_choice(choice, usable, detail::registry_programs());
}

// ---- a session's agent ----------------------------------------------------------------------------

namespace detail {

// It returns the error rather than throwing it, so callers decide when to throw. A null name means
// no program was chosen at all.
SettingsError not_usable(const std::optional<std::string>& name, const Programs& programs) {
    if (!name) return SettingsError("No agent CLI is connected \u2014 open SETTINGS \u203a CONNECTIONS.");
    const adapters::Adapter* program = programs.find(*name);
    // The program's label is used when the name is known; otherwise the raw name is shown.
    std::string label = program ? std::string(program->label()) : *name;
    return SettingsError(label + " is not connected or failed its self-test \u2014 open SETTINGS \u203a CONNECTIONS.");
}

// The name must be in the usable list, not just known to the registry. A null name always throws.
const adapters::Adapter& usable(const std::optional<std::string>& name, const Usable& usable,
                                const Programs& programs) {
    if (name)
        for (const adapters::Adapter* program : usable)
            if (program->name() == *name) return *program;
    throw not_usable(name, programs);
}

namespace {

// The usable adapter of a row, with its model and effort.
Resolved of_row(const Json& row_in, const Usable& usable, const Programs& programs) {
    Resolved out;
    // at() assumes settings already cleaned, where every row has cli, model and effort.
    out.adapter = &detail::usable(text_or_none(row_in.at("cli")), usable, programs);
    out.model = text_or_none(row_in.at("model"));
    out.effort = text_or_none(row_in.at("effort"));
    return out;
}

// The row of a role that may have its own: that row when present, else
// ZUZ's (never a worker row).
const Json& own_or_zuz(const Json* own, const Json& settings) {
    // The fallback is always ZUZ's row, not any worker row.
    return own ? *own : settings.at("zuz");
}

const Json* member_ptr(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

Resolved resolve_zuz(const Json& settings, const Usable& usable, const Programs& programs) {
    const Json& zuz = settings.at("zuz");
    Resolved out = of_row(zuz, usable, programs);
    // Only ZUZ takes its permission from the settings.
    out.permission = text_or_none(zuz.at("permission"));
    return out;
}

// APM uses its own row when present, else ZUZ's row, and always takes its program's own APM
// permission in place of ZUZ's.
Resolved resolve_apm(const Json& settings, const Usable& usable, const Programs& programs) {
    Resolved out = of_row(own_or_zuz(member_ptr(settings, "apm"), settings), usable, programs);
    // APM's level belongs to the program, whatever ZUZ's level is.
    out.permission = std::string(out.adapter->apm_permission());
    return out;
}

// qa.row, when present, is used; otherwise ZUZ's row. The same rule holds for review.
Resolved resolve_qa(const Json& settings, const Usable& usable, const Programs& programs) {
    return of_row(own_or_zuz(member_ptr(settings.at("qa"), "row"), settings), usable, programs);
}

Resolved resolve_review(const Json& settings, const Usable& usable, const Programs& programs) {
    return of_row(own_or_zuz(member_ptr(settings.at("review"), "row"), settings), usable, programs);
}

Resolved resolve_worker(const Json& settings, std::string_view complexity, const Usable& usable,
                        const Programs& programs) {
    // at() throws for a complexity that has no row.
    WorkerRow stored = agent_settings::worker_row(settings, complexity);
    Resolved out;
    out.adapter = &detail::usable(stored.cli, usable, programs);
    out.model = stored.model;
    out.effort = stored.effort;
    return out;
}

}  // namespace detail

Resolved resolve_zuz(const Json& settings, const Usable& usable) {
    return detail::resolve_zuz(settings, usable, detail::registry_programs());
}

Resolved resolve_apm(const Json& settings, const Usable& usable) {
    return detail::resolve_apm(settings, usable, detail::registry_programs());
}

Resolved resolve_qa(const Json& settings, const Usable& usable) {
    return detail::resolve_qa(settings, usable, detail::registry_programs());
}

Resolved resolve_review(const Json& settings, const Usable& usable) {
    return detail::resolve_review(settings, usable, detail::registry_programs());
}

Resolved resolve_worker(const Json& settings, std::string_view complexity, const Usable& usable) {
    return detail::resolve_worker(settings, complexity, usable, detail::registry_programs());
}

WorkerRow worker_row(const Json& settings, std::string_view complexity) {
    const Json& stored = settings.at("workers").at("rows").at(std::string(complexity));
    return {text_or_none(stored.at("cli")), text_or_none(stored.at("model")), text_or_none(stored.at("effort"))};
}

// The cap is read as a signed number, which holds any value that valid_cap accepts.
std::int64_t worker_cap(const Json& settings) { return settings.at("workers").at("cap").get<std::int64_t>(); }

bool qa_required(const Json& settings, const db::Task& task) {
    std::string threshold = settings.at("qa").at("threshold").get<std::string>();
    if (threshold == QA_NEVER) return false;
    // A task with no complexity, or an empty one, counts as the default complexity.
    std::string_view level = task.complexity && !task.complexity->empty() ? std::string_view(*task.complexity)
                                                                          : db::DEFAULT_COMPLEXITY;
    // A name not in db::COMPLEXITIES, whether the task's level or the threshold, throws
    // invalid_argument.
    auto position = [](std::string_view name) {
        auto it = std::find(db::COMPLEXITIES.begin(), db::COMPLEXITIES.end(), name);
        if (it == db::COMPLEXITIES.end())
            throw std::invalid_argument("Unknown complexity: " + text::quoted(name));
        return it - db::COMPLEXITIES.begin();
    };
    // QA runs for tasks at or above the threshold in COMPLEXITIES order. For example, with the
    // threshold at position 1, a task at position 2 needs QA (2 >= 1) and one at position 0 does
    // not.
    return position(level) >= position(threshold);
}

// This builds the error against the registry's programs, so known names show their label.
SettingsError not_usable(const std::optional<std::string>& name) {
    return detail::not_usable(name, detail::registry_programs());
}

}  // namespace zarv::agent_settings
