// Task diffs: where a task's diff comes from, its changed files and one
// file's diff.
//
// Commit texts come from database rows.  Every git command that takes one
// puts "--end-of-options" before it, so a stored text can never turn into a
// git option.
#include "review/review.hpp"

#include "text.hpp"

#include <algorithm>
#include <exception>

namespace zarv::review {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_A_CHANGED_FILE = "Not a changed file of this task.";

// Bytes outside ASCII become U+FFFD.
std::string ascii_text(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
        else out += "\xef\xbf\xbd";
    }
    return out;
}

// The first `n` characters of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
    // Counted in code points, not bytes: a 40-digit commit name gives its first 8, and a shorter
    // text comes back whole.
    std::u32string cps = text::decode(s);
    if (cps.size() > n) cps.resize(n);
    return text::encode(cps);
}

// An absent value and an empty string both count as not recorded.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// Builds the arguments as head, then DIFF_FLAGS, then tail, so the shared diff flags sit after the
// subcommand and before "--end-of-options" and the commits.
std::vector<std::string> diff_args(std::initializer_list<std::string> head, std::initializer_list<std::string> tail) {
    std::vector<std::string> args(head);
    args.insert(args.end(), DIFF_FLAGS.begin(), DIFF_FLAGS.end());
    args.insert(args.end(), tail);
    return args;
}

// The reply when the source moved under a request: source_changed set to true, plus current(now)'s
// one key, either "source" or "unavailable".
Json source_changed(const DiffSource& now) {
    Json reply = Json::object();
    reply["source_changed"] = true;
    Json current = detail::current(now);
    for (const auto& [key, value] : current.items()) reply[key] = value;
    return reply;
}

}  // namespace

namespace detail {

// Any read failure, a timeout included, becomes a ReviewError with the read error nested.
git_read::Output git(const fs::path& root, const std::vector<std::string>& args, std::size_t limit) {
    try {
        return read_git(args, root, limit);
    } catch (const git_read::ReadError& e) {
        std::throw_with_nested(ReviewError(e.what()));
    }
}

bool commit_exists(const fs::path& root, const std::string& commit) {
    try {
        // The ^{commit} suffix makes a name of a tree or blob fail as well, so only a real commit
        // counts as present.
        read_git({"cat-file", "-e", "--end-of-options", commit + "^{commit}"}, root, 1024);
        return true;
    } catch (const git_read::ReadTimeout& e) {
        std::throw_with_nested(ReviewError(e.what()));
    } catch (const git_read::ReadError&) {
        return false;  // no such object, or not a commit
    }
}

// With live set, MERGE_HEAD is tried first, and a failed read falls through to the merge base of
// main and head. The first read that succeeds decides; its empty output gives nothing without
// trying the next read.
std::optional<std::string> fork_point(const fs::path& cwd, const std::string& head, bool live) {
    std::vector<std::vector<std::string>> reads;
    if (live) reads.push_back({"rev-parse", "-q", "--verify", "MERGE_HEAD^{commit}"});
    reads.push_back({"merge-base", "--end-of-options", "main", head});
    for (const auto& args : reads) {
        git_read::Output out;
        try {
            out = read_git(args, cwd, 1024);
        } catch (const git_read::ReadTimeout& e) {
            std::throw_with_nested(ReviewError(e.what()));
        } catch (const git_read::ReadError&) {
            continue;
        }
        std::string commit = text::strip(ascii_text(out.data));
        if (commit.empty()) return std::nullopt;
        return commit;
    }
    return std::nullopt;
}

std::int64_t size(const fs::path& root, const std::string& commit, const std::string& path) {
    // Reads the blob size of `path` at `commit`; output that is not an integer raises a plain
    // runtime_error, not a ReviewError.
    git_read::Output out = git(root, {"cat-file", "-s", "--end-of-options", commit + ":" + path});
    std::optional<std::int64_t> value = text::parse_int(ascii_text(out.data));
    if (!value) throw std::runtime_error("git cat-file printed no size for " + path);
    return *value;
}

Json current(const DiffSource& source) {
    Json reply = Json::object();
    if (const Source* s = std::get_if<Source>(&source)) reply["source"] = s->key;
    else reply["unavailable"] = std::get<std::string>(source);
    return reply;
}

std::optional<Json> changed(const fs::path& root, const Source& source) {
    git_read::Output out =
        git(root, diff_args({"diff", "-z", "--name-status"}, {"--end-of-options", source.base, source.tip}),
            CHANGED_CAP);
    // A list cut off at CHANGED_CAP would mislead, so none is given, and callers treat the absence
    // as too many files.
    if (out.truncated) return std::nullopt;
    std::vector<std::string> fields = detail::nul_fields(out.data);
    std::vector<std::pair<std::string, std::string>> entries;
    // With -z the fields come NUL-separated, read in pairs of status then path, so a path with
    // spaces or newlines stays whole; a final unpaired field is dropped.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string& status = fields[i];
        const std::string& path = fields[i + 1];
        if (path.empty()) continue;
        // A type change "T" is reported as a modification "M".
        entries.emplace_back(path, status == "T" ? std::string("M") : status);
    }
    // Sorted by path bytes; the sort is stable, so equal paths keep git's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json files = Json::array();
    for (auto& [path, change] : entries) {
        Json item = Json::object();
        item["path"] = std::move(path);
        item["change"] = std::move(change);
        files.push_back(std::move(item));
    }
    return files;
}

}  // namespace detail

