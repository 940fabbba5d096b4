/*
 * Exercises the two registries behind CMultiBase, which keeps one object per name, and
 * CSingletonBase, which keeps one per class. Both test classes count in static members, so a test
 * can tell whether a call really built or closed an object. Close() deletes the object, so no test
 * follows a pointer after uninstance.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/registry.h"

namespace {

class CountedManager : public CMultiBase<CountedManager> {
public:
    explicit CountedManager(const CStdStr& name) : CMultiBase(name) { ++live; }
    void Close() override {
        --live;
        delete this;
    }
    static inline std::atomic<int> live{0};
};

class OneManager : public CSingletonBase<OneManager> {
public:
    void Close() override {
        ++closed;
        delete this;
    }
    static inline int closed = 0;
};

}  // namespace

TEST(Registry, EmptyAndDuplicateNames) {
    CountedManager::createinstance("");
    EXPECT_EQ(CountedManager::getinstance(""), nullptr);
    EXPECT_EQ(CountedManager::live, 0);

    CountedManager::createinstance("dom");
    CountedManager* first = nullptr;
    {
        // The braces end this guard before uninstance("dom") below, which would otherwise wait for
        // a guard held by its own thread.
        CountedManager::PTR ptr(CountedManager::getinstance("dom"));
        ASSERT_TRUE(ptr.valid());
        first = ptr.get();
        EXPECT_EQ(ptr->domain_name(), "dom");
    }
    // Creating a taken name builds nothing: live stays 1 and the next guard yields the same
    // address.
    CountedManager::createinstance("dom");
    EXPECT_EQ(CountedManager::live, 1);
    {
        CountedManager::PTR ptr(CountedManager::getinstance("dom"));
        EXPECT_EQ(ptr.get(), first);
        CountedManager::PTR other_case(CountedManager::getinstance("DOM"));
        EXPECT_FALSE(other_case.valid());
    }
    CountedManager::uninstance("dom");
    EXPECT_EQ(CountedManager::live, 0);
    CountedManager::PTR gone(CountedManager::getinstance("dom"));
    EXPECT_FALSE(gone.valid());
}

TEST(Registry, UninstanceWaitsForEveryGuard) {
    CountedManager::createinstance("wait");
    auto guards = std::make_unique<std::vector<std::unique_ptr<CountedManager::PTR>>>();
    for (int i = 0; i < 3; ++i) {
        guards->push_back(
            std::make_unique<CountedManager::PTR>(CountedManager::getinstance("wait")));
    }
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        CountedManager::uninstance("wait");
        released = true;
    });
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Checked with three, two and one guards left; only the last pop_back may let the releaser
        // finish.
        EXPECT_FALSE(released);
        guards->pop_back();
    }
    releaser.join();
    EXPECT_TRUE(released);
    CountedManager::PTR after(CountedManager::getinstance("wait"));
    EXPECT_FALSE(after.valid());
}

TEST(Registry, SingletonRecreatedAfterUninstance) {
    OneManager* first = OneManager::instance();
    EXPECT_EQ(OneManager::instance(), first);
    OneManager::uninstance();
    EXPECT_EQ(OneManager::closed, 1);
    EXPECT_FALSE(OneManager::exists());
    // With nothing registered, Close() must not run again, so closed stays 1.
    OneManager::uninstance();
    EXPECT_EQ(OneManager::closed, 1);
    EXPECT_NE(OneManager::instance(), nullptr);
    OneManager::uninstance();
}
