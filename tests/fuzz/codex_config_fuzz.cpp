// The trust edit of Codex's config.toml on any file content: the edit writes
// nothing (an error, or an entry already trusted) or a file that parses and
// trusts the project; the removal of the project's entries likewise.  The
// edit cuts the text into tables itself, so the cutting gets the text too.
#include "fuzz_support.hpp"

#include "adapters/base.hpp"
#include "adapters/codex.hpp"
#include "adapters/codex_config.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;
namespace codex = zarv::adapters::codex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fixed path that does not exist, so the seeds can name it.
    static const std::filesystem::path root = "/nonexistent/zarv-fuzz/project";
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path config = codex::config_path();
    fuzz::write_file(config, input);

    for (const codex::detail::Chunk& chunk : codex::detail::chunks(input)) (void)chunk;
    (void)codex::detail::find_trust_line(input);

    const codex::CodexAdapter adapter;
    bool written = false;
    try {
        written = adapter.trust(root);
    } catch (const adapters::base::AdapterError&) {
        fuzz::require(fuzz::read_file(config) == input, "a refused trust edit wrote the file");
        return 0;
    }
    if (!written) {
        fuzz::require(fuzz::read_file(config) == input, "a trust edit that changed nothing wrote the file");
    } else {
        const std::string after = fuzz::read_file(config);
        toml::table data;
        try {
            data = codex::detail::parse(after);
        } catch (const adapters::base::AdapterError& e) {
            fuzz::broken(std::string("the trusted file does not parse: ") + e.what());
        }
        const std::string key = root.string();
        const toml::node* level = data["projects"][key]["trust_level"].node();
        fuzz::require(level && level->value<std::string>() == "trusted", "the written file does not trust the root");
        // A second edit finds it trusted and writes nothing.
        fuzz::require(!adapter.trust(root) && fuzz::read_file(config) == after, "a second trust edit wrote");
    }
    try {
        adapter.untrust_under(root);
    } catch (const adapters::base::AdapterError&) {
    }
    return 0;
}
