// Text between the UTF-16 of the Windows calls and the UTF-8 that names
// travel in everywhere else: command lines, paths, messages. Plain code, so
// that it is checked on every system; the Windows build is its user.
#pragma once

#include <string>
#include <string_view>

// UTF-16 as UTF-8. A surrogate without its partner, which a Windows file
// name may hold, gets the three bytes UTF-8 would give its number (as in
// WTF-8), so that WideFromUtf8 gives it back and such a file can be opened.
std::string Utf8FromWide(std::u16string_view wide);

// UTF-8 as UTF-16, surrogates written as three bytes included. A byte that
// begins no character, a character cut short or written longer than it
// needs to be, and a number beyond U+10FFFF each become U+FFFD.
std::u16string WideFromUtf8(std::string_view text);

#ifdef _WIN32

// The same, with the wide characters of the Windows calls.
inline std::wstring Wide(std::string_view text) {
    const std::u16string wide = WideFromUtf8(text);
    return std::wstring(wide.begin(), wide.end());
}

inline std::string Utf8(std::wstring_view wide) {
    return Utf8FromWide(std::u16string(wide.begin(), wide.end()));
}

#endif
