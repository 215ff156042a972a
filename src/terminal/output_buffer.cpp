#include "terminal/output_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zarv::output_buffer {

namespace {

constexpr char ESC = '\x1b';

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of bytes at s[i...] that satisfy `pred`.
template <class Pred>
std::size_t run(std::string_view s, std::size_t i, Pred pred) {
    std::size_t j = i;
    while (j < s.size() && pred(s[j])) ++j;
    return j - i;
}

// Length of a complete control sequence (ESC [, parameter bytes 30-3F,
// intermediate bytes 20-2F, one final byte 40-7E) at s[i], or 0.
std::size_t csi_length(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i] != ESC || s[i + 1] != '[') return 0;
    std::size_t j = i + 2;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x3f) ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2f) ++j;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7e) return j + 1 - i;
    return 0;
}

// A decimal digit run read as a count, saturating far beyond any stack depth.
std::size_t count_of(std::string_view digits) {
    std::size_t n = 0;
    for (char c : digits) {
        const std::size_t d = static_cast<std::size_t>(c - '0');
        if (n > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::numeric_limits<std::size_t>::max();
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

// --- ModeTracker -----------------------------------------------------------

void ModeTracker::set_dec(std::string_view params, char letter) {
    std::size_t i = 0;
    while (i <= params.size()) {
        std::size_t semi = params.find(';', i);
        if (semi == std::string_view::npos) semi = params.size();
        std::string_view piece = params.substr(i, semi - i);
        if (!piece.empty()) {
            // Compared by value: the digit run without its leading zeros.
            const std::size_t nz = piece.find_first_not_of('0');
            std::string key = nz == std::string_view::npos ? std::string("0") : std::string(piece.substr(nz));
            auto found = dec_index_.find(key);
            if (found != dec_index_.end()) {
                dec_[found->second].second = letter;
            } else {
                dec_index_.emplace(key, dec_.size());
                dec_.emplace_back(std::move(key), letter);
            }
        }
        i = semi + 1;
    }
}

// Finds the tracked forms left to right, without overlap; at each ESC the
// forms are tried in order (DEC mode, modifyOtherKeys, kitty push, kitty pop).
void ModeTracker::scan(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t pos = 0;
    while (pos < n) {
        const void* hit = std::memchr(s.data() + pos, ESC, n - pos);
        if (hit == nullptr) break;
        const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        pos = p + 1;
        if (p + 2 >= n || s[p + 1] != '[') continue;
        const std::size_t q = p + 2;
        const char intro = s[q];
        if (intro == '?') {
            const std::size_t len = run(s, q + 1, [](char c) { return is_digit(c) || c == ';'; });
            const std::size_t f = q + 1 + len;
            if (len > 0 && f < n && (s[f] == 'h' || s[f] == 'l')) {
                set_dec(s.substr(q + 1, len), s[f]);
                pos = f + 1;
            }
        } else if (intro == '>') {
            // modifyOtherKeys: ESC [ > 4 ; N m, or the short form ESC [ > 4 m.
            if (q + 1 < n && s[q + 1] == '4' && q + 2 < n) {
                if (s[q + 2] == 'm') {
                    other_keys_.reset();
                    pos = q + 3;
                    continue;
                }
                if (s[q + 2] == ';') {
                    const std::size_t len = run(s, q + 3, is_digit);
                    const std::size_t f = q + 3 + len;
                    if (len > 0 && f < n && s[f] == 'm') {
                        other_keys_ = std::string(s.substr(p, f + 1 - p));
                        pos = f + 1;
                        continue;
                    }
                }
            }
            // kitty push: ESC [ > F u.
            const std::size_t len = run(s, q + 1, is_digit);
            const std::size_t f = q + 1 + len;
            if (f < n && s[f] == 'u') {
                kitty_.emplace_back(s.substr(q + 1, len));
                pos = f + 1;
            }
        } else if (intro == '<') {
            // kitty pop: ESC [ < K u.
            const std::size_t len = run(s, q + 1, is_digit);
            const std::size_t f = q + 1 + len;
            if (f < n && s[f] == 'u') {
                const std::size_t count = len == 0 ? 1 : count_of(s.substr(q + 1, len));
                kitty_.resize(kitty_.size() - std::min(count, kitty_.size()));
                pos = f + 1;
            }
        }
    }
}

void ModeTracker::feed(std::string_view data) {
    std::string joined;
    std::string_view chunk = data;
    if (!tail_.empty()) {
        joined.reserve(tail_.size() + data.size());
        joined.append(tail_).append(data);
        chunk = joined;
    }
    scan(chunk);

    std::string next;
    const std::size_t start = chunk.rfind(ESC);
    if (start != std::string_view::npos && chunk.size() - start < detail::TAIL_MAX && csi_length(chunk, start) == 0) {
        next.assign(chunk.substr(start));
    }
    tail_ = std::move(next);
}

std::string ModeTracker::prefix() const {
    std::string out;
    for (const auto& [mode, letter] : dec_) {
        out.append("\x1b[?").append(mode).push_back(letter);
    }
    if (other_keys_) out.append(*other_keys_);
    for (const auto& flags : kitty_) {
        out.append("\x1b[>").append(flags).push_back('u');
    }
    return out;
}

// --- OutputBuffer ----------------------------------------------------------

OutputBuffer::OutputBuffer(int rows, int cols, std::uint64_t cap_) : cap(cap_) {
    sizes_.push_back(SizeEvent{0, rows, cols});
}

std::uint64_t OutputBuffer::append(std::string_view data) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t offset = dropped_ + (data_.size() - head_);
    data_.append(data);
    const std::uint64_t length = data_.size() - head_;
    if (length > cap) {
        const std::uint64_t overflow = length - cap;
        // The cut extends through the first line end at the last byte that
        // must go or later, so the retained bytes begin at a line start.
        const std::size_t from = head_ + static_cast<std::size_t>(overflow - 1);
        const void* hit = std::memchr(data_.data() + from, '\n', data_.size() - from);
        if (hit != nullptr) {
            const auto index = static_cast<std::size_t>(static_cast<const char*>(hit) - data_.data()) - head_;
            trim(index + 1);
        } else {
            trim(overflow);
        }
    }
    return offset;
}

void OutputBuffer::trim(std::uint64_t count) {
    modes_.feed(std::string_view(data_).substr(head_, static_cast<std::size_t>(count)));
    head_ += static_cast<std::size_t>(count);
    dropped_ += count;

    // One event at the new start with the size in force there, then the
    // events beyond it.
    const std::uint64_t start = dropped_;
    const auto after = std::upper_bound(sizes_.begin(), sizes_.end(), start,
                                        [](std::uint64_t v, const SizeEvent& e) { return v < e.offset; });
    // `after` is past the first event, which is always at or before start.
    sizes_.erase(sizes_.begin(), after - 1);
    sizes_.front().offset = start;

    // Release the dropped front once it outweighs the retained bytes: every
    // byte is then moved at most once on average, and memory stays within
    // twice the cap plus one chunk.
    if (head_ > data_.size() - head_) {
        data_.erase(0, head_);
        head_ = 0;
    }
}

void OutputBuffer::resize(int rows, int cols) {
    std::lock_guard<std::mutex> guard(lock_);
    SizeEvent& last = sizes_.back();
    if (last.rows == rows && last.cols == cols) return;
    const std::uint64_t end = dropped_ + (data_.size() - head_);
    if (last.offset == end) {
        last = SizeEvent{end, rows, cols};
    } else {
        sizes_.push_back(SizeEvent{end, rows, cols});
    }
}

History OutputBuffer::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    History h;
    h.data.assign(retained());
    h.sizes.reserve(sizes_.size());
    for (const auto& e : sizes_) h.sizes.push_back(SizeEvent{e.offset - dropped_, e.rows, e.cols});
    h.dropped = dropped_;
    h.modes = modes_.prefix();
    h.end = dropped_ + h.data.size();
    return h;
}

}  // namespace zarv::output_buffer
