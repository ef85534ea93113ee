// The mount points of the mount table, decoded from the octal escapes
// that the kernel writes for a blank, a tab, a line feed and a backslash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/posix/drives.h"

namespace {

std::string decoded(const char* escaped, std::size_t size = 4096) {
    char out[4096];
    std::size_t length = posix::decode_mount_point(escaped, out, size);
    EXPECT_EQ(length, std::strlen(out));
    return std::string(out, length);
}

TEST(MountPoint, EscapesBecomeTheirBytes) {
    struct Case {
        const char* escaped;
        const char* point;
    };
    const Case cases[] = {
        {"/", "/"},
        {"/mnt/plain", "/mnt/plain"},
        {"/mnt/my\\040disk", "/mnt/my disk"},
        {"/mnt/two\\040\\040blanks\\040", "/mnt/two  blanks "},
        {"/mnt/tab\\011here", "/mnt/tab\there"},
        {"/mnt/line\\012feed", "/mnt/line\nfeed"},
        {"/mnt/back\\134slash", "/mnt/back\\slash"},
        {"/mnt/back\\134040", "/mnt/back\\040"},  // a decoded backslash starts no escape
        {"\\040", " "},
        {"/mnt/\\377", "/mnt/\xff"},
        // What no escape is stays as it is: a backslash near the end, or
        // one before a byte that is no octal digit.
        {"/mnt/end\\", "/mnt/end\\"},
        {"/mnt/end\\04", "/mnt/end\\04"},
        {"/mnt/x\\9ab", "/mnt/x\\9ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(decoded(c.escaped), std::string(c.point)) << c.escaped;
}

TEST(MountPoint, CutToTheBuffer) {
    EXPECT_EQ(decoded("/mnt/my\\040disk", 9), "/mnt/my ");
    EXPECT_EQ(decoded("/mnt/my\\040disk", 8), "/mnt/my");
    EXPECT_EQ(decoded("/mnt", 1), "");
}

}  // namespace
