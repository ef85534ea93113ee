// The short-name test that sets a record's mark, and the case-insensitive
// search of the live scan.
#include "tree/tree_walk.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

struct MarkCase {
    const char* name;
    unsigned char mark;
};

void expect_marks(std::initializer_list<MarkCase> cases) {
    for (const MarkCase& c : cases) EXPECT_EQ(long_name_mark(c.name), c.mark) << c.name;
}

// A base of at most 8 characters and an extension of at most 3 pass, with
// 0x00; a blank and bytes of 0x80 and above are ordinary characters.
TEST(LongNameMark, ShortNamesPass) {
    expect_marks({
        {"readme", 0x00},
        {"readme.txt", 0x00},
        {"abcdefgh.txt", 0x00},
        {"ab.", 0x00},
        {"a b", 0x00},
        {"\x81\x99\x82", 0x00},
        {"x", 0x00},
        {"abcdefgh", 0x00},
        {"abcdefgh.", 0x00},
    });
}

// A name that begins with a period gives the period, whatever follows.
TEST(LongNameMark, LeadingPeriodIsTheMark) {
    expect_marks({
        {".cfg", 0x2E},
    });
}

// A stop character of ".,+=[];" in the base or the extension gives itself;
// a second period is one in the extension.
TEST(LongNameMark, StopCharacterIsTheMark) {
    expect_marks({
        {"abcdefgh+", 0x2B},
        {"a+b", 0x2B},
        {"a.b.c", 0x2E},
        {"a,b", ','},
        {"a=b", '='},
        {"a[b", '['},
        {"a]b", ']'},
        {"a;b", ';'},
        {"a.b+c", '+'},
        {"abcdefgh.tx;", ';'},
    });
}

// A base longer than 8 characters gives its ninth.
TEST(LongNameMark, NinthCharacterOfALongBase) {
    expect_marks({
        {"abcdefghi", 0x69},
        {"Program Files", 0x46},
    });
}

// An extension longer than 3 characters gives its fourth.
TEST(LongNameMark, FourthCharacterOfALongExtension) {
    expect_marks({
        {"notes.text", 0x74},
        {"abc.defg", 'g'},
    });
}

TEST(FindIgnoreCase, Cases) {
    struct Case {
        const char* text;
        const char* pattern;
        int position;  // -1 for none
    } cases[] = {
        {"/os2/apps", "APPS", 5},
        {"/OS2/APPS", "apps", 5},
        {"/os2", "", 0},
        {"", "", 0},
        {"/os", "OS2", -1},
        {"/os2os2", "OS2", 1},
        {"/caf\xe9", "CAF\xc9", -1},
        {"/caf\xe9", "CAF\xe9", 1},
        {"/a-b", "-", 2},
        {"/x[y", "[Y", 2},
        {"/AB", "/ab", 0},
        {"/ab", "B/", -1},
    };
    for (const Case& c : cases) {
        const char* hit = find_ignore_case(c.text, c.pattern);
        EXPECT_EQ(hit == nullptr ? -1 : static_cast<int>(hit - c.text), c.position)
            << c.text << " " << c.pattern;
    }
}

}  // namespace
