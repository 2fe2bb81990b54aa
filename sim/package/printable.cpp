/*
 * Escapes text for a terminal one byte or one UTF-8 sequence at a time. Printable passes printable
 * ASCII and well-formed multi-byte sequences through unchanged. It writes the common controls and
 * the backslash as two-character escapes, and every other control or stray byte as \xNN.
 * PrintableLines splits the text at line ends and applies Printable to each line, so the
 * separators survive as real newlines.
 */
#include "sim/package/printable.h"

#include <cstdio>

namespace sim {
namespace {

void Hex(unsigned char c, std::string *out) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    *out += buf;
}

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4), 0 when there is none.
size_t Utf8Length(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // A sequence cut off by the end of the text is not well formed, so its lead byte is escaped
    // alone.
    if (n == 0 || i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
    }
    // These reject overlong forms (E0 before A0, F0 before 90), the UTF-16 surrogates (ED from
    // A0), and code points past U+10FFFF (F4 from 90).
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
    // U+0080 to U+009F are the C1 controls (CSI among them).
    if (n == 2 && c == 0xC2 && b(1) <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = Utf8Length(text, i);
            // On a bad sequence only the lead byte is escaped, and the scan resumes at the next
            // byte, so valid text after it is kept; for example, bytes C3 41 become "\xc3A".
            if (n == 0) {
                Hex(c, &out);
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            // The backslash is doubled so that a literal backslash in a name cannot be read as one
            // of the escapes written here.
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    Hex(c, &out);
                else
                    out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string PrintableLines(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The last piece without a newline is escaped as it is. A text ending in "\n" leaves the
        // loop with at equal to the size, so no extra empty line is added.
        if (end == std::string_view::npos) return out + Printable(text.substr(at));
        out += Printable(text.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    return out;
}

}  // namespace sim
