/*
 * Tests ModeTracker and OutputBuffer. ModeTracker is fed a terminal byte stream in chunks, and
 * prefix() rebuilds three kinds of state from it: the private DEC modes that were set or reset,
 * the CSI > 4 ; n m setting, and a stack of CSI > flags u pushes trimmed by CSI < n u pops. A
 * sequence split across feeds is carried while its unfinished part stays under 16 bytes.
 * OutputBuffer keeps the latest output up to a cap, cutting at line ends. It records size events
 * by offset and feeds the bytes it drops to a tracker, so a snapshot's modes describe the state at
 * the start of the retained data. The checks cover fixed cases, random chunkings compared with a
 * one-piece feed, very large inputs, and a writer thread racing snapshots.
 */
#include "terminal/output_buffer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zarv::output_buffer {
namespace {

using Sizes = std::vector<SizeEvent>;

// Puts an ESC before its argument, so each case can be written as the rest of its sequence.
std::string E(std::string_view rest) { return "\x1b" + std::string(rest); }

// --- ModeTracker -----------------------------------------------------------

std::string prefix_after(const std::vector<std::string>& chunks) {
    // Feeds the chunks in order to a fresh tracker, so every case starts from an empty state.
    ModeTracker t;
    for (const auto& c : chunks) t.feed(c);
    return t.prefix();
}

TEST(ModeTracker, PrefixesFromTheFedStream) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string prefix;
    };
    // The table shows the rules. A DEC mode keeps the place of its first appearance but takes its
    // latest h or l. Mode numbers are compared by value and written without leading zeros, with
    // zero kept as "0". The CSI > 4 form is stored byte for byte, and its short form clears it.
    // Pops drop that many pushes, emptying the stack when they exceed its depth, and a pop of zero
    // does nothing. The output order is always DEC modes, then the CSI > 4 setting, then pushes,
    // whatever order they arrived in.
    const Case cases[] = {
        {"new tracker", {}, ""},
        {"plain text", {"hello\r\nworld", E("[0m") + "x" + E("[2J")}, ""},
        {"combined DEC modes are split", {E("[?1049;2004h")}, E("[?1049h") + E("[?2004h")}, 
        {"a mode keeps its first place",
         {E("[?2004h"), E("[?1h"), E("[?2004l")},
         E("[?2004l") + E("[?1h")},
        {"numbers compare by value", {E("[?01h") + E("[?1l")}, E("[?1l")},
        {"zero stays one digit", {E("[?000h")}, E("[?0h")},
        {"empty pieces are skipped", {E("[?;7;h")}, E("[?7h")},
        {"huge mode numbers keep their digits", {E("[?0099999999999999999999999h")}, E("[?99999999999999999999999h")},
        {"modifyOtherKeys kept as received", {E("[>4;2m")}, E("[>4;2m")},
        {"modifyOtherKeys short form clears", {E("[>4;2m") + E("[>4m")}, ""},
        {"modifyOtherKeys level zero", {E("[>4;0m")}, E("[>4;0m")},
        {"modifyOtherKeys leading zero", {E("[>4;02m")}, E("[>4;02m")},
        {"kitty pushes", {E("[>1u") + E("[>u") + E("[>3u")}, E("[>1u") + E("[>u") + E("[>3u")},
        {"kitty pop of one", {E("[>1u") + E("[>u") + E("[>3u") + E("[<u")}, E("[>1u") + E("[>u")},
        {"kitty pop past depth empties", {E("[>1u") + E("[>3u") + E("[<5u")}, ""},
        {"kitty pop of zero", {E("[>1u") + E("[<0u")}, E("[>1u")},
        {"kitty huge pop", {E("[>1u") + E("[<99999999999999999999999999u")}, ""},
        {"kitty pop on empty stack", {E("[<u") + E("[>7u")}, E("[>7u")},
        {"kitty flags kept byte for byte", {E("[>007u")}, E("[>007u")},
        {"push of >4 u", {E("[>4u")}, E("[>4u")},
        {"all kinds, in their order",
         {E("[>1u") + E("[>4;1m") + E("[?2004h")},
         E("[?2004h") + E("[>4;1m") + E("[>1u")},
        {"near forms are ignored",
         {E("[>4;1;2m") + E("[>41m") + E("[?25$p") + E("[=1u") + E("[?u") + E("[?h") + E("[>4;u")},
         ""},
        {"sequence split after its ESC", {"abc\x1b", "[?1h"}, E("[?1h")},
        {"sequence split in its number", {E("[?20"), "04h"}, E("[?2004h")},
        {"15 unfinished bytes are carried", {E("[?1000;1002;10"), "06h"}, E("[?1000h") + E("[?1002h") + E("[?1006h")},
        {"16 unfinished bytes are forgotten", {E("[?1000;1002;100"), "6h"}, ""},
        {"a tail survives empty feeds", {E("[?20"), "", "", "04h"}, E("[?2004h")},
        {"a complete push at the end is not carried", {E("[>1u"), ""}, E("[>1u")},
        {"a complete CSI at the end is not carried", {E("[0m"), "[?1h"}, ""},
        {"an OSC tail matches nothing", {E("]0;ti"), "tle\x07"}, ""},
    };
    for (const auto& c : cases) {
        // Each case is named, so a failure identifies the rule that broke.
        EXPECT_EQ(prefix_after(c.chunks), c.prefix) << c.name;
    }
}

