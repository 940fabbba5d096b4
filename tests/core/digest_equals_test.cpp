/*
 * Compares a 32-character digest with equal, altered, shortened and lengthened texts through
 * g_DigestEquals, and expects true only for an exact match, letter case included.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest_equals.h"

TEST(DigestEquals, ComparesWholeTextsExactly) {
    const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
    struct Case {
        const char* name;
        std::string other;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same", digest, true},
        {"first character differs", "a00150983cd24fb0d6963f7d28e17f72", false},
        {"last character differs", "900150983cd24fb0d6963f7d28e17f73", false},
        {"upper case", "900150983CD24FB0D6963F7D28E17F72", false},
        {"prefix", digest.substr(0, 31), false},
        {"longer", digest + "0", false},
        {"empty", "", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_DigestEquals(digest, row.other), row.equal);
        // With the arguments swapped, a difference in length is tried both ways: the 31-character
        // prefix stands once on the right and once on the left.
        EXPECT_EQ(g_DigestEquals(row.other, digest), row.equal);
    }
    EXPECT_TRUE(g_DigestEquals("", ""));
}
