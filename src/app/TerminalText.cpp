/*
 * Walks UTF-8 text once, byte by byte, looking one byte ahead for two-byte controls, and has a
 * helper spell each escape.
 */
#include "app/TerminalText.h"

#include <cstdio>

namespace tarvo::cli {

namespace {

void appendEscape(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '\n':
        out += "\\n";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        // Room for four characters and the terminating null: 0x1b gives \x1b.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    }
}

}  // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                appendEscape(out, byte);
                appendEscape(out, next);
                // The second byte is already written; without this step it would be copied raw as
                // well.
                ++i;
                continue;
            }
        }
        // Bytes from 0x80 up pass unchanged, so 0xC2 0xA9 stays one whole character.
        if (byte < 0x20 || byte == 0x7F)
            appendEscape(out, byte);
        else
            out += static_cast<char>(byte);
    }
    return out;
}

}  // namespace tarvo::cli
