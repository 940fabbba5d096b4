#include "accounts/store_lanes.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

// What the stores of one back end did with the server's own files, and how many further
// connections they opened.
struct Counts {
    int opened = 0;
    int reserved = 0;
};

// The fake store, as a database (further connections) or as the account files (one object that
// keeps a reserve).
class CountingStore : public FakeStore {
public:
    CountingStore(FakeStoreState& state, bool database, Counts& counts)
        : FakeStore(state), m_state(state), m_bDatabase(database), m_counts(counts) {}

    bool WriteWithReserve(const CStdStr& /*path*/, const std::function<bool()>& write) override {
        ++m_counts.reserved;
        return write();
    }
    Opener MoreConnections() const override {
        if (!m_bDatabase) {
            return {};
        }
        FakeStoreState* state = &m_state;
        Counts* counts = &m_counts;
        return [state, counts] {
            ++counts->opened;
            return std::make_unique<CountingStore>(*state, true, *counts);
        };
    }

private:
    FakeStoreState& m_state;
    bool m_bDatabase;
    Counts& m_counts;
};

std::shared_ptr<CStoreLanes> Lanes(FakeStoreState& state, bool database, Counts& counts) {
    return std::make_shared<CStoreLanes>(std::make_unique<CountingStore>(state, database, counts),
                                         4, std::chrono::seconds(30), nullptr);
}

// A write of the server's own files takes no database connection: with the one open busy (a
// call waiting on a hanging database) it neither opens another nor waits. The account files
// lend their reserve to it.
TEST(StoreLanes, OwnFileWritesTakeNoDatabaseConnection) {
    FakeStoreState state;
    Counts database;
    const auto database_lanes = Lanes(state, true, database);
    {
        const CStoreLanes::Lease busy = CStoreLanes::Take(database_lanes);
        bool written = false;
        EXPECT_TRUE(CStoreLanes::WriteWithReserve(database_lanes, "settings.xml", [&] {
            written = true;
            return true;
        }));
        EXPECT_TRUE(written);
        EXPECT_EQ(database.opened, 0);
        EXPECT_EQ(database.reserved, 0);
    }

    Counts files;
    const auto file_lanes = Lanes(state, false, files);
    EXPECT_FALSE(CStoreLanes::WriteWithReserve(file_lanes, "settings.xml", [] { return false; }));
    EXPECT_EQ(files.reserved, 1);
}

// A connection opened beside the first closes once it has been idle for its life, whether or
// not another call comes; the first stays open.
TEST(StoreLanes, AnIdleExtraConnectionClosesWithoutAnotherCall) {
    FakeStoreState state;
    Counts counts;
    const auto lanes = std::make_shared<CStoreLanes>(
        std::make_unique<CountingStore>(state, true, counts), 4, std::chrono::seconds(30), nullptr,
        std::chrono::milliseconds(50));
    {
        const CStoreLanes::Lease first = CStoreLanes::Take(lanes);
        const CStoreLanes::Lease second = CStoreLanes::Take(lanes);
    }
    ASSERT_EQ(counts.opened, 1);
    const auto alive = [&] {
        std::lock_guard<std::recursive_mutex> lock(state.mutex);
        return state.stores_alive;
    };
    EXPECT_EQ(alive(), 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(alive(), 1);
}

}  // namespace
