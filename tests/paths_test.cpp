// Following the links of a path: links on the way and at the end, parts that
// do not exist, "." and "..", relative paths, loops, and chains within and
// beyond the limit on links read.
#include "paths.hpp"

#include "support/project_fixtures.hpp"
#include "support/testenv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarv::paths {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedTest;

class RealPathTest : public IsolatedTest {};

TEST_F(RealPathTest, FollowsEveryLinkAndKeepsMissingParts) {
    fs::create_directories(root() / "a" / "b");
    fs::create_symlink("a/b", root() / "ab");
    fs::create_symlink(root() / "nowhere" / "deep", root() / "dangling");
    fs::create_symlink("loop", root() / "loop");
    const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases = {
        {root() / "a" / "b", root() / "a" / "b"},
        {root() / "ab" / "c" / "d", root() / "a" / "b" / "c" / "d"},
        {root() / "ab" / ".." / "x", root() / "a" / "x"},
        {root() / "missing" / ".." / "a", root() / "a"},
        {root() / "dangling", root() / "nowhere" / "deep"},
        {root() / "dangling" / "more", root() / "nowhere" / "deep" / "more"},
        {root() / "loop", std::nullopt},
        {root() / "." / "a" / "", root() / "a"},
        {"/", "/"},
    };
    for (const auto& [path, real] : cases) EXPECT_EQ(real_path(path), real) << path;
    testing::InFolder here(root() / "a");
    EXPECT_EQ(real_path("b/x"), root() / "a" / "b" / "x");
}

TEST_F(RealPathTest, ALoopStopsTheResolutionWhereItStarts) {
    fs::create_directories(root() / "a" / "b");
    fs::create_symlink("a/b", root() / "ab");
    fs::create_symlink("loop-b", root() / "a" / "b" / "loop-a");
    fs::create_symlink("loop-a", root() / "a" / "b" / "loop-b");
    fs::create_symlink("ab/loop-a/x", root() / "into-loop");
    const fs::path loop = root() / "a" / "b" / "loop-a";
    const std::vector<std::pair<fs::path, Resolution>> cases = {
        {root() / "ab" / "loop-a", {loop, true}},
        {root() / "ab" / "loop-a" / "x" / ".." / "y", {loop / "y", true}},
        {root() / "ab" / "loop-a" / "x/", {loop / "x", true}},
        // The rest after a link whose target loops stays as written too.
        {root() / "into-loop" / "z", {loop / "x" / "z", true}},
        {root() / "ab" / "c", {root() / "a" / "b" / "c", false}},
    };
    for (const auto& [path, expected] : cases) {
        Resolution got = resolve(path);
        EXPECT_EQ(got.path, expected.path) << path;
        EXPECT_EQ(got.looped, expected.looped) << path;
        EXPECT_EQ(real_path(path), expected.looped ? std::nullopt : std::optional<fs::path>(expected.path)) << path;
    }
}

// `count` links in `folder`, each to the next, the last to the folder "end"
// beside them.
void make_chain(const fs::path& folder, int count) {
    fs::create_directories(folder / "end");
    for (int i = 0; i < count; ++i) {
        fs::path target = i == count - 1 ? fs::path("end") : fs::path("chain-" + std::to_string(i + 1));
        fs::create_symlink(target, folder / ("chain-" + std::to_string(i)));
    }
}

TEST_F(RealPathTest, AChainOfMoreLinksThanTheSystemFollowsIsALoop) {
    // A chain within the limit resolves; one link more stops where the limit
    // is passed, as a loop does.  A long chain an agent could make stops
    // there too, and never runs the resolver out of stack.
    const int limit = static_cast<int>(MAX_LINKS);
    struct Case {
        int links;
        bool looped;
    };
    for (const Case& c : std::vector<Case>{{limit, false}, {limit + 1, true}, {3000, true}}) {
        const fs::path folder = root() / ("chain" + std::to_string(c.links));
        make_chain(folder, c.links);
        const fs::path stop = c.looped ? folder / ("chain-" + std::to_string(limit)) : folder / "end";
        Resolution got = resolve(folder / "chain-0" / "f");
        EXPECT_EQ(got.path, stop / "f") << c.links;
        EXPECT_EQ(got.looped, c.looped) << c.links;
        EXPECT_EQ(real_path(folder / "chain-0"), c.looped ? std::nullopt : std::optional<fs::path>(folder / "end"))
            << c.links;
    }
}

TEST_F(RealPathTest, RepeatedLinksAreReadOnceAndAreNoLoop) {
    // A link to its own folder used fifty times over: more uses than the
    // limit on links read, but one link.
    fs::create_directories(root() / "end");
    fs::create_symlink(".", root() / "end" / "here");
    fs::path repeated = root() / "end";
    for (int i = 0; i < 50; ++i) repeated /= "here";
    EXPECT_EQ(real_path(repeated / "f"), root() / "end" / "f");
}

}  // namespace
}  // namespace zarv::paths
