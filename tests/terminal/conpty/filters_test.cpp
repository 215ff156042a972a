/*
 * Tests two filters on a pseudo console's output. Utf8Output turns UTF-16 reads into UTF-8 and
 * holds a high surrogate that ends a read until the next one. StartQuestion removes the first "ESC
 * [ c" question near the start of the stream and returns DA1_ANSWER as the reply. It carries an
 * unfinished escape sequence between reads, gives up on text, a broken sequence or a byte limit,
 * and then stays inactive. Randomized chunking checks that the output does not depend on how reads
 * are split, and one test fixes the order of the two flushes at end of stream.
 */
#include "terminal/conpty/filters.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zarv::conpty_session {
namespace {

// REPL is what each unpaired surrogate half becomes, and GRIN is what the pair 0xD83D 0xDE00
// becomes, as the first test's cases show.
const std::string REPL = "\xEF\xBF\xBD";
const std::string GRIN = "\xF0\x9F\x98\x80";
// Prefixes ESC so that the cases read as escape sequences.
std::string E(std::string_view rest) { return "\x1b" + std::string(rest); }

TEST(Utf8Output, ConvertsWithOneReplacementPerUnpairedHalf) {
    struct Case {
        std::u16string text;
        std::string bytes;
    };
    // A low half before a high half pairs with nothing, so the reversed pair gives two
    // replacements. A high half followed by 'b' gives one replacement and leaves the later pair
    // whole.
    const Case cases[] = {
        {u"ab", "ab"},
        {u"\u00e9\u4e2d", "\xC3\xA9\xE4\xB8\xAD"},
        {std::u16string{0xD83D, 0xDE00}, GRIN},
        {std::u16string{0xD83D}, REPL},
        {std::u16string{0xDE00}, REPL},
        {std::u16string{0xDE00, 0xD83D}, REPL + REPL},
        {std::u16string{u'a', 0xD83D, u'b', 0xD83D, 0xDE00}, "a" + REPL + "b" + GRIN},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::utf8(c.text), c.bytes);
}

TEST(Utf8Output, HoldsAFirstHalfThatEndsARead) {
    {
        Utf8Output f;
        EXPECT_EQ(f.feed(u"ab"), "ab");
        // 0xD83D ends the read, so only "x" comes out. The half waits for the 0xDE00 of the next
        // read to form GRIN.
        EXPECT_EQ(f.feed(std::u16string{u'x', 0xD83D}), "x");
        EXPECT_EQ(f.feed(std::u16string{0xDE00, u'y'}), GRIN + "y");
        EXPECT_EQ(f.flush(), "");
    }
    {
        Utf8Output f;
        EXPECT_EQ(f.feed(std::u16string{0xD83D}), "");
        // The held half meets a unit that is not a low half, so it becomes one replacement ahead
        // of "z".
        EXPECT_EQ(f.feed(u"z"), REPL + "z");
    }
    {
        Utf8Output f;
        EXPECT_EQ(f.feed(std::u16string{0xD83D}), "");
        EXPECT_EQ(f.feed(u""), "");  // keeps holding it
        EXPECT_EQ(f.flush(), REPL);
        EXPECT_EQ(f.flush(), "");
        EXPECT_EQ(f.feed(u"ok"), "ok");  // usable after a flush
    }
    {
        Utf8Output f;
        // The first high half is followed by another high half, so it is replaced at once. The
        // second ends the read and is held, so it pairs with the next 0xDE00.
        EXPECT_EQ(f.feed(std::u16string{u'a', 0xD83D, 0xD83D}), "a" + REPL);
        EXPECT_EQ(f.feed(std::u16string{0xDE00}), GRIN);
    }
}

TEST(Utf8Output, AnyChunkingGivesTheSameBytes) {
    std::mt19937 rng(99);
    // ASCII, two- and three-byte characters and both kinds of half are mixed, so that random
    // splits fall inside pairs.
    const char16_t units[] = {u'a', u'\n', 0x00e9, 0x4e2d, 0xD83D, 0xDE00, 0xDBFF, 0xDC00};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(units) - 1), len(0, 5);
    for (int round = 0; round < 200; ++round) {
        std::u16string text;
        for (int i = 0; i < 60; ++i) text.push_back(units[pick(rng)]);
        Utf8Output whole;
        std::string expected = whole.feed(text);
        expected += whole.flush();
        Utf8Output split;
        std::string got;
        for (std::size_t i = 0; i < text.size();) {
            // len can pick 0, so empty feeds are exercised too, and min keeps the last chunk
            // inside the text.
            const std::size_t n = std::min(len(rng), text.size() - i);
            got += split.feed(std::u16string_view(text).substr(i, n));
            i += n;
        }
        got += split.flush();
        EXPECT_EQ(got, expected);
    }
}

