// The ranked list and the closeness score, as labelled tables of cases.
#include "rank/candidates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/globals.h"

namespace {

class CandidateList : public ::testing::Test {
   protected:
    void SetUp() override {
        std::memset(candidates, 0, sizeof candidates);
        candidate_count = 0;
        dbcs_active = 0;
        current_drive = 'C';
    }

    static void add(const char* path, int score, int offset = 3, int resolve = 0) {
        std::strcpy(work_path, path);
        add_candidate(score, offset, resolve);
    }

    static std::vector<std::string> paths() {
        std::vector<std::string> result;
        for (int i = 0; i < candidate_count; ++i) result.emplace_back(candidates[i].path);
        return result;
    }

    static std::vector<int> keys() {
        std::vector<int> result;
        for (int i = 0; i < candidate_count; ++i) result.push_back(candidates[i].key);
        return result;
    }
};

TEST_F(CandidateList, FirstMatchGoesToIndexZero) {
    add("C:/OS2", 10, 3, 1);
    ASSERT_EQ(candidate_count, 1);
    EXPECT_EQ(candidates[0].key, 20);
    EXPECT_EQ(candidates[0].match_offset, 3);
    EXPECT_EQ(candidates[0].resolve, 1);
    EXPECT_STREQ(candidates[0].path, "C:/OS2");
}

TEST_F(CandidateList, EqualScoresKeepTheirOrder) {
    add("C:/A", 12);
    add("C:/B", 12);
    add("C:/C", 12);
    add("C:/D", 11);
    EXPECT_EQ(paths(), (std::vector<std::string>{"C:/D", "C:/A", "C:/B", "C:/C"}));
}

TEST_F(CandidateList, EighteenInsertsOfThreeScores) {
    for (int i = 0; i < 18; ++i) add("C:/X", 10 + i % 3);
    EXPECT_EQ(candidate_count, 16);
    EXPECT_EQ(keys(), (std::vector<int>{20, 20, 20, 20, 20, 20, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24}));
}

TEST_F(CandidateList, FullListDropsEqualOrWorseAndLosesItsLastToBetter) {
    for (int i = 0; i < 16; ++i) add(("C:/" + std::to_string(i)).c_str(), i);
    add("C:/equal", 15);
    add("C:/worse", 40);
    EXPECT_EQ(candidate_count, 16);
    EXPECT_EQ(paths().back(), "C:/15");
    add("C:/better", 4);
    EXPECT_EQ(candidate_count, 16);
    EXPECT_EQ(paths()[5], "C:/better");
    EXPECT_EQ(paths().back(), "C:/14");
    // Entries beyond the count are never written.
    add("C:/x", -3);
    EXPECT_EQ(paths()[0], "C:/x");
    EXPECT_EQ(candidate_count, 16);
}

TEST_F(CandidateList, NegativeScoresSortFirst) {
    add("C:/zero", 0);
    add("C:/minus", -1);
    EXPECT_EQ(paths(), (std::vector<std::string>{"C:/minus", "C:/zero"}));
}

TEST_F(CandidateList, HighBytesNeedDoubleByteMode) {
    add("C:/caf\xc3\xa9", 1);
    EXPECT_EQ(candidate_count, 0);
    dbcs_active = 1;
    add("C:/caf\xc3\xa9", 1);
    EXPECT_EQ(candidate_count, 1);
}

TEST_F(CandidateList, DuplicatesStandTwice) {
    add("D:/APPS", 13);
    add("C:/X", 13);
    add("D:/APPS", 13);
    EXPECT_EQ(paths(), (std::vector<std::string>{"D:/APPS", "C:/X", "D:/APPS"}));
}

TEST_F(CandidateList, InsertPosition) {
    for (int score : {1, 2, 2, 5}) add("C:/X", score);  // keys 2, 4, 4, 10
    struct Case {
        int target;
        int position;
    } cases[] = {
        // At or below the first key: the front.
        {0, 0},
        {2, 0},
        // Up to a run of equal keys: the first of the run.
        {3, 1},
        {4, 1},
        {5, 3},
        {10, 3},
        // Beyond the last key: the end of the list.
        {11, 4},
        {100, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(find_insert_position(c.target), c.position) << c.target;
    candidate_count = 0;
    EXPECT_EQ(find_insert_position(7), 0);
}

struct ScoreCase {
    const char* reference;
    const char* path;
    int base;
    int score;
};

void expect_scores(std::initializer_list<ScoreCase> cases) {
    current_drive = 'C';
    for (const ScoreCase& c : cases) {
        std::strcpy(work_path, c.path);
        EXPECT_EQ(score_path(c.reference, c.base), c.score) << c.reference << " " << c.path;
    }
}

// Each "/" that the path and the current directory share before their
// first difference takes 3 from the base: the current directory itself, a
// sibling, a directory below it, six levels deep.
TEST(ScorePath, EachSharedSlashTakesThree) {
    expect_scores({
        {"/OS2/APPS", "C:/OS2/APPS", 11, 8},
        {"/OS2/APPS", "C:/OS2/APPS", 12, 9},
        {"/OS2/APPS", "C:/OS2/DLL", 11, 8},
        {"/OS2/APPS", "C:/OS2/APPS/DATA/LOG", 13, 10},
        {"/A/B/C/D/E/F/G", "C:/A/B/C/D/E/F/G/H", 17, -1},
    });
}

// A level shared without the "/" after it earns nothing: a parent, a name
// that only begins alike, nothing shared, a child of the current
// directory, the root as the current directory.
TEST(ScorePath, NoSharedSlashNoCredit) {
    expect_scores({
        {"/OS2/APPS", "C:/OS2", 10, 10},
        {"/OS2/APPS", "C:/OS2X", 10, 10},
        {"/OS2/APPS", "C:/APPS", 10, 10},
        {"/OS2", "C:/OS2/TOOLS", 12, 12},
        {"/", "C:/OS2/APPS", 11, 11},
    });
}

// The path is compared in upper case from a to z only; other bytes must be
// equal.
TEST(ScorePath, OnlyAToZIgnoreCase) {
    expect_scores({
        {"/OS2/APPS", "C:/os2/apps/x", 13, 10},
        {"/\xC9T\xC9/X", "C:/\xC9t\xC9/X/Y", 13, 10},
        {"/\xC9T\xC9/X", "C:/\xE9T\xC9/X/Y", 13, 13},
    });
}

// A path on another drive than the current one costs 5, after the credit
// for the levels it shares.
TEST(ScorePath, AnotherDriveCostsFive) {
    expect_scores({
        {"/OS2/APPS", "D:/OS2/APPS", 11, 13},
    });
}

// The current directory as the score compares it: under the nearer rule
// with its closing "/", except at a root and where it would not fit; by
// default as it is.
TEST(RankRule, TheNearerRuleClosesTheReference) {
    struct Case {
        int nearer;
        const char* reference;
        std::size_t size;
        const char* result;
    } cases[] = {
        {0, "/OS2/APPS", path_size, "/OS2/APPS"},
        {1, "/OS2/APPS", path_size, "/OS2/APPS/"},
        {1, "/OS2", path_size, "/OS2/"},
        {1, "/", path_size, "/"},
        // "/OS2" and the "/" and the NUL: six bytes, not five.
        {1, "/OS2", 6, "/OS2/"},
        {1, "/OS2", 5, "/OS2"},
    };
    for (const Case& c : cases) {
        nearer_rank = c.nearer;
        char reference[path_size];
        std::strcpy(reference, c.reference);
        take_rank_rule(reference, c.size);
        EXPECT_STREQ(reference, c.result) << c.nearer << " " << c.reference << " " << c.size;
    }
    nearer_rank = 0;
}

// Under the nearer rule a directory inside the current one earns 3 more, for
// the current directory's own level; the current directory itself, its
// parent, a sibling, a name that only begins alike and the root earn what
// they earn by default.
TEST(RankRule, NearerCreditsTheCurrentDirectorysOwnLevel) {
    nearer_rank = 1;
    struct Case {
        const char* reference;
        const char* path;
        int base;
        int score;
    } cases[] = {
        {"/OS2/APPS", "C:/OS2/APPS/X", 12, 6},  {"/OS2/APPS", "C:/OS2/APPS/X/Y", 13, 7},
        {"/OS2/APPS", "C:/OS2/APPS", 11, 8},    {"/OS2/APPS", "C:/OS2", 10, 10},
        {"/OS2/APPS", "C:/OS2/DLL", 11, 8},     {"/OS2/APPS", "C:/OS2/APPSX/Y", 12, 9},
        {"/OS2", "C:/OS2/TOOLS", 12, 9},        {"/", "C:/OS2/APPS", 11, 11},
        {"/OS2/APPS", "D:/OS2/APPS/X", 12, 11},
    };
    current_drive = 'C';
    for (const Case& c : cases) {
        char reference[path_size];
        std::strcpy(reference, c.reference);
        take_rank_rule(reference, sizeof reference);
        std::strcpy(work_path, c.path);
        EXPECT_EQ(score_path(reference, c.base), c.score) << c.reference << " " << c.path;
    }
    nearer_rank = 0;
}

// KIV_RANK asks for the nearer rule with "nearer" alone.
TEST(RankRule, OnlyNearerAsksForIt) {
    EXPECT_TRUE(asks_nearer_rank("nearer"));
    for (const char* value : {"", "Nearer", "NEARER", "nearer ", "near", "default"})
        EXPECT_FALSE(asks_nearer_rank(value)) << value;
    EXPECT_FALSE(asks_nearer_rank(nullptr));
}

// A place the user named goes in at score 0, after every entry of score 0
// and before the others, whatever its bytes (0x80 and above in a
// single-byte locale too).
TEST_F(CandidateList, NamedPlaceIsNoMatch) {
    add("C:/A", 0);
    add("C:/B", 4);
    std::strcpy(work_path, "C:/caf\xC3\xA9");
    add_named_place();
    EXPECT_EQ(paths(), (std::vector<std::string>{"C:/A", "C:/caf\xC3\xA9", "C:/B"}));
    EXPECT_EQ(candidates[1].key, 0);
    EXPECT_EQ(candidates[1].match_offset, 2);
    EXPECT_EQ(candidates[1].resolve, 0);
}

}  // namespace
