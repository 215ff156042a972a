// agent_assets::own_command for the Windows cross build, which does not
// build agent_assets yet (it needs the database and the link-following path
// resolution, neither built here).  The same words as the real one: this
// program's file, the entry's first word, then the arguments unchanged.
// Removed once agent_assets builds for Windows.
#include "adapters/agent_assets.hpp"

#include "system/system.hpp"
#include "text.hpp"

namespace zarv::agent_assets {

std::vector<std::string> own_command(std::string_view module, const std::vector<std::string>& args) {
    for (const EntryWords& entry : WORDS) {
        if (entry.module != module) continue;
        const std::u8string program = system::executable_path().u8string();
        std::vector<std::string> argv{std::string(program.begin(), program.end())};
        if (entry.word) argv.emplace_back(*entry.word);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    throw std::out_of_range("No entry of this program is named " + text::quoted(module) + ".");
}

}  // namespace zarv::agent_assets
