/*
 * Tests the reading of program status from a child's output. Status sequences are OSC 7501 bodies
 * of colon-separated fields. detail::parse turns a body into a Status of state and optional kind.
 * StatusReader.feed takes a chunk and returns a Feed listing the states found, in order, and
 * whether a probe was seen. detail::tail chooses the trailing bytes carried to the next chunk, up
 * to CARRY_MAX, so a split sequence is reported once, by the chunk that completes it.
 * is_terminal_report decides whether input consists only of terminal replies rather than typing.
 */
#include "terminal/program_status.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zarv::program_status {
namespace {

std::string E(std::string_view rest) { return "\x1b" + std::string(rest); }
// Builds one status sequence around body, ended by BEL or, with bel false, by ESC backslash.
std::string seq(std::string_view body, bool bel = true) { return E("]7501;") + std::string(body) + (bel ? "\x07" : "\x1b\\"); }

Status st(std::string state, std::optional<std::string> kind = std::nullopt) { return Status{std::move(state), std::move(kind)}; }

TEST(ProgramStatus, Constants) {
    EXPECT_EQ(PROBE_ANSWER, std::string_view("\x1b\x5d\x37\x35\x30\x31\x3b\x3f\x1b\x5c", 10));
    EXPECT_EQ(CARRY_MAX, 4096u);
    // START is the seven bytes ESC ] 7501 ; that seq puts before each body.
    EXPECT_EQ(detail::START.size(), 7u);
    for (auto s : {"idle", "working", "blocked", "done"}) EXPECT_TRUE(is_state(s)) << s;
    EXPECT_FALSE(is_state("Idle"));
    // Of the four states, only done and idle end a turn; state names are matched case-sensitively.
    EXPECT_TRUE(is_turn_ended("done"));
    EXPECT_TRUE(is_turn_ended("idle"));
    EXPECT_FALSE(is_turn_ended("working"));
}

TEST(ProgramStatus, ParseReadsOnlyStateAndKind) {
    struct Case {
        std::string body;
        std::optional<Status> status;
    };
    // Fields are split on ':', and only state and kind are read. A later field of the same name
    // replaces an earlier one, so an invalid later state gives no status and an empty later kind
    // clears the kind. The state value must match exactly, with no spaces. The kind keeps
    // everything after its first '=', inner '=' included. Fields without '=' and empty fields are
    // skipped.
    const Case cases[] = {
        {"state=idle:app=claude", st("idle")},
        {"state=working:app=x:msg=aGk=", st("working")},
        {"state=busy:app=x", std::nullopt},
        {"app=x", std::nullopt},
        {"", std::nullopt},
        {"State=idle", std::nullopt},
        {"state=idle ", std::nullopt},
        {"state= idle", std::nullopt},
        {"state=idle:state=working", st("working")},
        {"state=idle:state=bogus", std::nullopt},  // the later field wins even when invalid
        {"state=done:kind=", st("done")},
        {"state=done", st("done")},
        {"state=done:kind=plan", st("done", "plan")},
        {"kind=plan:state=blocked", st("blocked", "plan")},
        {"state=done:kind=plan:kind=", st("done")},
        {"state=done:kind=a=b", st("done", "a=b")},
        {"state=done:kind=\xc3\xa9x", st("done", "\xEF\xBF\xBD\xEF\xBF\xBDx")},
        {"state=d\xc3\xb6ne", std::nullopt},
        {"state", std::nullopt},
        {"state=idle:kind", st("idle")},
        {":state=idle:", st("idle")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::parse(c.body), c.status) << c.body;
    }
}

TEST(StatusReader, ReadsEverySequenceOfAChunkInOrder) {
    struct Case {
        const char* name;
        std::string chunk;
        Feed feed;
    };
    // A body starting with '?' marks a probe, whatever follows. An empty body yields nothing. An
    // invalid state is still consumed. The byte 9C does not end a sequence. A newline stays in the
    // body. An ESC not followed by backslash abandons an open introducer. OSC numbers other than
    // 7501 are ignored.
    const Case cases[] = {
        {"no ESC", "plain text\r\n", {}},
        {"several states", "a" + seq("state=working:app=x") + "b" + seq("state=done:app=x:kind=k", false) + "c",
         {{st("working"), st("done", "k")}, false}},
        {"states and probes", seq("?") + seq("state=idle") + seq("?x", false) + seq("?"), {{st("idle")}, true}},
        {"empty body", seq(""), {}},
        {"probe with ESC \\", seq("?", false), {{}, true}},
        {"bad state still consumed", seq("state=busy") + seq("state=idle"), {{st("idle")}, false}},
        {"9C does not end a sequence", E("]7501;state=idle\x9c") + "x\x07", {}},
        {"a line break is part of the body", E("]7501;state=done:app=x\ny\x07"), {{st("done")}, false}},
        {"abandoned introducer, later sequence found",
         E("]7501;state=idle") + E("[0m") + seq("state=blocked"), {{st("blocked")}, false}},
        {"other OSC ignored", E("]0;title\x07") + E("]7502;state=idle\x07"), {}},
    };
    for (const auto& c : cases) {
        StatusReader r;
        EXPECT_EQ(r.feed(c.chunk), c.feed) << c.name;
        // Nothing is left over: an empty chunk completes nothing.
        EXPECT_EQ(r.feed(seq("state=idle")), (Feed{{st("idle")}, false})) << c.name;
    }
}

TEST(StatusReader, TailRule) {
    struct Case {
        const char* name;
        std::string buf;
        std::size_t end;
        std::string tail;
    };
    const std::string done = seq("state=done");
    // The tail is an unfinished 7501 sequence starting at its introducer, a final ESC that may
    // begin ESC backslash included. Failing that, it is a leading part of the introducer at the
    // very end of buf, searched only after end, the position past the last complete sequence. An
    // abandoned introducer leaves nothing to carry, even when a partial introducer follows it. ESC
    // ] 7501 ; is 7 bytes, so 4089 body bytes make exactly CARRY_MAX and are kept, while 4090 are
    // dropped.
    const Case cases[] = {
        {"nothing", "abc", 0, ""},
        {"unfinished body", "x" + E("]7501;state=wo"), 0, E("]7501;state=wo")},
        {"final ESC of a two-byte terminator", E("]7501;state=idle\x1b"), 0, E("]7501;state=idle\x1b")},
        {"ESC not followed by backslash", E("]7501;sta\x1bx"), 0, ""},
        {"broken introducer hides a partial one", E("]7501;sta\x1b[0m\x1b]75"), 0, ""},
        {"partial introducer, 1 byte", "abc\x1b", 0, "\x1b"},
        {"partial introducer, 6 bytes", "abc" + E("]7501"), 0, E("]7501")},
        {"partial introducer, 3 bytes", "abc" + E("]7"), 0, E("]7")},
        {"no partial match", "abc" + E("]8"), 0, ""},
        {"partial introducer limited to bytes after end", done + E("]75"), done.size(), E("]75")},
        {"partial introducer needs room after end", done + "\x1b", done.size() + 1, ""},
        {"introducer before end not considered", done, done.size(), ""},
        {"4096 bytes carried", E("]7501;") + std::string(4089, 'a'), 0, E("]7501;") + std::string(4089, 'a')},
        {"4097 bytes dropped", E("]7501;") + std::string(4090, 'a'), 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::tail(c.buf, c.end), c.tail) << c.name;
    }
}

TEST(StatusReader, ASplitSequenceIsReportedOnceByTheChunkThatCompletesIt) {
    const std::string stream = "ab" + seq("state=blocked:kind=q", false) + "cd";
    const std::size_t seq_end = 2 + seq("state=blocked:kind=q", false).size();
    // Every cut point of the stream is tried. The sequence must appear once: in the first feed
    // when the cut is at or past its last byte, otherwise in the second.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        StatusReader r;
        const Feed first = r.feed(stream.substr(0, cut));
        const Feed second = r.feed(stream.substr(cut));
        const Feed reported{{st("blocked", "q")}, false};
        if (cut >= seq_end) {
            EXPECT_EQ(first, reported) << cut;
            EXPECT_EQ(second, Feed{}) << cut;
        } else {
            EXPECT_EQ(first, Feed{}) << cut;
            EXPECT_EQ(second, reported) << cut;
        }
    }
}

