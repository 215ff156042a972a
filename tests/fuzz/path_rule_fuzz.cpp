// The project views' path rule and the two views that take a path from the
// app (folder listing, file text), on a small git checkout that holds links
// leading out of it.  An accepted path never leaves the root, and no reply
// ever shows the content of a file outside (a link's own text is the
// checkout's and may be shown).
#include "fuzz_support.hpp"

#include "json_text.hpp"
#include "review/review.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;

namespace {

constexpr std::string_view SECRET = "OUTSIDE-4f1c9e";

std::filesystem::path project() {
    const std::filesystem::path base = fuzz::scratch() / "views";
    const std::filesystem::path root = base / "project";
    fuzz::write_file(base / "secret.txt", std::string(SECRET) + "\n");
    fuzz::write_file(base / "outside-dir" / "inner.txt", std::string(SECRET) + "\n");
    fuzz::write_file(root / "inside.txt", "inside\n");
    fuzz::write_file(root / "sub" / "a.txt", "a\n");
    fuzz::write_file(root / "sub" / "deeper" / "b.md", "b\n");
    fuzz::write_file(root / "caf\xC3\xA9.txt", "nfc\n");
    std::filesystem::create_symlink("../secret.txt", root / "out");
    std::filesystem::create_symlink("..", root / "up");
    std::filesystem::create_symlink("../../outside-dir", root / "sub" / "far");
    std::filesystem::create_symlink("inside.txt", root / "near");
    fuzz::run("cd '" + root.string() + "' && git init -q && git add -A && git commit -q -m first");
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = project();
    const std::string_view path(reinterpret_cast<const char*>(data), size);

    std::string rel;
    try {
        rel = review::detail::checked(path, "refused");
    } catch (const review::ReviewError& e) {
        fuzz::require(std::string_view(e.what()) == "refused", "the path rule gave another refusal");
        return 0;
    }
    // What the rule accepts is relative, in git's form, and stays under the root.
    fuzz::require(rel.find('\0') == std::string::npos, "an accepted path holds a NUL");
    fuzz::require(rel.empty() || rel.front() != '/', "an accepted path is absolute");
    fuzz::require(rel == review::detail::nfc(rel), "an accepted path is not in NFC");
    if (!rel.empty()) {
        std::size_t start = 0;
        for (;;) {
            std::size_t slash = rel.find('/', start);
            std::string_view part = std::string_view(rel).substr(start, slash - start);
            fuzz::require(!part.empty() && part != "." && part != "..", "an accepted path has the part '" +
                                                                          std::string(part) + "'");
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    const std::filesystem::path joined = (root / rel).lexically_normal();
    const std::string under = joined.string();
    fuzz::require(under == root.string() || under == root.string() + "/" ||
                      under.rfind(root.string() + "/", 0) == 0,
                  "an accepted path leaves the root: " + under);

    // The views: a reply or a refusal, never anything from outside.  They ask
    // git each time, so they are asked only about paths whose first part
    // lies in the checkout (any other names nothing git lists).
    std::error_code ec;
    const std::string first = rel.substr(0, rel.find('/'));
    if (!first.empty() && !std::filesystem::exists(std::filesystem::symlink_status(root / first, ec))) return 0;
    for (int view = 0; view < 2; ++view) {
        try {
            json_text::Json reply = view == 0 ? review::list_folder(root, path) : review::file_text(root, path);
            std::string shown = json_text::dump(reply);
            fuzz::require(shown.find(SECRET) == std::string::npos, "a view showed something from outside: " + shown);
        } catch (const review::ReviewError&) {
        }
    }
    return 0;
}
