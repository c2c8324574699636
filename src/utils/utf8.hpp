// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), and the lossy
// conversion that puts U+FFFD in place of each maximal ill-formed subpart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::utils {

// The length of the well-formed sequence that starts at s[i]; 0 when none does, and then `bad`
// holds the length of the ill-formed subpart to replace (at least 1).
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = at(0);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        bool ok =
            i + k < s.size() && at(k) >= (k == 1 ? lo : 0x80) && at(k) <= (k == 1 ? hi : 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return len;
}

inline bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0, bad = 0; i < s.size();) {
        std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

inline std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, bad = 0; i < s.size();) {
        std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace orvex::utils