TEST(StatusReader, CarryLimitHoldsAcrossChunks) {
    // 4096 unfinished bytes, grown over two chunks, are kept.
    {
        StatusReader r;
        r.feed("text" + E("]7501;state=idle:") + std::string(2000, 'a'));
        // "text" is not carried. The 18-byte introducer and state field plus 2000 'a' bytes plus
        // 2078 'b' bytes make exactly 4096 carried bytes, so the BEL completes the sequence.
        r.feed(std::string(4096 - 7 - 11 - 2000, 'b'));
        EXPECT_EQ(r.feed("\x07"), (Feed{{st("idle")}, false}));
    }
    // One more byte and it is forgotten for good.
    {
        StatusReader r;
        r.feed(E("]7501;state=idle:") + std::string(2000, 'a'));
        r.feed(std::string(4096 - 7 - 11 - 2000 + 1, 'b'));
        // One byte over the limit, the unfinished sequence is forgotten, so its BEL completes
        // nothing, yet a fresh sequence afterwards is still read.
        EXPECT_EQ(r.feed("\x07"), Feed{});
        EXPECT_EQ(r.feed(seq("state=done")), (Feed{{st("done")}, false}));
    }
}

std::string random_stream(std::mt19937& rng, std::size_t approx, std::vector<std::pair<std::size_t, std::string>>& events) {
    static const char* const fill[] = {
        "Editing src/main.cpp\r\n", "\x1b[1;32m", "\x1b[0m", "\x1b[2K\x1b[1G", "\x1b]0;title\x07", "\x1b]7", "\x1b]75",
        "\x1b]7501", "\xe2\x94\x80", "\n", "\x1b\\", "\x1b",
    };
    // Not in the mix: an abandoned 7501 introducer (ESC inside its body).
    // After one, a chunk that ends in the first bytes of the next introducer
    // carries nothing, so such streams are not split-invariant by design.
    static const char* const bodies[] = {"state=working:app=x", "state=done:app=y:kind=plan", "?", "state=nope",
                                         "state=blocked:msg=abc"};
    // The fill includes introducer fragments, stray ESC and lone ESC backslash, so partial matches
    // are tested at chunk ends. coin picks a status sequence about once in ten pieces and a BEL
    // terminator about half the time. events records each sequence's end offset and body.
    std::uniform_int_distribution<std::size_t> f(0, std::size(fill) - 1), b(0, std::size(bodies) - 1), coin(0, 9);
    std::string s;
    while (s.size() < approx) {
        if (coin(rng) == 0) {
            const std::string body = bodies[b(rng)];
            s += seq(body, coin(rng) < 5);
            events.emplace_back(s.size(), body);
        } else {
            s += fill[f(rng)];
        }
    }
    return s;
}

