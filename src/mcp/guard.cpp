#include "mcp/guard.hpp"

#include "json_text.hpp"
#include "stdio.hpp"

#include <iostream>
#include <iterator>
#include <stdexcept>

namespace zarv::guard {

namespace {

using Json = json_text::Json;

// The payload as one JSON document; an empty object when the input is not
// JSON at all (empty input included).
Json read_payload(std::istream& in) {
    std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        return json_text::parse(input);
    } catch (const std::exception&) {
        return Json::object();
    }
}

// The member `key` of `object`: an empty object when absent.  A payload of
// an unexpected shape is an error.
const Json& member_object(const Json& object, const char* key) {
    static const Json empty = Json::object();
    auto it = object.find(key);
    if (it == object.end()) return empty;
    if (!it->is_object()) throw std::runtime_error(std::string("'") + key + "' is not a JSON object.");
    return *it;
}

// The command line at `key` of `object` as text: a string as it is, any other
// value in its printed form (the strings of a list keep their letters), and
// empty text when absent.
std::string command_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return json_text::show(*it);
}

std::string answer(const Json& object) { return json_text::dump(object, json_text::Style::Spaced, true) + "\n"; }

}  // namespace

bool blocked(std::string_view line) {
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(PROTECTED) != std::string::npos && lower.find(SQLITE) != std::string::npos;
}

int main(const std::vector<std::string>& argv, std::istream& in, std::ostream& out, std::ostream& err) {
    std::string word = argv.empty() ? "agy" : argv.front();
    try {
        Json payload = read_payload(in);
        if (!payload.is_object()) throw std::runtime_error("the hook payload is not a JSON object.");
        if (word == "claude" || word == "codex") {
            std::string line = command_text(member_object(payload, "tool_input"), "command");
            if (blocked(line)) {
                err << REASON << '\n';
                err.flush();
                return 2;
            }
            return 0;
        }
        const Json& args = member_object(member_object(payload, "toolCall"), "args");
        std::string line = command_text(args, "CommandLine");
        Json reply = blocked(line) ? Json{{"decision", "deny"}, {"reason", REASON}} : Json{{"decision", "ask"}};
        out << answer(reply);
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        err << "zarv guard: " << e.what() << '\n';
        err.flush();
        return 1;
    }
}

int main(const std::vector<std::string>& argv) {
    stdio::use_utf8();
    return main(argv, std::cin, std::cout, std::cerr);
}

}  // namespace zarv::guard
