// The parts of the operating-system interface that are the same on every
// system: its errors and the recognition of agy's tool-server entry.
#include "system/system.hpp"

#include "text.hpp"

#include <csignal>

namespace zarv::system {

namespace {

// Renders args as a bracketed, comma-separated list of text::quoted items for error messages;
// empty args give "[]".
std::string command_text(const std::vector<std::string>& args) {
    std::string s = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += text::quoted(args[i]);
    }
    return s + "]";
}

// Names the two stop signals this layer reacts to; any other number reads as "signal N", so 9
// gives "signal 9".
std::string signal_name(int signo) {
    switch (signo) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(signo);
    }
}

}  // namespace

// The base message reads args before args_ takes it by move; the base is built first, so the
// message still sees the whole list.
TimeoutExpired::TimeoutExpired(std::vector<std::string> args, double timeout)
    : std::runtime_error("Command " + command_text(args) + " timed out after " + text::seconds_text(timeout) +
                         " seconds"),
      args_(std::move(args)),
      timeout_(timeout) {}

// Asks both systems' hook tables, so an entry written under the other operating system still
// counts.
bool is_agy_mcp_entry(std::string_view command, const nlohmann::json& args) {
    return posix_hooks::is_agy_mcp_entry(command, args) || windows_hooks::is_agy_mcp_entry(command, args);
}

bool is_agy_mcp_entry(std::string_view command, const nlohmann::ordered_json& args) {
    return posix_hooks::is_agy_mcp_entry(command, args) || windows_hooks::is_agy_mcp_entry(command, args);
}

// The message names the signal, so SIGINT gives "Interrupted by SIGINT".
Interrupted::Interrupted(int signal_number)
    : std::runtime_error("Interrupted by " + signal_name(signal_number)), signal_(signal_number) {}

}  // namespace zarv::system
