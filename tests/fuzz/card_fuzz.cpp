// The task card's frontmatter reader on any text, and the round trip the
// card format promises: a name written in quoted form reads back exactly,
// and the body comes back as written, stripped, after one empty line.
#include "fuzz_support.hpp"

#include "project/task_card.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Any text: a frontmatter or a TaskCardError, nothing else.
    try {
        task_card::Frontmatter read = task_card::parse_frontmatter(input);
        for (const auto& [key, value] : read.fields) fuzz::require(!key.empty(), "a field without a name");
    } catch (const task_card::TaskCardError&) {
    }
    (void)task_card::detail::unquote(input);

    // The round trip: the input up to its first NUL is the name, the rest the
    // body.  Only a name of one line of UTF-8 text can be written.
    const std::size_t cut = input.find('\0');
    const std::string name(input.substr(0, cut));
    const std::string body(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
    if (!text::valid_utf8(name) || !text::valid_utf8(body)) return 0;
    const std::vector<std::string> lines = text::splitlines(name);
    if (!(name.empty() || (lines.size() == 1 && lines[0] == name))) return 0;
    const std::string card = task_card::render_card(name, "worker", body, task_card::StatusText("pending"),
                                                    std::string("medium"), {"auth", "auth/login-form"}, {3, 1234});
    task_card::Frontmatter back;
    try {
        back = task_card::parse_frontmatter(card);
    } catch (const task_card::TaskCardError& e) {
        fuzz::broken(std::string("a rendered card does not parse: ") + e.what());
    }
    fuzz::require(back.fields["name"] == name, "the name did not read back: " + back.fields["name"]);
    fuzz::require(back.fields["status"] == "pending" && back.fields["assigned_agent"] == "worker" &&
                      back.fields["complexity"] == "medium" && back.fields["plan_refs"] == "auth, auth/login-form" &&
                      back.fields["depends_on"] == "TASK-003, TASK-1234" && back.fields.size() == 6,
                  "the fixed fields did not read back");
    fuzz::require(back.body == "\n" + text::strip(body) + "\n", "the body did not read back");
    return 0;
}
