// The byte-stream components on the output path of every agent session, fed
// 64 KiB chunks of realistic agent output (text, colours, cursor moves, a
// program-status sequence every few KiB).  Each benchmark feeds 1 MiB and
// 64 MiB in total, so the time per byte can be compared across the two.
#include "terminal/conpty/filters.hpp"
#include "terminal/output_buffer.hpp"
#include "terminal/program_status.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace zarv;

constexpr std::size_t CHUNK = 64 * 1024;

// 64 KiB of agent output.
const std::string& chunk() {
    static const std::string data = [] {
        static const char* const pieces[] = {
            "Reading src/orchestrator/summon.cpp to see how sessions start.\r\n",
            "\x1b[1;32m+\x1b[0m  if (spec.env.empty()) return std::nullopt;\r\n",
            "\x1b[31m-\x1b[0m  return run(args);\r\n",
            "\x1b[38;2;215;119;87m\xe2\x97\x8f\x1b[39m Bash(ctest -R streams)\r\n",
            "\x1b[2K\x1b[1G\x1b[3A",
            "\x1b[?25l\x1b[H\x1b[2J",
            "  \xe2\x94\x82 \xe2\x8e\xbf  Running 39 tests from 11 test suites.\r\n",
            "\x1b[?2004h\x1b[>1u",
            "\x1b]0;\xe2\x9c\xb3 claude\x07",
        };
        std::mt19937 rng(1);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
        std::string s;
        std::size_t next_status = 3000;
        while (s.size() < CHUNK) {
            if (s.size() >= next_status) {
                s += "\x1b]7501;state=working:app=claude\x07";
                next_status += 3000;
            }
            s += pieces[pick(rng)];
        }
        s.resize(CHUNK);
        return s;
    }();
    return data;
}

template <class Fn>
void feed_total(benchmark::State& state, Fn fn) {
    const std::size_t chunks = static_cast<std::size_t>(state.range(0)) * 1024 * 1024 / CHUNK;
    for (auto _ : state) {
        fn(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks * CHUNK));
}

void BM_OutputBufferAppend(benchmark::State& state) {
    // A buffer already at its cap, as in a long session: every append trims
    // and feeds the dropped bytes to the mode tracker.
    output_buffer::OutputBuffer buffer(40, 120);
    for (std::size_t i = 0; i < output_buffer::HISTORY_CAP / CHUNK + 1; ++i) buffer.append(chunk());
    feed_total(state, [&buffer](std::size_t chunks) {
        for (std::size_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(buffer.append(chunk()));
    });
}

void BM_ModeTrackerFeed(benchmark::State& state) {
    feed_total(state, [](std::size_t chunks) {
        output_buffer::ModeTracker tracker;
        for (std::size_t i = 0; i < chunks; ++i) tracker.feed(chunk());
        benchmark::DoNotOptimize(tracker.prefix());
    });
}

void BM_StatusReaderFeed(benchmark::State& state) {
    feed_total(state, [](std::size_t chunks) {
        program_status::StatusReader reader;
        for (std::size_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(reader.feed(chunk()));
    });
}

void BM_IsTerminalReport(benchmark::State& state) {
    // Client input made wholly of reports (the longest input it decides).
    static const std::string reports = [] {
        std::string s;
        while (s.size() < CHUNK) s += "\x1b[<0;12;7M\x1b[I\x1b[24;80R\x1b]11;rgb:0000/0000/0000\x1b\\";
        return s;
    }();
    feed_total(state, [](std::size_t chunks) {
        for (std::size_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(program_status::is_terminal_report(reports));
    });
}

void BM_Utf8OutputFeed(benchmark::State& state) {
    static const std::u16string text = [] {
        std::u16string t;
        for (unsigned char c : chunk()) t.push_back(c < 0x80 ? c : u'\u2502');
        t.back() = 0xD83D;  // every read ends in a first half
        return t;
    }();
    feed_total(state, [](std::size_t chunks) {
        conpty_session::Utf8Output filter;
        for (std::size_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(filter.feed(text));
    });
}

void BM_StartQuestionFeed(benchmark::State& state) {
    feed_total(state, [](std::size_t chunks) {
        conpty_session::StartQuestion filter;
        for (std::size_t i = 0; i < chunks; ++i) benchmark::DoNotOptimize(filter.feed(chunk()));
    });
}

BENCHMARK(BM_OutputBufferAppend)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModeTrackerFeed)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusReaderFeed)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsTerminalReport)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8OutputFeed)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartQuestionFeed)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
