// One agent session's recent raw terminal output, capped, with absolute
// stream offsets, the terminal sizes in force along the stream, and the
// sticky terminal modes of the bytes already dropped.
//
// Pure data: no threads, no input or output.  OutputBuffer locks itself
// (its mutex is the innermost lock of the host); ModeTracker is only ever
// used under that lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarv::output_buffer {

// The default (and, in the system, the only) cap of a buffer: 1 MiB.
inline constexpr std::uint64_t HISTORY_CAP = 1048576;

// The terminal size from `offset` on.  Inside a buffer the offset is an
// absolute stream offset; in a History it is an index into History::data.
struct SizeEvent {
    std::uint64_t offset = 0;
    int rows = 0;
    int cols = 0;

    bool operator==(const SizeEvent&) const = default;
};

// A copy of a buffer at one moment; later appends never change it.
struct History {
    std::string data;              // the retained bytes, oldest first
    std::vector<SizeEvent> sizes;  // offsets relative to data; first at 0
    std::uint64_t dropped = 0;     // bytes dropped so far = offset of data[0]
    std::string modes;             // the mode prefix a client writes before data
    std::uint64_t end = 0;         // dropped + data.size()

    bool operator==(const History&) const = default;
};

// Keeps the latest state of the sticky terminal modes switched in a byte
// stream: DEC private modes, the modifyOtherKeys level and the kitty
// keyboard stack.  Not locked: its owner serialises every call.
class ModeTracker {
public:
    ModeTracker() = default;

    // Scans the next bytes of the stream (any length, empty allowed).
    void feed(std::string_view data);
    // The bytes that re-create the tracked state (empty for a new tracker).
    std::string prefix() const;

private:
    void scan(std::string_view chunk);
    void set_dec(std::string_view params, char letter);

    // DEC modes in first-seen order: key = digit run without leading zeros.
    std::vector<std::pair<std::string, char>> dec_;
    std::unordered_map<std::string, std::size_t> dec_index_;
    std::optional<std::string> other_keys_;
    std::vector<std::string> kitty_;
    std::string tail_;  // an unfinished sequence, at most 15 bytes
};

namespace detail {
// An unfinished sequence is carried only while shorter than this.
inline constexpr std::size_t TAIL_MAX = 16;
}  // namespace detail

// Capped raw output plus size events; safe for use from several threads.
class OutputBuffer {
public:
    OutputBuffer(int rows, int cols, std::uint64_t cap = HISTORY_CAP);

    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // Adds a chunk, trims when the cap is passed, and returns the absolute
    // offset of the chunk's first byte (the end before the append).
    std::uint64_t append(std::string_view data);
    // Records that the terminal is rows x cols from the current end on.
    void resize(int rows, int cols);
    // A copy with size offsets relative to its bytes and the mode prefix.
    History snapshot() const;

    const std::uint64_t cap;

private:
    void trim(std::uint64_t count);  // lock held
    std::string_view retained() const { return std::string_view(data_).substr(head_); }

    // The retained bytes are data_[head_...]; the dropped front is released
    // lazily so that a trim never moves the whole buffer.
    std::string data_;
    std::size_t head_ = 0;
    std::uint64_t dropped_ = 0;
    std::vector<SizeEvent> sizes_;
    ModeTracker modes_;
    mutable std::mutex lock_;
};

}  // namespace zarv::output_buffer
