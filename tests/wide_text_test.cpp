// UTF-16 and UTF-8, as the Windows build turns its command line and file
// names from one into the other; plain code, so checked on every system.
#include <gtest/gtest.h>

#include <string>

#include "platform/wide_text.h"

namespace {

// Texts that go both ways unchanged: every length of UTF-8 sequence, at the
// edges of each, and surrogates without their partners, which Windows file
// names may hold.
TEST(WideText, NamesGoBothWaysUnchanged) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"sprite.bmp", "sprite.bmp"},
        {u"caf\u00e9.png", "caf\xc3\xa9.png"},
        {u"\u7cbe\u7075.bmp", "\xe7\xb2\xbe\xe7\x81\xb5.bmp"},
        {u"\U0001F47E.bmp", "\xf0\x9f\x91\xbe.bmp"},
        {u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {std::u16string(1, u'\0') + u"a", std::string(1, '\0') + "a"},
        // Lone surrogates, high and low, alone, at the ends and reversed.
        {std::u16string{0xD800}, "\xed\xa0\x80"},
        {std::u16string{u'a', 0xDFFF, u'b'}, "a\xed\xbf\xbf" "b"},
        {std::u16string{0xDC00, 0xD800}, "\xed\xb0\x80\xed\xa0\x80"},
        {std::u16string{0xD83D, 0xD83D, 0xDC7E}, "\xed\xa0\xbd\xf0\x9f\x91\xbe"},
    };
    for (const auto& [wide, text] : cases) {
        EXPECT_EQ(Utf8FromWide(wide), text) << text;
        EXPECT_EQ(WideFromUtf8(text), wide) << text;
    }
}

// UTF-8 that no UTF-16 gives: each flaw is one U+FFFD, and what follows it
// is read as usual.
TEST(WideText, MalformedUtf8BecomesReplacementCharacters) {
    const std::pair<std::string, std::u16string> cases[] = {
        {"\x80", u"\ufffd"},                     // a continuation byte alone
        {"a\xc3", u"a\ufffd"},                    // cut short at the end
        {"\xc3(", u"\ufffd("},                   // cut short by an ASCII byte
        {"\xe7\xb2(", u"\ufffd\ufffd("},         // ... its bytes one flaw each
        {"\xc0\xaf", u"\ufffd\ufffd"},           // an overlong "/"
        {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"}, // ... in three bytes
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
        {"\xff\xfe", u"\ufffd\ufffd"},
    };
    for (const auto& [text, wide] : cases) EXPECT_EQ(WideFromUtf8(text), wide) << text;
}

}  // namespace
