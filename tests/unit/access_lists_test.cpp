// Access lists as the kernel keeps them: which let every user read and
// search a folder, entry by entry and through the mask.
#include "platform/posix/access_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Bit values of the tag field in Linux's extended-attribute form of an access list. An entry
// carries exactly one of them.
enum Tag : std::uint16_t {
    user_obj = 0x01,
    user = 0x02,
    group_obj = 0x04,
    group = 0x08,
    mask = 0x10,
    other = 0x20
};

// One entry before encoding, its members in the order in which list_of writes them; rights are
// octal rwx bits, so 05 is r-x.
struct Entry {
    std::uint16_t tag;
    std::uint16_t rights;
    std::uint32_t id;
};

// Encodes a four-byte version and then eight bytes per entry, so three entries give 28 bytes.
// Entries keep the order given; nothing is sorted or checked, which lets a test build a list that
// must be refused.
std::vector<unsigned char> list_of(const std::vector<Entry>& entries, std::uint32_t version = 2) {
    std::vector<unsigned char> bytes;
    // Lowest byte first whatever the host's byte order: version 2 becomes 02 00 00 00.
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    put(version, 4);
    for (const Entry& entry : entries) {
        put(entry.tag, 2);
        put(entry.rights, 2);
        put(entry.id, 4);
    }
    return bytes;
}

bool grants(const std::vector<unsigned char>& bytes) {
    return posix::access_list_grants_everyone(bytes.data(), bytes.size());
}

// The id of entries that name nobody; only user and group entries carry a real one.
constexpr std::uint32_t none = 0xFFFFFFFF;

TEST(AccessLists, EveryNamedEntryNeedsReadAndSearchWithinTheMask) {
    struct Case {
        const char* what;
        std::initializer_list<Entry> middle;  // between the owner and the others
        bool everyone;
    };
    // The mask limits named users, the owning group and named groups: rights 07 under mask 06
    // leave 06, which lacks search (01), so that case expects false.
    const Case cases[] = {
        {"the owner alone may write", {{group_obj, 05, none}, {mask, 05, none}}, true},
        {"a named user with r-x", {{user, 05, 65534}, {group_obj, 05, none}, {mask, 05, none}}, true},
        {"a named user with rwx", {{user, 07, 65534}, {group_obj, 05, none}, {mask, 07, none}}, true},
        {"a named user with none", {{user, 00, 65534}, {group_obj, 05, none}, {mask, 05, none}}, false},
        {"a named user with r--", {{user, 04, 65534}, {group_obj, 05, none}, {mask, 05, none}}, false},
        {"a named user with --x", {{user, 01, 65534}, {group_obj, 05, none}, {mask, 05, none}}, false},
        {"a named group with -w-", {{group_obj, 05, none}, {group, 02, 4242}, {mask, 07, none}}, false},
        {"a named group with r-x", {{group_obj, 05, none}, {group, 05, 4242}, {mask, 05, none}}, true},
        {"the owning group with r--", {{user, 05, 7}, {group_obj, 04, none}, {mask, 05, none}}, false},
        {"a mask of rw- over rwx entries", {{user, 07, 7}, {group_obj, 07, none}, {mask, 06, none}}, false},
        {"a mask of --x", {{user, 05, 7}, {group_obj, 05, none}, {mask, 01, none}}, false},
        {"no mask: the entries as they stand", {{group_obj, 05, none}}, true},
    };
    for (const Case& c : cases) {
        // Each middle part is tried with four rights for the others; 05 and 07 hold both needed
        // bits, 04 and 01 lack one.
        for (std::uint16_t others : {05, 07, 04, 01}) {
            std::vector<Entry> all{{user_obj, 07, none}};
            all.insert(all.end(), c.middle.begin(), c.middle.end());
            all.push_back({other, others, none});
            EXPECT_EQ(grants(list_of(all)), c.everyone && (others & 05) == 05)
                << c.what << ", others " << others;
        }
    }
}

TEST(AccessLists, AListNotWellFormedGrantsNothing) {
    std::vector<unsigned char> good =
        list_of({{user_obj, 07, none}, {group_obj, 05, none}, {other, 05, none}});
    // The whole list has to be granted first, or the refusals below would prove nothing.
    ASSERT_TRUE(grants(good));
    EXPECT_FALSE(grants(list_of({{user_obj, 07, none}, {group_obj, 05, none}, {other, 05, none}}, 1)));
    // Of the 28 bytes, 3 end inside the version, 27 and 24 inside the last entry; at 24 its tag
    // and rights are present but its id is gone.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, good.size() - 1, good.size() - 4})
        EXPECT_FALSE(posix::access_list_grants_everyone(good.data(), cut)) << cut;
}

}  // namespace