TEST(ModeTracker, ATrailingCompleteSequenceIsNeverCountedTwice) {
    // A push at the very end would push twice if its bytes were carried.
    ModeTracker t;
    // The push ends exactly at the end of the first feed. It must be counted then and not carried,
    // or the feed of "y" would parse it again.
    t.feed("x" + E("[>1u"));
    t.feed("y");
    t.feed(E("[>2u"));
    t.feed("");
    EXPECT_EQ(t.prefix(), E("[>1u") + E("[>2u"));
}

// A realistic agent stream: text, colours, cursor moves, titles, and the
// tracked modes (all shorter than 16 bytes, so any chunking is carried).
std::string agent_stream(std::mt19937& rng, std::size_t approx) {
    // Every piece is shorter than 16 bytes, so no chunking can push a tracked sequence past the
    // carry limit. The pieces include combined DEC modes and leading-zero numbers, so
    // normalisation is also exercised.
    static const char* const pieces[] = {
        "Reading the repository layout...\r\n", "  src/main.cpp  | 12 ++++----\r\n", "\x1b[1;32m", "\x1b[0m",
        "\x1b[38;2;255;128;0m", "\x1b[2K\x1b[1G", "\x1b[3A", "\x1b[?25l", "\x1b[?25h", "\x1b[?2004h",
        "\x1b[?2004l", "\x1b[?1049;1h", "\x1b[?1000;1006h", "\x1b[>4;2m", "\x1b[>4m", "\x1b[>1u", "\x1b[>u",
        "\x1b[<u", "\x1b[<2u", "\x1b]0;claude: working\x07", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", "\n",
        "\x1b]7501;state=working:app=x\x07", "\x1b[?01h", "\x1b[?1l",
    };
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::string s;
    while (s.size() < approx) s += pieces[pick(rng)];
    return s;
}

// A chunk may be 0 bytes long, so empty feeds between non-empty ones are also exercised.
std::vector<std::string> random_split(std::string_view s, std::mt19937& rng, std::size_t max_chunk) {
    std::uniform_int_distribution<std::size_t> len(0, max_chunk);
    std::vector<std::string> chunks;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = std::min(len(rng), s.size() - i);
        chunks.emplace_back(s.substr(i, n));
        i += n;
    }
    return chunks;
}

TEST(ModeTracker, AnyChunkingGivesTheWholeStreamsPrefix) {
    // A fixed seed makes every run use the same streams and splits.
    std::mt19937 rng(20240519);
    for (int round = 0; round < 40; ++round) {
        const std::string stream = agent_stream(rng, 4000);
        const std::string whole = prefix_after({stream});
        // Guards against a stream that holds no tracked mode, which would make the comparisons
        // below trivially true.
        ASSERT_FALSE(whole.empty());
        for (std::size_t max_chunk : {1, 3, 17, 200}) {
            EXPECT_EQ(prefix_after(random_split(stream, rng, max_chunk)), whole) << "round " << round;
        }
    }
}