DiffSource diff_source(const fs::path& root, std::int64_t task_id) {
    db::Task task;
    try {
        task = db::get_task(root, task_id);
    } catch (const db::TaskNotFoundError& e) {
        std::throw_with_nested(ReviewError(e.what()));
    }
    const std::string name = task.task_id();

    std::string key;
    std::vector<std::string> commits;
    switch (task.status) {
        case db::TaskStatus::AWAITING_PUBLICATION:
        case db::TaskStatus::CHECKING: {
            std::optional<db::Session> session = db::latest_session_for_task(root, task_id);
            // Only a completed or closed session that holds both a submission hash and a start
            // commit yields a diff; anything else gets the explanatory text.
            if (!session ||
                (session->status != db::SessionStatus::COMPLETED && session->status != db::SessionStatus::CLOSED) ||
                !present(session->submission_hash) || !present(session->start_commit)) {
                return name + " has no recorded submission (finished before v0.3.2).";
            }
            const std::string& submission = *session->submission_hash;
            // When git finds no fork point, the session's recorded start commit is used as the
            // base.
            std::string fork = detail::fork_point(root, submission).value_or(*session->start_commit);
            // With session 7, fork "abc" and submission "def", the key is "submission:7:abc:def";
            // a change in any part gives a different key, which is how the callers notice a moved
            // source.
            key = "submission:" + std::to_string(session->id) + ":" + fork + ":" + submission;
            commits = {fork, submission};
            break;
        }
        case db::TaskStatus::DONE:
            if (!present(task.merge_commit_hash)) return name + " has no recorded merge commit.";
            key = "merge:" + *task.merge_commit_hash;
            commits = {*task.merge_commit_hash};
            break;
        default:
            for (const auto& [status, reason] : detail::NO_DIFF) {
                if (status != task.status) continue;
                std::string text(reason);
                // The reason text's "{}" is replaced by the task's name.
                text.replace(text.find("{}"), 2, name);
                return text;
            }
            throw std::logic_error("no diff reason for a task state");
    }

    for (const auto& commit : commits) {
        if (!detail::commit_exists(root, commit))
            return name + "'s recorded commit " + first_chars(commit, 8) + " is not in this repository.";
    }
    // A merge commit is diffed against its first parent, so the range is commit^1..commit.
    if (commits.size() == 1) return Source{key, commits[0] + "^1", commits[0]};
    return Source{key, commits[0], commits[1]};
}

