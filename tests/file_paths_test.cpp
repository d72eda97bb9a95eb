// Paths spelt one way: SameComparableName's shortcut on the last names
// never tells two paths apart that ComparableName spells alike.
#include "platform/file_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(FilePaths, SameComparableNameIsComparableNamesEquality) {
    const std::pair<std::string, std::string> pairs[] = {
        {"art/a.bmp", "art/a.tsa"},    {"art/a.tsa", "art/a.tsa"},  {"art/a.tsa", "./art/a.tsa"},
        {"art//a.tsa", "art/./a.tsa"}, {"art/a.tsa/.", "art/a.tsa"}, {"art/a.tsa/", "art/a.tsa"},
        {"a.tsa", "b/a.tsa"},          {".", "./."},                {"/", "/."},
        {"/", "."},                    {"", "."},                   {"x", "./x/"},
        {"../a.tsa", "a.tsa"},         {"/a.tsa", "a.tsa"},         {"/./a.tsa", "//a.tsa"},
    };
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a + " and " + b);
        EXPECT_EQ(SameComparableName(a, b), ComparableName(a) == ComparableName(b));
        EXPECT_EQ(SameComparableName(b, a), ComparableName(a) == ComparableName(b));
    }
}

}  // namespace
