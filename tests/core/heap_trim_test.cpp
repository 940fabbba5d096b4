#include "core/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Bytes the heaps hold from the system (the main heap and every thread's).
std::size_t held_by_heaps() { return ::mallinfo2().arena; }

}  // namespace

// A thread's heap keeps what it freed at its end (up to the trim threshold, and malloc_trim does
// not touch it) until the thread gives it back.
TEST(HeapTrim, AThreadGivesBackTheEndOfItsHeap) {
    g_TuneHeap();
    std::size_t before = 0;
    std::size_t kept = 0;
    std::size_t after = 0;
    std::thread([&] {
        std::vector<void*> blocks;
        blocks.reserve(12);
        before = held_by_heaps();
        for (int i = 0; i < 12; ++i) {
            void* block = std::malloc(256 * 1024);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, 256 * 1024);
            blocks.push_back(block);
        }
        for (void* block : blocks) {
            std::free(block);
        }
        ::malloc_trim(0);
        kept = held_by_heaps();
        g_TrimThreadHeap();
        after = held_by_heaps();
    }).join();
    EXPECT_GE(kept, before + 2 * 1024 * 1024) << "the heap gave the blocks back by itself";
    EXPECT_LT(after, before + 512 * 1024);
}

// Which ends of a crowd of sessions trim the heap: each of the crowd's last quarter (so what the
// last ones held goes back too), and none once the crowd has gone or when it was small.
TEST(HeapTrim, TheEndsOfACrowdsLastQuarterTrim) {
    struct Row {
        const char* name;
        // '+' a session opens, '-' one ends.
        std::string steps;
        std::string trims;  // per '-': 't' trims, '.' does not
    };
    const std::string crowd(16, '+');
    const Row rows[] = {
        {"a crowd that ends, then a few", crowd + std::string(16, '-') + "+-+-",
         "...........ttttt.."},
        {"a crowd that leaves two behind", crowd + std::string(14, '-') + "+-+-+-",
         "...........ttttt."},
        {"too few for a crowd", std::string(7, '+') + std::string(7, '-'), "......."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHeapTrimOnDrain sessions(8);
        std::string trims;
        for (char step : row.steps) {
            if (step == '+') {
                sessions.Opened();
            } else {
                trims += sessions.Closed() ? 't' : '.';
            }
        }
        EXPECT_EQ(trims, row.trims);
    }
}

// The walk of every heap is asked for only while several sessions wait after a flood at once:
// one transfer that pauses again and again never asks for it.
TEST(HeapTrim, OnlySeveralQuietSessionsAtOnceTrim) {
    struct Row {
        const char* name;
        // 'q' a session goes quiet, 'b' one is busy again.
        std::string steps;
        std::string trims;  // per 'q': 't' trims, '.' does not
    };
    const Row rows[] = {
        {"one session pausing again and again", "qbqbqbqb", "...."},
        {"three at once", "qqq", "..t"},
        {"each further one while three wait", "qqqqq", "..ttt"},
        {"one busy again before the third", "qqbq", "..."},
        {"the crowd comes back after a busy spell", "qqqbbbqqq", "..t..t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHeapTrimWhenQuiet sessions(3);
        std::string trims;
        for (char step : row.steps) {
            if (step == 'q') {
                trims += sessions.Quiet() ? 't' : '.';
            } else {
                sessions.Busy();
            }
        }
        EXPECT_EQ(trims, row.trims);
        EXPECT_EQ(sessions.QuietCount(),
                  static_cast<int>(std::count(row.steps.begin(), row.steps.end(), 'q') -
                                   std::count(row.steps.begin(), row.steps.end(), 'b')));
    }
}