Json diff_list(const fs::path& root, std::int64_t task_id) {
    DiffSource source = diff_source(root, task_id);
    if (std::holds_alternative<std::string>(source)) return detail::current(source);
    const Source& from = std::get<Source>(source);
    std::optional<Json> files = detail::changed(root, from);
    // The source is read again after the git read; if it moved in the meantime, the list may
    // belong to the old source and is not returned.
    DiffSource now = diff_source(root, task_id);
    if (now != source) return source_changed(now);

    Json reply = Json::object();
    reply["source"] = from.key;
    // A list cut off at CHANGED_CAP and a list whose JSON exceeds REPLY_CAP both give too_many
    // with no files.
    if (!files || detail::json_size(*files) > REPLY_CAP) {
        reply["too_many"] = true;
        return reply;
    }
    reply["files"] = std::move(*files);
    return reply;
}

Json diff_file(const fs::path& root, std::int64_t task_id, std::string_view source_key, std::string_view path) {
    DiffSource source = diff_source(root, task_id);
    const Source* from = std::get_if<Source>(&source);
    // A request carrying an outdated source key gets the current source instead of a diff.
    if (!from || from->key != source_key) return source_changed(source);

    std::optional<Json> files = detail::changed(root, *from);
    std::optional<std::string> change;
    // When changed gave no list, no path is found, so every request is refused.
    if (files) {
        for (const auto& item : *files) {
            if (item["path"].get_ref<const std::string&>() == path) {
                change = item["change"].get<std::string>();
                break;
            }
        }
    }
    if (!change) throw ReviewError(NOT_A_CHANGED_FILE);

    // The path is taken literally: it names that one file.
    git_read::Output out;
    git_read::ReadOptions options;
    options.limit_lines = DIFF_LINES;
    try {
        // The read is bounded by DIFF_BYTES and by DIFF_LINES through the read options, and the
        // path follows "--" so git reads it as a path only.
        out = detail::read_git(
            diff_args({"diff"}, {"-U3", "--end-of-options", from->base, from->tip, "--", std::string(path)}), root,
            DIFF_BYTES, options);
    } catch (const git_read::ReadError& e) {
        std::throw_with_nested(ReviewError(e.what()));
    }

    DiffSource now = diff_source(root, task_id);
    if (now != source) return source_changed(now);

    Json reply = Json::object();
    reply["source"] = from->key;
    reply["path"] = std::string(path);
    reply["change"] = *change;
    // A cut-off diff is never shown in part; the size given is the number of bytes read, not the
    // file's real size.
    if (out.truncated) {
        reply["kind"] = "too_large";
        reply["size"] = out.data.size();
        return reply;
    }
    std::string text = text::to_valid_utf8(out.data);
    bool binary = false;
    for (const auto& line : text::splitlines(text)) {
        // In place of hunks, git prints a "Binary files ... differ" line for a binary file.
        if (text::starts_with(line, "Binary files ")) {
            binary = true;
            break;
        }
    }
    if (binary) {
        Json sizes = Json::object();
        std::string file(path);
        // An added file has no old side and a deleted one has no new side, so those sizes are null
        // and git is not asked for a blob that does not exist.
        sizes["old"] = *change == "A" ? Json(nullptr) : Json(detail::size(root, from->base, file));
        sizes["new"] = *change == "D" ? Json(nullptr) : Json(detail::size(root, from->tip, file));
        reply["kind"] = "binary";
        reply["sizes"] = std::move(sizes);
        return reply;
    }
    // The cap is checked against the text as JSON will encode it, because escaping can push it
    // past its byte count.
    if (detail::json_text_size(text) > REPLY_CAP) {
        reply["kind"] = "too_large";
        reply["size"] = out.data.size();
        return reply;
    }
    reply["kind"] = "text";
    reply["diff"] = std::move(text);
    return reply;
}

}  // namespace zarv::review
