#include "terminal/conpty/filters.hpp"

namespace zarv::conpty_session {

namespace {

constexpr char ESC = '\x1b';

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes the UTF-8 form of one code point at `p`; returns the end.
char* put(char* p, char32_t cp) {
    if (cp < 0x80) {
        *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *p++ = static_cast<char>(0xC0 | (cp >> 6));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (cp >> 12));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | (cp >> 18));
        *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return p;
}

char32_t pair_value(char16_t high, char16_t low) {
    return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
}

// Appends the UTF-8 form of `text` to `out`.  When `held` is a first half,
// it stands in front of `text`.  Every unpaired surrogate becomes U+FFFD.
void append_utf8(std::string& out, char16_t held, std::u16string_view text) {
    const std::size_t at = out.size();
    out.resize(at + (text.size() + 1) * 3);  // at most 3 bytes per unit
    char* const begin = out.data() + at;
    char* p = begin;
    std::size_t i = 0;
    if (held != 0) {
        if (!text.empty() && is_low(text[0])) {
            p = put(p, pair_value(held, text[0]));
            i = 1;
        } else {
            p = put(p, 0xFFFD);
        }
    }
    const std::size_t n = text.size();
    while (i < n) {
        const char16_t u = text[i];
        if (u < 0x80) {
            *p++ = static_cast<char>(u);
            ++i;
        } else if (u < 0xD800 || u > 0xDFFF) {
            p = put(p, u);
            ++i;
        } else if (is_high(u) && i + 1 < n && is_low(text[i + 1])) {
            p = put(p, pair_value(u, text[i + 1]));
            i += 2;
        } else {
            p = put(p, 0xFFFD);  // an unpaired half
            ++i;
        }
    }
    out.resize(at + static_cast<std::size_t>(p - begin));
}

bool in(char c, unsigned lo, unsigned hi) {
    const auto b = static_cast<unsigned char>(c);
    return b >= lo && b <= hi;
}

}  // namespace

namespace detail {

std::string utf8(std::u16string_view text) {
    std::string out;
    append_utf8(out, 0, text);
    return out;
}

}  // namespace detail

std::string Utf8Output::feed(std::u16string_view text) {
    const char16_t held = held_.empty() ? 0 : held_[0];
    held_.clear();
    // Only the last unit is held back, and only when it is a first half;
    // a held half with nothing after it stays held.
    if (text.empty() && held != 0) {
        held_.assign(1, held);
        return {};
    }
    std::string out;
    if (!text.empty() && is_high(text.back())) {
        held_.assign(1, text.back());
        text.remove_suffix(1);
    }
    append_utf8(out, held, text);
    return out;
}

std::string Utf8Output::flush() {
    std::string out = detail::utf8(held_);
    held_.clear();
    return out;
}

std::pair<std::string, std::optional<std::string>> StartQuestion::feed(std::string data) {
    if (!active) return {std::move(data), std::nullopt};
    if (!carry_.empty()) {
        data.insert(0, carry_);
        carry_.clear();
    }
    const std::size_t n = data.size();
    std::size_t pos = 0;
    while (pos < n) {
        // Only a run of complete control sequences may stand in front of the
        // question, and only within the first START_SCAN_LIMIT bytes.
        if (data[pos] != ESC || seen_ + pos >= START_SCAN_LIMIT) break;
        std::size_t j = pos + 1;
        bool complete = false;
        bool unfinished = j == n;  // ESC alone at the end
        std::size_t params_end = j;
        std::size_t inter_end = j;
        if (j < n && data[j] == '[') {
            ++j;
            while (j < n && in(data[j], 0x30, 0x3f)) ++j;
            params_end = j;
            while (j < n && in(data[j], 0x20, 0x2f)) ++j;
            inter_end = j;
            if (j == n) {
                unfinished = true;
            } else if (in(data[j], 0x40, 0x7e)) {
                complete = true;
            }
        }
        if (!complete) {
            if (unfinished && n - pos < detail::CARRY_WINDOW) {
                seen_ += pos;
                carry_.assign(data, pos, std::string::npos);
                data.resize(pos);
                return {std::move(data), std::nullopt};
            }
            break;
        }
        const std::string_view params(data.data() + pos + 2, params_end - pos - 2);
        if (data[j] == 'c' && inter_end == params_end && (params.empty() || params == "0")) {
            active = false;
            data.erase(pos, j + 1 - pos);
            return {std::move(data), std::string(DA1_ANSWER)};
        }
        pos = j + 1;
    }
    if (pos >= n) {
        seen_ += n;
        return {std::move(data), std::nullopt};
    }
    active = false;
    return {std::move(data), std::nullopt};
}

std::string StartQuestion::flush() {
    std::string out = std::move(carry_);
    carry_.clear();
    active = false;
    return out;
}

}  // namespace zarv::conpty_session