struct Read {
    std::string out;
    std::optional<std::string> answer;
};

// Unpacks the pair from StartQuestion::feed into named fields.
Read feed(StartQuestion& q, std::string data) {
    auto [out, answer] = q.feed(std::move(data));
    return {std::move(out), std::move(answer)};
}

TEST(StartQuestion, RemovesAndAnswersOnlyTheLeadingQuestion) {
    struct Case {
        const char* name;
        std::string read;
        std::string out;
        bool answered;
    };
    // A question is taken only when nothing but complete CSI sequences comes before it. In the
    // "00" case the first sequence is passed and the second, real question is still found.
    const Case cases[] = {
        {"question then text", E("[c") + "hello", "hello", true},
        {"question with 0", E("[0c") + "hello", "hello", true},
        {"after a mode setting", E("[?25l") + E("[c") + "hi", E("[?25l") + "hi", true},
        {"after a secondary DA", E("[>c") + E("[c"), E("[>c"), true},
        {"after a DA answer", E("[?1;2c") + E("[c") + "x", E("[?1;2c") + "x", true},
        {"after a DA with a parameter", E("[1c") + E("[c"), E("[1c"), true},
        {"only the first question", E("[c") + E("[c") + "x", E("[c") + "x", true},
        {"text first", "a" + E("[c"), "a" + E("[c"), false},
        {"carriage return first", "\r" + E("[c"), "\r" + E("[c"), false},
        {"OSC first", E("]0;t\x07") + E("[c"), E("]0;t\x07") + E("[c"), false},
        {"00 is not the question", E("[00c") + E("[c"), E("[00c"), true},
        {"intermediate is not the question", E("[ c") + "x", E("[ c") + "x", false},
        {"broken CSI ends the search", E("[1\x01") + E("[c"), E("[1\x01") + E("[c"), false},
    };
    for (const auto& c : cases) {
        StartQuestion q;
        const Read r = feed(q, c.read);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.answer.has_value(), c.answered) << c.name;
        if (r.answer) {
            EXPECT_EQ(*r.answer, DA1_ANSWER) << c.name;
        }
        // Each case settles the search in one read, answered or not, so the filter is inactive
        // afterwards.
        EXPECT_FALSE(q.active) << c.name;
        // Every later read passes unchanged.
        const Read later = feed(q, E("[c") + "z");
        EXPECT_EQ(later.out, E("[c") + "z") << c.name;
        EXPECT_FALSE(later.answer) << c.name;
    }
    // Pins DA1_ANSWER to its exact seven bytes.
    EXPECT_EQ(DA1_ANSWER, std::string_view("\x1b\x5b\x3f\x31\x3b\x32\x63", 7));
}

TEST(StartQuestion, CarriesAnUnfinishedSequenceBetweenReads) {
    StartQuestion q;
    // ESC [ alone could still become the question, so nothing is output and the search stays
    // active.
    Read r = feed(q, E("["));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.answer);
    EXPECT_TRUE(q.active);
    r = feed(q, "c" + std::string("text"));
    EXPECT_EQ(r.out, "text");
    EXPECT_EQ(r.answer, std::string(DA1_ANSWER));

    StartQuestion empty;
    r = feed(empty, "");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.answer);
    // An empty read decides nothing, so the search continues.
    EXPECT_TRUE(empty.active);

    // 63 unfinished bytes are carried; 64 end the search and pass.
    const std::string s63 = E("[") + std::string(61, '1');
    const std::string s64 = E("[") + std::string(62, '1');
    StartQuestion a;
    EXPECT_EQ(feed(a, s63).out, "");
    EXPECT_TRUE(a.active);
    // The 'm' completes s63 as an ordinary sequence, so the question after it is still removed.
    EXPECT_EQ(feed(a, "m" + E("[c")).out, s63 + "m");
    StartQuestion b;
    EXPECT_EQ(feed(b, s64).out, s64);
    EXPECT_FALSE(b.active);

    // The window counts from the ESC over all carried reads.
    StartQuestion c;
    // 2 + 40 = 42 carried bytes; the next 22 bring the carry to 64, which releases it all and ends
    // the search.
    EXPECT_EQ(feed(c, E("[") + std::string(40, '1')).out, "");
    EXPECT_EQ(feed(c, std::string(22, '2')).out, E("[") + std::string(40, '1') + std::string(22, '2'));
    EXPECT_FALSE(c.active);

    // At the end of the stream the carried bytes come back.
    StartQuestion d;
    // The complete mode setting passes, while the trailing ESC [ is carried.
    EXPECT_EQ(feed(d, E("[?25l") + E("[")).out, E("[?25l"));
    // flush hands back the carry and ends the search, so a second flush has nothing.
    EXPECT_EQ(d.flush(), E("["));
    EXPECT_FALSE(d.active);
    EXPECT_EQ(d.flush(), "");
}