TEST(ModeTracker, LargeInputsScanWithoutRecursion) {
    // One 64 MiB feed of a single mode sequence's digits: a long run must
    // not recurse or backtrack; 1 MiB of ESCs likewise.
    std::string huge = E("[?");
    huge.append(64u << 20, '1');
    huge.append("h");
    ModeTracker t;
    t.feed(huge);
    // The prefix holds ESC, '[', '?' and 'h' (4 bytes) plus every digit; no digit is dropped
    // because the run starts with '1', not '0'.
    EXPECT_EQ(t.prefix().size(), 4u + (64u << 20));
    ModeTracker u;
    // Only the last ESC of the run is left unfinished at the end of the feed. It is carried and
    // completed by the next feed into a single mode.
    u.feed(std::string(1u << 20, '\x1b'));
    u.feed("[?5h");
    EXPECT_EQ(u.prefix(), E("[?5h"));
}

// --- OutputBuffer ----------------------------------------------------------

TEST(OutputBuffer, ANewBufferSnapshotsEmpty) {
    // The default cap is HISTORY_CAP. A new buffer holds no data, has no modes, has both counters
    // at zero, and has one size event at offset 0.
    OutputBuffer b(40, 120);
    EXPECT_EQ(b.cap, HISTORY_CAP);
    EXPECT_EQ(HISTORY_CAP, 1048576u);
    const History h = b.snapshot();
    EXPECT_EQ(h, (History{"", Sizes{{0, 40, 120}}, 0, "", 0}));
}

TEST(OutputBuffer, AppendReturnsTheEndBeforeItWhateverWasTrimmed) {
    OutputBuffer b(24, 80, 10);
    // append returns the chunk's start offset in the whole stream, counting dropped bytes. Traced:
    // "abc" starts at 0; the empty chunk starts at 3; the 16-byte chunk starts at 3 and brings the
    // total to 19, past the cap of 10; "x" starts at 19.
    EXPECT_EQ(b.append("abc"), 0u);
    EXPECT_EQ(b.append(""), 3u);
    EXPECT_EQ(b.append("0123456789abcdef"), 3u);  // already partly dropped
    EXPECT_EQ(b.append("x"), 19u);
    EXPECT_EQ(b.append(""), 20u);
    const History h = b.snapshot();
    EXPECT_EQ(h.end, 20u);
    EXPECT_EQ(h.dropped + h.data.size(), h.end);
}

TEST(OutputBuffer, TrimCutsThroughTheFirstLineEndFromTheExcessPoint) {
    struct Case {
        const char* name;
        std::string before;  // appended first (fits the cap of 10)
        std::string chunk;
        std::string data;    // retained afterwards
        std::uint64_t dropped;
    };
    // The bytes past the cap must go, and the cut then extends through the first line end found
    // from the last of those bytes onward. If there is none, exactly the excess goes. Traced first
    // case: 12 bytes against a cap of 10 means 2 must go; the line end at index 4 lies at or after
    // index 1, so 5 bytes are dropped, leaving "bbbcccc". In the second-to-last line-end case, the
    // line end is the final byte, so all 13 bytes are dropped.
    const Case cases[] = {
        {"cut extends to a later line end", "aaaa\nbbb", "cccc", "bbbcccc", 5},
        {"exactly at the cap: no trim", "aaaa\nbbb", "cc", "aaaa\nbbbcc", 0},
        {"line end is the last byte that must go", "a\nbbbbbbbb", "cc", "bbbbbbbbcc", 2},
        {"line ends only before the excess point", "\naaaaaaaaa", "ccc", "aaaaaaaccc", 3},
        {"no line end at all", "aaaaaaaaaa", "bb", "aaaaaaaabb", 2},
        {"line end at the very end empties the buffer", "aaaaaaaaaa", "bb\n", "", 13},
        {"the cut may fall inside the new chunk", "aaaaaaaaa", "bb\ncc", "cc", 12},
        {"a chunk longer than the cap keeps its last cap bytes", "", "0123456789abcdef", "6789abcdef", 6},
    };
    for (const auto& c : cases) {
        OutputBuffer b(24, 80, 10);
        b.append(c.before);
        b.append(c.chunk);
        const History h = b.snapshot();
        EXPECT_EQ(h.data, c.data) << c.name;
        EXPECT_EQ(h.dropped, c.dropped) << c.name;
        EXPECT_EQ(h.end, c.before.size() + c.chunk.size()) << c.name;
        EXPECT_LE(h.data.size(), 10u) << c.name;
    }
}

