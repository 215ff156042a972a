#include "terminal/program_status.hpp"

#include <algorithm>
#include <cstring>

namespace zarv::program_status {

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

std::size_t find_byte(std::string_view s, std::size_t from, char c) {
    if (from >= s.size()) return std::string_view::npos;
    const void* hit = std::memchr(s.data() + from, c, s.size() - from);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
}

// The index of the first BEL or ESC at or after `from`, or the size.
std::size_t body_end(std::string_view s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && s[i] != BEL && s[i] != ESC) ++i;
    return i;
}

// Bytes as ASCII text, each byte outside ASCII one U+FFFD.
std::string ascii_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
        } else {
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

}  // namespace

bool is_state(std::string_view state) {
    return std::find(STATES.begin(), STATES.end(), state) != STATES.end();
}

bool is_turn_ended(std::string_view state) {
    return std::find(TURN_ENDED.begin(), TURN_ENDED.end(), state) != TURN_ENDED.end();
}

namespace detail {

std::optional<Status> parse(std::string_view body) {
    // Only the last value of each of the two keys read matters: a later
    // field replaces an earlier one with the same key.
    std::optional<std::string_view> state;
    std::optional<std::string_view> kind;
    std::size_t i = 0;
    while (true) {
        std::size_t colon = body.find(':', i);
        const std::string_view field = body.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
        const std::size_t eq = field.find('=');
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
        if (key == "state") state = value;
        else if (key == "kind") kind = value;
        if (colon == std::string_view::npos) break;
        i = colon + 1;
    }
    std::string state_text = ascii_text(state.value_or(std::string_view()));
    if (!is_state(state_text)) return std::nullopt;
    Status status{std::move(state_text), std::nullopt};
    if (kind && !kind->empty()) status.kind = ascii_text(*kind);
    return status;
}

std::string tail(std::string_view buf, std::size_t end) {
    end = std::min(end, buf.size());
    // The last whole introducer at or after `end`.
    std::optional<std::size_t> start;
    for (std::size_t i = buf.size(); i > end;) {
        const std::size_t p = buf.rfind(ESC, i - 1);
        if (p == std::string_view::npos || p < end) break;
        if (buf.substr(p, START.size()) == START) {
            start = p;
            break;
        }
        i = p;
    }
    std::string_view result;
    if (start) {
        // The introducer, bytes that are neither BEL nor ESC, then at most one
        // ESC, running to the very end; otherwise nothing at all is carried.
        const std::size_t stop = body_end(buf, *start + START.size());
        if (stop == buf.size() || (buf[stop] == ESC && stop + 1 == buf.size())) result = buf.substr(*start);
    } else {
        // A proper beginning of the introducer at the very end.
        for (std::size_t n = std::min(START.size() - 1, buf.size() - end); n >= 1; --n) {
            if (buf.substr(buf.size() - n) == START.substr(0, n)) {
                result = buf.substr(buf.size() - n);
                break;
            }
        }
    }
    if (result.size() > CARRY_MAX) return {};
    return std::string(result);
}

}  // namespace detail

Feed StatusReader::feed(std::string_view data) {
    std::string joined;
    std::string_view buf = data;
    if (!carry_.empty()) {
        joined.reserve(carry_.size() + data.size());
        joined.append(carry_).append(data);
        buf = joined;
    }
    carry_.clear();

    Feed result;
    std::size_t pos = find_byte(buf, 0, ESC);
    if (pos == std::string_view::npos) return result;

    std::size_t end = 0;
    while (pos != std::string_view::npos) {
        if (buf.substr(pos, detail::START.size()) == detail::START) {
            const std::size_t body_start = pos + detail::START.size();
            const std::size_t stop = body_end(buf, body_start);
            std::size_t match_end = 0;
            if (stop < buf.size()) {
                if (buf[stop] == BEL) match_end = stop + 1;
                else if (stop + 1 < buf.size() && buf[stop + 1] == '\\') match_end = stop + 2;
            }
            if (match_end != 0) {
                end = match_end;
                const std::string_view body = buf.substr(body_start, stop - body_start);
                if (!body.empty() && body.front() == '?') {
                    result.probe = true;
                } else if (auto status = detail::parse(body)) {
                    result.states.push_back(std::move(*status));
                }
                pos = find_byte(buf, match_end, ESC);
                continue;
            }
        }
        pos = find_byte(buf, pos + 1, ESC);
    }
    carry_ = detail::tail(buf, end);
    return result;
}

// --- terminal reports ------------------------------------------------------

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool digit_or_semi(unsigned char c) { return digit(c) || c == ';'; }

template <class Pred>
std::size_t span(std::string_view s, std::size_t i, Pred pred) {
    std::size_t j = i;
    while (j < s.size() && pred(static_cast<unsigned char>(s[j]))) ++j;
    return j - i;
}

// The length of the one report that can begin at s[i], or 0.  At any
// position at most one form can match and its length is fixed by the bytes,
// so a left-to-right walk decides the whole-input match exactly.
std::size_t report_length(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(s[k]) : -1; };
    if (at(i) != 0x1b) return 0;
    const int kind = at(i + 1);
    if (kind == ']' || kind == 'P') {
        // OSC reply (BEL or ESC \) or DCS reply (ESC \ only); no byte below 20.
        std::size_t j = i + 2;
        while (j < n && static_cast<unsigned char>(s[j]) >= 0x20) ++j;
        if (kind == ']' && at(j) == 0x07) return j + 1 - i;
        if (at(j) == 0x1b && at(j + 1) == '\\') return j + 2 - i;
        return 0;
    }
    if (kind != '[') return 0;
    const std::size_t q = i + 2;
    const int c = at(q);
    if (c == 'I' || c == 'O') return 3;
    if (c == 'M') {
        // Three-byte mouse encoding: each byte 20 to FF.
        for (std::size_t k = q + 1; k <= q + 3; ++k) {
            if (at(k) < 0x20) return 0;
        }
        return 6;
    }
    if (c == '<') {
        std::size_t j = q + 1;
        for (int part = 0; part < 3; ++part) {
            const std::size_t len = span(s, j, digit);
            if (len == 0) return 0;
            j += len;
            if (part < 2) {
                if (at(j) != ';') return 0;
                ++j;
            }
        }
        return (at(j) == 'M' || at(j) == 'm') ? j + 1 - i : 0;
    }
    if (c == '?' || c == '>') {
        const std::size_t j = q + 1 + span(s, q + 1, digit_or_semi);
        if (at(j) == 'c') return j + 1 - i;
        if (c == '?' && at(j) == '$' && at(j + 1) == 'y') return j + 2 - i;
        return 0;
    }
    if (c >= 0 && digit_or_semi(static_cast<unsigned char>(c))) {
        const std::size_t len = span(s, q, digit_or_semi);
        const std::size_t j = q + len;
        if (at(j) == 't') return j + 1 - i;
        if (at(j) == 'n') return (len == 1 && s[q] == '0') ? 4 : 0;
        if (at(j) == 'R') {
            // digits ; digits
            const std::string_view run = s.substr(q, len);
            const std::size_t semi = run.find(';');
            if (semi == std::string_view::npos || semi == 0 || semi + 1 == run.size()) return 0;
            if (run.find(';', semi + 1) != std::string_view::npos) return 0;
            return j + 1 - i;
        }
        return 0;
    }
    return 0;
}

}  // namespace

bool is_terminal_report(std::string_view data) {
    if (data.empty()) return false;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t len = report_length(data, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace zarv::program_status
