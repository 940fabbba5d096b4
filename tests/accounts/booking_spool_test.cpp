/*
 * Checks how bookings that could not be stored are kept in a file and later merged into what the
 * store holds. An entry pairs the wanted counters with its bases, the records the store may
 * already hold; Merge compares a held record with them to decide what to write, so that no booking
 * counts twice. The file tests follow the cycle of Load, Keep or AddBase, Save, and a second spool
 * that loads the same path.
 */
#include "accounts/booking_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The address is the same throughout, so records built here differ only in their numbers.
CBookedCounters Counters(int64_t received, int64_t quota, int logins = 1) {
    CBookedCounters counters;
    counters.TotalReceivedBytes = received;
    counters.CurrentQuota = quota;
    counters.LoginCount = logins;
    counters.LastLoginIp = "10.0.0.1";
    return counters;
}

class BookingSpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/booking_spool_test.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/bookings-kept.xml";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    bool Exists() const {
        struct stat info {};
        return ::stat(path_.c_str(), &info) == 0;
    }

    std::string dir_;
    std::string path_;
};

// What a store holding `held` is to take: nothing when it holds the value, the value when it
// holds a record the entry knows, the kept difference on top of any other.
TEST(BookingSpoolMerge, StoresTheKeptBookingsOnce) {
    const CBookedCounters stored = Counters(1000, 1000);
    const CBookedCounters lost_write = Counters(3000, 3000, 2);
    CBookingSpool::Entry entry;
    entry.Value = Counters(5000, 5000, 3);
    entry.Bases = {stored, lost_write};
    struct Case {
        const char* name;
        CBookedCounters held;
        std::optional<CBookedCounters> expected;
    };
    // In the last row the held record is 500 received bytes and 2 logins past the lost write. The
    // kept difference from that write is 2000 bytes, 2000 quota and 1 login, giving 5500, 5000 and
    // 5. Measured from the older base it would be 4000, 4000 and 2, and the lost write would count
    // twice.
    const Case cases[] = {
        {"the store holds the value", entry.Value, std::nullopt},
        {"the store holds the last stored record", stored, entry.Value},
        {"the store took the write whose answer was lost", lost_write, entry.Value},
        {"another writer added to the lost write's record", Counters(3500, 3000, 4),
         Counters(5500, 5000, 5)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::optional<CBookedCounters> merged = CBookingSpool::Merge(entry, row.held);
        // An empty result means there is nothing to write. The assertion also guards the
        // dereference of the expected value below.
        ASSERT_EQ(merged.has_value(), row.expected.has_value());
        if (merged) {
            EXPECT_EQ(*merged, *row.expected);
        }
    }
}

TEST(BookingSpoolMerge, TheResetTimeTellsNothingOfWhichWriteTheStoreHolds) {
    CBookingSpool::Entry entry;
    entry.Value = Counters(5000, 5000);
    entry.Value.LimitResetTime = 1700000000;
    entry.Bases = {Counters(1000, 1000)};
    // The held record differs from the value in its reset time alone and must still count as the
    // value. Taken for a foreign record, it would get the kept 4000 bytes again and end at 9000.
    CBookedCounters held = entry.Value;
    held.LimitResetTime = 0;
    EXPECT_FALSE(CBookingSpool::Merge(entry, held).has_value());
}

TEST_F(BookingSpoolTest, KeptEntriesReadBackFromAnOwnerOnlyFileThatGoesOnceEmpty) {
    CBookingSpool spool(path_);
    // The file does not exist yet, which counts as a successful load of an empty spool.
    ASSERT_TRUE(spool.Load());
    EXPECT_TRUE(spool.Empty());
    spool.SetStoreDescription("the MySQL database \"t\" on 127.0.0.1:3306");
    spool.Keep("qa", Counters(5000, 5000), {Counters(1000, 1000)}, 1700000000);
    spool.Keep("qb", Counters(7, 7), {}, 1700000001);
    // The added base goes behind the one given to Keep, and that order must survive the file.
    spool.AddBase("qa", Counters(3000, 3000));
    ASSERT_TRUE(spool.Save());
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CBookingSpool read(path_);
    ASSERT_TRUE(read.Load());
    EXPECT_EQ(read.Names(), (std::vector<CStdStr>{"qa", "qb"}));
    const CBookingSpool::Entry* qa = read.Find("qa");
    ASSERT_NE(qa, nullptr);
    EXPECT_EQ(qa->Value, Counters(5000, 5000));
    EXPECT_EQ(qa->Bases,
              (std::vector<CBookedCounters>{Counters(1000, 1000), Counters(3000, 3000)}));
    EXPECT_EQ(qa->Since, 1700000000);
    EXPECT_TRUE(read.Find("qb")->Bases.empty());

    read.Remove("qa");
    read.Remove("qb");
    // Saving a spool without entries deletes the file instead of writing an empty one.
    ASSERT_TRUE(read.Save());
    EXPECT_FALSE(Exists());
}

TEST_F(BookingSpoolTest, AFileThatDoesNotReadWholeIsNeverWrittenOver) {
    {
        // The inner block closes the stream, so the text is on disk before Load reads it. "12x"
        // starts with digits, so a lenient number parser would take it as 12.
        std::ofstream out(path_);
        out << "<?xml version=\"1.0\" ?>\n<BOOKINGS_KEPT><User Name=\"qa\"><Value "
               "CurrentQuota=\"12x\"/></User></BOOKINGS_KEPT>\n";
    }
    CBookingSpool spool(path_);
    EXPECT_FALSE(spool.Load());
    EXPECT_FALSE(spool.Readable());
    // The failed load keeps blocking Save even after a new entry, because writing would destroy
    // bookings that could not be read.
    spool.Keep("qb", Counters(7, 7), {}, 1);
    EXPECT_FALSE(spool.Save());
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("12x"), std::string::npos);
}

}  // namespace