TEST(OutputBuffer, ResizeRecordsOnlyChangesAndReplacesAnEventWithNoOutputSince) {
    OutputBuffer b(40, 120);
    // A resize that changes nothing records no event. Once output exists, resizes with no output
    // between them collapse into one event holding the latest size.
    b.resize(40, 120);  // the current size: nothing
    EXPECT_EQ(b.snapshot().sizes, (Sizes{{0, 40, 120}}));
    b.resize(30, 100);  // before any output: replaces the first event
    EXPECT_EQ(b.snapshot().sizes, (Sizes{{0, 30, 100}}));
    b.append("hello");
    b.resize(50, 100);
    b.resize(51, 101);  // no output between: one event for the later size
    EXPECT_EQ(b.snapshot().sizes, (Sizes{{0, 30, 100}, {5, 51, 101}}));
    b.append("!");
    // Offset 6 already has output after the event at 5, so this size becomes a new event even
    // though it matches an older one.
    b.resize(30, 100);  // equal to an older event: still recorded
    EXPECT_EQ(b.snapshot().sizes, (Sizes{{0, 30, 100}, {5, 51, 101}, {6, 30, 100}}));
    b.resize(51, 101);  // back to the size before, with no output since: not merged
    EXPECT_EQ(b.snapshot().sizes, (Sizes{{0, 30, 100}, {5, 51, 101}, {6, 51, 101}}));
}

TEST(OutputBuffer, TrimCollapsesTheSizeEventsAtTheNewStart) {
    // Events at 0 (40x120), 100 (30x80), 300 (50x100); trims to 200 then to
    // exactly 300, where the event at the new start wins.
    OutputBuffer b(40, 120, 250);
    b.append(std::string(100, 'a'));
    b.resize(30, 80);
    b.append(std::string(200, 'b'));
    b.resize(50, 100);
    // After the trim, events at or before the new start collapse into one event at offset 0 that
    // holds the latest size in force there. Later offsets are shifted to the retained data, so 300
    // becomes 100.
    b.append(std::string(150, 'c'));  // 450 bytes: 200 dropped
    History h = b.snapshot();
    EXPECT_EQ(h.dropped, 200u);
    EXPECT_EQ(h.sizes, (Sizes{{0, 30, 80}, {100, 50, 100}}));
    b.append(std::string(100, 'd'));  // 550 bytes: 300 dropped
    h = b.snapshot();
    EXPECT_EQ(h.dropped, 300u);
    EXPECT_EQ(h.sizes, (Sizes{{0, 50, 100}}));
    b.resize(10, 10);
    // 250 bytes are retained, so an event recorded now sits at offset 250, the end of the data.
    EXPECT_EQ(b.snapshot().sizes, (Sizes{{0, 50, 100}, {250, 10, 10}}));  // event at the very end
}

TEST(OutputBuffer, DroppedModesMoveIntoThePrefix) {
    OutputBuffer b(24, 80, 20);
    b.append(E("[?2004h") + "ab");
    EXPECT_EQ(b.snapshot().modes, "");  // still retained
    // E("[?2004h") plus "ab" is 10 bytes, and 19 more make 29 against a cap of 20. With no line
    // end, exactly 9 bytes are dropped: the whole sequence and "a".
    b.append(std::string(19, 'x'));    // drops the first 9 bytes exactly
    History h = b.snapshot();
    EXPECT_EQ(h.modes, E("[?2004h"));
    EXPECT_EQ(h.data, "b" + std::string(19, 'x'));
    b.append(std::string(30, 'y'));
    // Later trims drop only plain text, so the prefix stays the same.
    EXPECT_EQ(b.snapshot().modes, E("[?2004h"));
}