TEST(StatusReader, AnyChunkingReportsEachSequenceInTheChunkThatEndsIt) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 30; ++round) {
        std::vector<std::pair<std::size_t, std::string>> events;
        const std::string stream = random_stream(rng, 3000, events);
        for (std::size_t max_chunk : {1, 2, 9, 100, 4000}) {
            std::uniform_int_distribution<std::size_t> len(0, max_chunk);
            StatusReader r;
            std::size_t pos = 0, ev = 0;
            while (pos < stream.size()) {
                const std::size_t n = std::min(len(rng), stream.size() - pos);
                const Feed got = r.feed(std::string_view(stream).substr(pos, n));
                pos += n;
                Feed want;
                // Every sequence ending at or before pos is expected from this feed. Bodies
                // starting with '?' expect a probe, and other bodies go through parse, so invalid
                // states expect nothing.
                for (; ev < events.size() && events[ev].first <= pos; ++ev) {
                    if (events[ev].second.front() == '?') want.probe = true;
                    else if (auto s = detail::parse(events[ev].second)) want.states.push_back(*s);
                }
                ASSERT_EQ(got, want) << "round " << round << " at " << pos << " chunk "
                                     << ::testing::PrintToString(stream.substr(pos - n, n)) << " before "
                                     << ::testing::PrintToString(stream.substr(pos - n > 60 ? pos - n - 60 : 0, 60));
            }
        }
    }
}

