// The markers of a bracketed paste as the one-key read follows them through
// a burst: whole, split between pieces, behind bytes that begin a marker
// and do not end it.
#include "platform/posix/paste_markers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* label;
    bool inside;  // at the start of the burst
    std::vector<std::string> pieces;
    bool inside_after;
};

// Whether the burst ends inside a paste, fed piece by piece to one tracker.
bool inside_after(bool inside, const std::vector<std::string>& pieces) {
    posix::PasteMarkers markers = {inside, 0};
    for (const std::string& piece : pieces)
        for (char byte : piece) markers.see(static_cast<unsigned char>(byte));
    return markers.inside;
}

TEST(PasteMarkers, FollowsStartAndEndThroughTheBurst) {
    const Case cases[] = {
        {"a plain paste", false, {"echo TYPED\n"}, false},
        {"a start", false, {"1\x1b[200~ls\n"}, true},
        {"a start and its end", false, {"\x1b[200~ls\n\x1b[201~echo AFTER\n"}, false},
        {"the rest of a paste whose start was read", true, {"touch FILE\n"}, true},
        {"its end", true, {"touch FILE\n\x1b[201~"}, false},
        {"an end split at every byte", true, {"a\x1b", "[", "2", "0", "1", "~"}, false},
        {"a start split between pieces", false, {"x\x1b[2", "00~abc"}, true},
        {"an end behind an ESC", true, {"\x1b\x1b[201~"}, false},
        {"an end behind a sequence that began as one", true, {"\x1b[20\x1b[201~"}, false},
        {"an end behind another sequence", true, {"\x1b[A\x1b[201~"}, false},
        {"a start marker inside a paste", true, {"\x1b[200~"}, true},
        {"an end marker outside a paste", false, {"\x1b[201~"}, false},
        {"an end marker cut short", true, {"\x1b[201"}, true},
        {"a second paste", false, {"\x1b[200~a\x1b[201~", "\x1b[200~b"}, true},
        {"ESC [ 2 0 1 with another final byte", true, {"\x1b[201x"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(inside_after(c.inside, c.pieces), c.inside_after) << c.label;
}

}  // namespace
