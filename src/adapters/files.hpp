// The small file steps every adapter takes on the agent programs' own
// settings and state files: finding the home folder, reading a file whole,
// reading its JSON object, and writing a synced temporary file that the
// caller moves into place once the file it replaces is known unchanged.
#pragma once

#include "json_text.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::adapters::files {

// The user's home folder: HOME when set and not empty, else the account's
// entry, else "/".
std::filesystem::path home_dir();

// The file's bytes, or nothing when it does not exist.  Every other failure
// throws std::system_error carrying the errno.  With `regular_only` the file
// is opened without blocking (a FIFO in its place cannot stall the caller)
// and anything but a regular file fails with EISDIR (a folder) or EINVAL.
std::optional<std::string> read_bytes(const std::filesystem::path& path, bool regular_only = false);

// The bytes of a regular file; nothing when it is missing, not a regular
// file or cannot be read.  Never throws.
std::optional<std::string> read_if_regular(const std::filesystem::path& path);

// Writes all of `data` to `fd`; std::system_error "cannot write <path>".
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Writes `content` to a new synced temporary file named `prefix`…".tmp" in
// `folder` (created when missing) and returns its path; the caller moves it
// into place or removes it.  With `mode_of`, the file takes the permission
// bits of that file when it exists.  On failure nothing is left behind and
// std::system_error is thrown.
std::filesystem::path write_temporary(const std::filesystem::path& folder, const std::string& prefix,
                                      std::string_view content,
                                      const std::optional<std::filesystem::path>& mode_of = std::nullopt);

// The folder a file lies in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& file);

// The JSON object of a settings file's text: an empty object for no file or
// blank text.  Text that is not UTF-8, not JSON or not an object throws
// `Error` naming `shown` (a JSON syntax error carries the parser's as its
// cause).  The text is read by the shared reader of outside JSON.
template <class Error>
nlohmann::ordered_json parse_object(const std::optional<std::string>& raw, const std::filesystem::path& shown);

// ---- template definitions ----------------------------------------------------------------

namespace detail {
bool blank_or_missing(const std::optional<std::string>& raw);
bool valid_utf8(const std::string& raw);
}  // namespace detail

template <class Error>
nlohmann::ordered_json parse_object(const std::optional<std::string>& raw, const std::filesystem::path& shown) {
    if (detail::blank_or_missing(raw)) return nlohmann::ordered_json::object();
    if (!detail::valid_utf8(*raw))
        throw Error("Could not read " + shown.string() + ": the file is not valid UTF-8 text.");
    nlohmann::ordered_json data;
    try {
        data = json_text::read(*raw);
    } catch (const json_text::ReadError& e) {
        std::throw_with_nested(Error(shown.string() + " is not valid JSON: " + e.what()));
    }
    if (!data.is_object()) throw Error(shown.string() + " does not contain a JSON object.");
    return data;
}

}  // namespace zarv::adapters::files