TEST(StatusReader, LargeChunksScanLinearly) {
    StatusReader r;
    std::string big(64u << 20, 'x');
    // An ESC every 4096 bytes starts many candidate sequences. With a linear scan, the 64 MiB
    // chunk still finishes and the final sequence is found.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\x1b';
    big += seq("state=idle");
    EXPECT_EQ(r.feed(big), (Feed{{st("idle")}, false}));
    // A 1 MiB body never completes and is not carried.
    std::string body = E("]7501;") + std::string(1u << 20, 'a');
    // The 1 MiB body exceeds CARRY_MAX, so it is not carried and the later BEL completes nothing.
    EXPECT_EQ(r.feed(body), Feed{});
    EXPECT_EQ(r.feed("\x07"), Feed{});
}

// --- terminal reports ------------------------------------------------------

TEST(TerminalReport, TellsReportsFromTyping) {
    struct Case {
        std::string input;
        bool report;
    };
    const std::string mouse3 = E("[M") + "\x20\xff\x7f";
    // Input counts as a report only when it is made wholly of recognised replies. These are focus
    // in and out, SGR mouse with three numbers, legacy mouse with three bytes of at least 0x20,
    // cursor position with exactly two numbers, status 0n only, device attributes with '?' or '>',
    // DEC mode reports with '?', window reports t with at least one ';', and OSC replies ended by
    // BEL or ESC backslash whose payload has no tab or newline. DCS replies count only when ended
    // by ESC backslash. Any extra byte, even CR, LF, NUL or a lone ESC, makes the input typing.
    const Case cases[] = {
        {"", false},
        {E("[I"), true},
        {E("[O"), true},
        {E("[I") + E("[O"), true},
        {E("[i"), false},
        {E("[<0;12;7M"), true},
        {E("[<0;12;7m"), true},
        {E("[<0;12M"), false},
        {E("[<;12;7M"), false},
        {mouse3, true},
        {E("[M") + "\x20\x21", false},
        {E("[M") + "\x20\x1f\x21", false},
        {E("[24;80R"), true},
        {E("[24R"), false},
        {E("[;80R"), false},
        {E("[1;2;3R"), false},
        {E("[0n"), true},
        {E("[3n"), false},
        {E("[5n"), false},
        {E("[00n"), false},
        {E("[?1;2c"), true},
        {E("[>0;276;0c"), true},
        {E("[?c"), true},
        {E("[c"), false},
        {E("[?2004;1$y"), true},
        {E("[?$y"), true},
        {E("[2004;1$y"), false},
        {E("[8;40;120t"), true},
        {E("[;t"), true},
        {E("[t"), false},
        {E("]11;rgb:0000/0000/0000\x07"), true},
        {E("]11;rgb:0000/0000/0000\x1b\\"), true},
        {E("]11;a\tb\x07"), false},
        {E("]11;a\nb\x07"), false},
        {E("]\x07"), true},
        {E("]11;\x7f\x80\xff\x07"), true},
        {E("P1$r0m\x1b\\"), true},
        {E("P1$r0m\x07"), false},
        {E("[I") + "a", false},
        {E("[I") + E("[A"), false},
        {E("[I") + "\x1b", false},
        {E("[24;80R") + "\r", false},
        {E("[24;80R") + "\n", false},
        {E("[24;80R") + std::string(1, '\0'), false},
        {"a" + E("[I"), false},
        {E("[I") + E("[24;80R") + E("[?1;2c") + E("]10;rgb:ffff/ffff/ffff\x1b\\") + mouse3 + E("[0n"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_terminal_report(c.input), c.report) << ::testing::PrintToString(c.input);
    }
}

TEST(TerminalReport, LongInputsAreDecidedWithoutRecursion) {
    std::string many;
    while (many.size() < (1u << 20)) many += E("[<0;12;7M") + E("[I");
    EXPECT_TRUE(is_terminal_report(many));
    EXPECT_FALSE(is_terminal_report(many + "a"));
    // A 64 MiB OSC payload is still accepted as a single report.
    std::string osc = E("]") + std::string(64u << 20, 'a') + "\x07";
    EXPECT_TRUE(is_terminal_report(osc));
}

}  // namespace
}  // namespace zarv::program_status
