// UTF-16 and UTF-8, both ways.
#include "platform/wide_text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The byte count follows the number alone, so a surrogate number takes the three-byte branch
// unchecked. U+00E9 gives C3 A9.
void AppendUtf8(char32_t code, std::string& text) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendUtf16(char32_t code, std::u16string& wide) {
    if (code < 0x10000) {
        wide += static_cast<char16_t>(code);
    } else {
        // U+1F600: 0xF600 is split into 0x3D and 0x200, giving D83D DE00.
        wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
}

// The character that starts at text[at], moving `at` past it; a malformed
// one gives U+FFFD and moves past its first byte only.
char32_t NextCharacter(std::string_view text, size_t& at) {
    const unsigned char lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    int more = 0;
    char32_t code = 0;
    char32_t least = 0;  // the smallest number that needs this many bytes
    // Leads C0 and C1 could only write numbers below 0x80, and F5 to F7 only numbers past
    // 0x10FFFF, so they fall to the else branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3, code = lead & 0x07, least = 0x10000;
    } else {
        return kReplacement;
    }
    const size_t start = at;
    for (int i = 0; i < more; ++i) {
        if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            // Rewinding to the byte after the lead lets those bytes be read again as characters of
            // their own, so a stray continuation byte then gives another U+FFFD.
            at = start;
            return kReplacement;
        }
        code = code << 6 | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    // Surrogate numbers pass this check, so ED A0 80 gives back D800 as the header promises.
    if (code < least || code > 0x10FFFF) {
        at = start;
        return kReplacement;
    }
    return code;
}

}  // namespace

std::string Utf8FromWide(std::u16string_view wide) {
    std::string text;
    // Each unit yields at least one byte, so this is a lower bound.
    text.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t code = wide[i];
        // Only a high surrogate directly followed by a low one is paired. Any other unit is
        // written as its own number.
        if (IsHighSurrogate(code) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1]))
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00);
        AppendUtf8(code, text);
    }
    return text;
}

std::u16string WideFromUtf8(std::string_view text) {
    std::u16string wide;
    // Every UTF-16 unit takes at least one UTF-8 byte, so the byte count bounds the result.
    wide.reserve(text.size());
    for (size_t at = 0; at < text.size();) AppendUtf16(NextCharacter(text, at), wide);
    return wide;
}