TEST(OutputBuffer, ATrimInsideATrackedSequenceCountsItOnceTheRestIsDropped) {
    OutputBuffer b(24, 80, 10);
    b.append(E("[?1049h"));            // 8 bytes
    // The 3 dropped bytes start the sequence, so the tracker holds them as unfinished and the
    // retained data begins inside the sequence.
    b.append("xxxxx");                 // 13: drops 3, cut inside the sequence
    History h = b.snapshot();
    EXPECT_EQ(h.modes, "");
    EXPECT_EQ(h.data, "1049hxxxxx");
    // The total reaches 19, so 9 bytes are dropped in all. The 6 newly dropped bytes finish the
    // sequence, and it is counted once.
    b.append("zzzzzz");                // the rest of it is dropped now
    h = b.snapshot();
    EXPECT_EQ(h.modes, E("[?1049h"));
}

// After every chunk: the start offset, the end, the cap, dropped plus retained equalling the end,
// and the retained bytes matching the stream at the dropped offset are all checked.
TEST(OutputBuffer, AnyChunkingKeepsTheBuffersInvariants) {
    std::mt19937 rng(77);
    for (int round = 0; round < 20; ++round) {
        const std::string stream = agent_stream(rng, 20000);
        for (std::size_t max_chunk : {1, 64, 700, 5000}) {
            OutputBuffer b(24, 80, 1000);
            std::uint64_t expected_offset = 0;
            for (const auto& chunk : random_split(stream, rng, max_chunk)) {
                ASSERT_EQ(b.append(chunk), expected_offset);
                expected_offset += chunk.size();
                const History h = b.snapshot();
                ASSERT_LE(h.data.size(), 1000u);
                ASSERT_EQ(h.end, expected_offset);
                ASSERT_EQ(h.dropped + h.data.size(), h.end);
                ASSERT_EQ(h.data, std::string_view(stream).substr(h.dropped, h.data.size()));
            }
            const History h = b.snapshot();
            // The prefix is that of exactly the dropped bytes, fed in one piece.
            ModeTracker whole;
            whole.feed(std::string_view(stream).substr(0, h.dropped));
            EXPECT_EQ(h.modes, whole.prefix()) << "round " << round << " max " << max_chunk;
        }
    }
}

// About 64 MiB of repeated chunks never grows the retained data past the cap, and offsets keep
// counting every byte.
TEST(OutputBuffer, LargeInputsStayWithinTheCap) {
    OutputBuffer b(24, 80);
    std::mt19937 rng(5);
    const std::string piece = agent_stream(rng, 64 * 1024);
    std::uint64_t total = 0;
    while (total < (64u << 20)) {
        ASSERT_EQ(b.append(piece), total);
        total += piece.size();
    }
    History h = b.snapshot();
    EXPECT_LE(h.data.size(), HISTORY_CAP);
    EXPECT_EQ(h.end, total);
    // One chunk of 64 MiB without a line end keeps exactly its last MiB.
    OutputBuffer big(24, 80);
    std::string chunk(64u << 20, 'q');
    chunk[0] = 'a';
    // The lone 'a' at the front marks a chunk start but makes no line end, so the cut falls
    // exactly at the excess point.
    EXPECT_EQ(big.append(chunk), 0u);
    h = big.snapshot();
    EXPECT_EQ(h.data.size(), HISTORY_CAP);
    EXPECT_EQ(h.dropped, (64u << 20) - HISTORY_CAP);
}

// Each snapshot's end must be a multiple of 37, so an append is never seen half applied. The
// offsets vector is written only by the writer thread and read only after join.
TEST(OutputBuffer, EveryChunkLiesWhollyOnOneSideOfASnapshot) {
    OutputBuffer b(24, 80, 4096);
    std::vector<std::uint64_t> offsets;
    std::thread writer([&] {
        for (int i = 0; i < 5000; ++i) offsets.push_back(b.append(std::string(37, static_cast<char>('a' + i % 26))));
    });
    std::vector<History> snaps;
    for (int i = 0; i < 500; ++i) snaps.push_back(b.snapshot());
    writer.join();
    for (const auto& h : snaps) {
        EXPECT_EQ(h.end % 37, 0u);
        EXPECT_EQ(h.dropped + h.data.size(), h.end);
    }
}

}  // namespace
}  // namespace zarv::output_buffer
