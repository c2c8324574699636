// Entry names: decoding (UTF-8 or code page 437) and the rules that keep extraction inside its
// folder.
#include "zip/names.hpp"

#include <array>

namespace orvex::zip {

namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points (APPNOTE appendix D).
constexpr std::array<char16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes one code point in 1 to 4 bytes. For example, U+00E9 becomes C3 A9 and U+FFFD becomes EF
// BF BD.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Both slash kinds count, so names written with backslashes are split the same way.
bool is_sep(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

// Bytes below 0x80 are copied as they are; each higher byte becomes the UTF-8 form of its table
// entry.
std::string decode_cp437(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            put_utf8(out, cp437_high[c - 0x80]);
    }
    return out;
}

// The lead byte gives the sequence length, and an invalid sequence costs exactly one byte. For
// example, a lone 0x80 (length 0) or a trailing C3 with no byte after it each become one U+FFFD,
// and decoding resumes at the next byte.
std::string decode_utf8_lossy(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        bool ok = len > 0 && i + len <= raw.size();
        // Starts from the payload bits of the lead byte; each continuation byte then adds six more
        // bits.
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(raw[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are invalid as well.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                   (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
            ok = false;
        }
        if (ok) {
            // Valid sequences are copied from the input bytes rather than re-encoded.
            out.append(raw.substr(i, len));
            i += len;
        } else {
            put_utf8(out, 0xFFFD);
            // Advancing by a single byte lets a valid sequence that starts inside a broken one
            // still be decoded.
            ++i;
        }
    }
    return out;
}

// Each replacement turns one byte into three, so the output equals the input only when nothing was
// replaced.
bool valid_utf8(std::string_view text) {
    return decode_utf8_lossy(text) == text;
}

// Resolves the name into components that stay inside the target folder. For example, "a/./b/../c"
// gives ["a","c"], "../x" gives nullopt, and "a/.." or an empty name gives an empty list.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // A root ("/", "\"), and with it every network ("\\server\share") and device ("\\?\")
    // prefix, or a drive ("C:").
    if (!name.empty() && is_sep(name[0])) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The loop runs while i <= size so that the last component, or an empty one after a trailing
    // separator, is still visited.
    while (i <= name.size()) {
        std::size_t j = i;
        while (j < name.size() && !is_sep(name[j])) ++j;
        std::string_view part = name.substr(i, j - i);
        // "." stays where it is; ".." undoes the component before it and may not climb above the
        // folder.
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
    return parts;
}

// Looks at the last component, with trailing separators ignored. For example, "a/../" and "." are
// true, while "a/..b" is false.
bool ends_in_dots(std::string_view name) {
    std::size_t k = name.size();
    while (k > 0 && is_sep(name[k - 1])) --k;
    std::size_t b = k;
    while (b > 0 && !is_sep(name[b - 1])) --b;
    std::string_view last = name.substr(b, k - b);
    return last == "." || last == "..";
}

// Joins the resolved components onto `dir`. An empty list yields `dir` itself.
std::optional<std::filesystem::path> enclosed_path(const std::filesystem::path& dir,
                                                   std::string_view name) {
    auto parts = enclosed_components(name);
    if (!parts) return std::nullopt;
    std::filesystem::path p = dir;
    for (const auto& part : *parts) p /= part;
    return p;
}

}  // namespace orvex::zip
