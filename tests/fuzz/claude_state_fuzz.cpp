// The trust edit of Claude Code's state file on any file content: the edit
// writes nothing (an error, or a project already trusted) or the same object
// with only the project's trust flag set; the removal of entries under the
// project then leaves none of them.
#include "fuzz_support.hpp"

#include "adapters/base.hpp"
#include "adapters/claude.hpp"
#include "json_text.hpp"
#include "system/system.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;
namespace claude = zarv::adapters::claude;
using Json = json_text::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fixed path that does not exist, so the seeds can name it.
    static const std::filesystem::path root = "/nonexistent/zarv-fuzz/project";
    static const std::string key = system::claude_project_key(root.string());
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path state = claude::state_path();
    fuzz::write_file(state, input);

    const claude::ClaudeAdapter adapter;
    bool written = false;
    try {
        written = adapter.trust(root);
    } catch (const adapters::base::AdapterError&) {
        fuzz::require(fuzz::read_file(state) == input, "a refused trust edit wrote the file");
        return 0;
    }
    if (!written) {
        fuzz::require(fuzz::read_file(state) == input, "a trust edit that changed nothing wrote the file");
    } else {
        // The file as it was, with the flag set by hand, is what was written.
        Json expected = text::is_blank(input) ? Json::object() : json_text::read(input);
        Json& entry = expected["projects"][key];
        if (entry.is_null()) entry = Json::object();
        entry["hasTrustDialogAccepted"] = true;
        const Json after = json_text::read(fuzz::read_file(state));
        fuzz::require(nlohmann::json(after) == nlohmann::json(expected), "the edit changed more than the flag");
    }
    try {
        adapter.untrust_under(root);
    } catch (const adapters::base::AdapterError&) {
        return 0;
    }
    const Json left = json_text::read(fuzz::read_file(state));
    if (left.is_object() && left.contains("projects") && left["projects"].is_object())
        fuzz::require(!left["projects"].contains(key), "the removal left the project's entry");
    return 0;
}
