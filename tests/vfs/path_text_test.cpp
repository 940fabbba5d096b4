#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vfs/path_text.h"
#include "vfs/vfs_fixture.h"

namespace {

using PathText = VfsTest;

TEST_F(PathText, ModesAreNeverSetThroughALink) {
    // A folder or file just made can be swapped for a link before its bits are set.
    ::chmod(Outside("secret.txt").c_str(), 0600);
    Symlink(Outside("secret.txt"), Home("made"));
    EXPECT_FALSE(SetModeNoFollow(Home("made"), 0777));
    EXPECT_EQ(Mode(Outside("secret.txt")), 0600u);
    MakeDirs(Home("folder"));
    EXPECT_TRUE(SetModeNoFollow(Home("folder"), 0750));
    EXPECT_EQ(Mode(Home("folder")), 0750u);
}

}  // namespace
