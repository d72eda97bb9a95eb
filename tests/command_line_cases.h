// The number texts of the command line, shared by the Linux tests
// (tests/cli_test.cpp) and the Windows build's tests under Wine
// (tests/windows/wine_test.cpp), so that both builds are held to one table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace clicases {

// Texts that number a packet, with the number they give.
inline const std::pair<std::string, int32_t> kAcceptedNumberTexts[] = {
    {"0", 0},
    {"-3", -3},
    {"+7", 7},
    {"007", 7},
    {" 12", 12},
    {"   -12", -12},
    {"0x1F", 31},
    {"0X1F", 31},
    {"$1F", 31},
    {"x1F", 31},
    {"X1f", 31},
    {"$aBc", 0xABC},
    {"$000000001F", 31},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"$7FFFFFFF", 2147483647},
    {"$80000000", INT32_MIN},
    {"$FFFFFFFF", -1},
    {"0xffffffff", -1},
};

// Texts that are no number: each ends the run at its pair. Those with a tab
// or blanks must reach pixbake whole to be refused whole.
inline const std::string kRefusedNumberTexts[] = {
    "12a", "12 ", "", "\t12", "1 2", "-$1F", "+0x1F", "-0x1F", "2147483648", "-2147483649",
    "99999999999", "$100000000", "0x1FFFFFFFF", "$", "0x", "x", "-", "+", " ", "$1G", "0x-1",
    "1.5", "1e3",
};

}  // namespace clicases