TEST(StartQuestion, LooksOnlyWithinTheFirstKibibyte) {
    // Complete sequences of 5 bytes each put the question at a chosen offset,
    // spread over reads so that the offsets carry across them.
    for (const auto& [at, found] : std::vector<std::pair<std::size_t, bool>>{{1023, true}, {1024, false}}) {
        std::string lead;
        while (lead.size() + 5 <= at) lead += E("[10m");
        if (at - lead.size() == 3) lead += E("[m");
        if (at - lead.size() == 4) lead += E("[1m");
        ASSERT_EQ(lead.size(), at);
        StartQuestion q;
        std::string out;
        std::optional<std::string> answer;
        const std::string stream = lead + E("[c") + "tail";
        // 100-byte reads make the offset count across many calls, not within a single one.
        for (std::size_t i = 0; i < stream.size(); i += 100) {
            Read r = feed(q, stream.substr(i, 100));
            out += r.out;
            if (r.answer) answer = r.answer;
        }
        EXPECT_EQ(answer.has_value(), found) << at;
        EXPECT_EQ(out, found ? lead + "tail" : stream) << at;
    }
}

TEST(StartQuestion, AnyChunkingGivesTheSameOutputAndOneAnswer) {
    std::mt19937 rng(7);
    // Two leads end in 'c' without being the question, and "\x1b[2J" and others are complete
    // sequences the search must step over.
    const char* const leads[] = {"\x1b[?25l", "\x1b[?1;2c", "\x1b[>c", "\x1b[2J", "\x1b[38;2;1;2;3m", "\x1b[H"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(leads) - 1), count(0, 12), len(0, 20);
    for (int round = 0; round < 200; ++round) {
        std::string lead;
        for (std::size_t i = count(rng); i > 0; --i) lead += leads[pick(rng)];
        // In every third round no question leads, so the later "ESC [ c" after "text" must pass
        // untouched.
        const bool with_question = round % 3 != 0;
        const std::string stream = lead + (with_question ? E("[c") : "") + "text" + E("[c") + "more";
        const std::string expected = lead + "text" + E("[c") + "more";
        StartQuestion q;
        std::string out;
        int answers = 0;
        for (std::size_t i = 0; i < stream.size();) {
            const std::size_t n = std::min(len(rng), stream.size() - i);
            Read r = feed(q, stream.substr(i, n));
            out += r.out;
            answers += r.answer ? 1 : 0;
            i += n;
        }
        // Any carry left at the end joins the output before comparing.
        out += q.flush();
        EXPECT_EQ(out, with_question ? expected : stream);
        EXPECT_EQ(answers, with_question ? 1 : 0);
    }
}

TEST(Filters, EndOfStreamFlushesTheCarryBeforeTheHeldHalf) {
    Utf8Output u;
    StartQuestion q;
    // Utf8Output's bytes feed StartQuestion, as in a session; ESC [ is carried.
    std::string out = q.feed(u.feed(std::u16string{0x1b, u'['})).first;
    // The half is held by Utf8Output, so StartQuestion sees an empty read and keeps its carry.
    out += q.feed(u.feed(std::u16string{0xD83D})).first;  // held; the carry stays
    // The carry is flushed before the held half, so ESC [ comes out ahead of its replacement, in
    // stream order.
    out += q.flush();
    out += u.flush();
    EXPECT_EQ(out, E("[") + REPL);
}

TEST(StartQuestion, LargeReadsPassAfterTheSearch) {
    StartQuestion q;
    // 64 MiB of plain text ends the search at its first byte and passes whole.
    std::string big(64u << 20, 'x');
    const Read r = feed(q, big);
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_FALSE(q.active);
    std::string seqs;
    while (seqs.size() < (1u << 20)) seqs += E("[0m");
    StartQuestion s;
    EXPECT_EQ(feed(s, seqs).out, seqs);  // search ended at the limit
    EXPECT_FALSE(s.active);
}

}  // namespace
}  // namespace zarv::conpty_session
