/*
 * Exercises the static pool that lends Lua states to web pages. Constructing a CLuaStateManager
 * fills the pool, PopState lends a state or returns null when none is left, PushState takes it
 * back, and the destructor closes what the pool holds at that moment. A popped state belongs to
 * its holder until it is pushed. Registered modules run while a state is built, so TestModule can
 * make building fail through g_module_fails.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "script/lua_state_manager.h"

namespace {

// Expects a chunk that returns one value and leaves the stack as it found it: either the result is
// popped, or the error message once it has been reported as a test failure.
bool RunsTrue(lua_State* state, const char* code) {
    if (luaL_dostring(state, code) != 0) {
        ADD_FAILURE() << lua_tostring(state, -1);
        lua_pop(state, 1);
        return false;
    }
    const bool result = lua_toboolean(state, -1);
    lua_pop(state, 1);
    return result;
}

std::atomic<bool> g_module_fails{false};

int TestModule(lua_State* state) {
    if (g_module_fails) {
        // luaL_error does not return but unwinds out of the registrar, so the global below stays
        // unset.
        return luaL_error(state, "module broken");
    }
    lua_pushstring(state, "registered");
    lua_setglobal(state, "test_module");
    return 0;
}

// Registrars stay for the life of the process; the test module is added once.
void AddTestModule() {
    static std::once_flag once;
    std::call_once(once, [] { CLuaStateManager::AddModuleRegistrar(TestModule); });
}

}  // namespace

TEST(LuaStatePool, HoldsOneReadyStatePerWorker) {
    {
        CLuaStateManager pool(4);
        EXPECT_TRUE(CLuaStateManager::m_bUseStateManager);
        EXPECT_EQ(CLuaStateManager::m_nThreadNum, 4);

        std::set<lua_State*> states;
        for (int i = 0; i < 4; ++i) {
            lua_State* state = CLuaStateManager::PopState();
            ASSERT_NE(state, nullptr);
            states.insert(state);
            EXPECT_TRUE(RunsTrue(state,
                                 "return string.format('%d', 7) == '7' and math.floor(1.5) == 1 "
                                 "and type(table.concat) == 'function' and io ~= nil "
                                 "and os.time() > 0 and coroutine ~= nil and debug ~= nil"));
        }
        EXPECT_EQ(states.size(), 4u);
        // With four states out, a fifth request gets null at once instead of waiting for one to
        // come back.
        EXPECT_EQ(CLuaStateManager::PopState(), nullptr);

        // Globals a page leaves behind stay with the state.
        lua_State* kept = *states.begin();
        ASSERT_TRUE(RunsTrue(kept, "page_value = 'left'; return true"));
        for (lua_State* state : states) {
            CLuaStateManager::PushState(state);
        }
        lua_State* top = CLuaStateManager::PopState();
        // The set is ordered by address and was pushed back in that order, so its last element
        // went in last. Getting it first shows that the most recently returned state is lent next.
        EXPECT_EQ(top, *states.rbegin());
        CLuaStateManager::PushState(top);
        for (int i = 0; i < 4; ++i) {
            lua_State* state = CLuaStateManager::PopState();
            if (state == kept) {
                EXPECT_TRUE(RunsTrue(state, "return page_value == 'left'"));
            }
            CLuaStateManager::PushState(state);
        }
    }
    EXPECT_EQ(CLuaStateManager::PopState(), nullptr);
}

TEST(LuaStatePool, DestructorClosesOnlyWhatIsBack) {
    lua_State* out = nullptr;
    {
        CLuaStateManager pool(2);
        out = CLuaStateManager::PopState();
        ASSERT_NE(out, nullptr);
    }
    EXPECT_EQ(CLuaStateManager::PopState(), nullptr);
    // The state a page still held is untouched and its holder closes it.
    EXPECT_TRUE(RunsTrue(out, "return 1 + 1 == 2"));
    lua_close(out);

    CLuaStateManager empty(0);
    EXPECT_EQ(CLuaStateManager::m_nThreadNum, 0);
    EXPECT_EQ(CLuaStateManager::PopState(), nullptr);
}

TEST(LuaStatePool, RegisteredModulesRunInEveryNewState) {
    AddTestModule();
    {
        CLuaStateManager pool(2);
        for (int i = 0; i < 2; ++i) {
            lua_State* state = CLuaStateManager::PopState();
            ASSERT_NE(state, nullptr);
            EXPECT_TRUE(RunsTrue(state, "return test_module == 'registered'"));
            CLuaStateManager::PushState(state);
        }
    }

    // A module that fails to register leaves no half-built state in the pool.
    g_module_fails = true;
    {
        CLuaStateManager pool(3);
        // m_nThreadNum tells how many states were really built: 0 here, not the 3 asked for.
        EXPECT_EQ(CLuaStateManager::m_nThreadNum, 0);
        EXPECT_EQ(CLuaStateManager::PopState(), nullptr);
        EXPECT_EQ(CLuaStateManager::NewWebClientState(), nullptr);
    }
    g_module_fails = false;

    // A state made this way is outside the pool, so the caller closes it. The flag has to be
    // cleared first, or building would fail again.
    lua_State* fresh = CLuaStateManager::NewWebClientState();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(RunsTrue(fresh, "return test_module == 'registered'"));
    lua_close(fresh);
}

TEST(LuaStatePool, EachStateServesOneThreadAtATime) {
    constexpr int kStates = 4;
    // Twice as many threads as states makes them compete, so PopState may return null; such a
    // round is counted as a miss and given up.
    constexpr int kThreads = 8;
    CLuaStateManager pool(kStates);
    std::atomic<int> overlaps{0};
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round) {
                lua_State* state = CLuaStateManager::PopState();
                if (!state) {
                    ++misses;
                    std::this_thread::yield();
                    continue;
                }
                lua_pushinteger(state, t);
                lua_setglobal(state, "owner");
                // Yielding between the write and the read gives another thread the chance to
                // overwrite owner, should both hold the same state.
                std::this_thread::yield();
                lua_getglobal(state, "owner");
                if (lua_tointeger(state, -1) != t) {
                    ++overlaps;
                }
                lua_pop(state, 1);
                CLuaStateManager::PushState(state);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps, 0);
    std::set<lua_State*> states;
    // Draining until null shows what came back: a state lost on the way would leave fewer than 4.
    // They are pushed again so that the pool's destructor can close them.
    for (lua_State* state = CLuaStateManager::PopState(); state;
         state = CLuaStateManager::PopState()) {
        states.insert(state);
    }
    EXPECT_EQ(states.size(), static_cast<size_t>(kStates));
    for (lua_State* state : states) {
        CLuaStateManager::PushState(state);
    }
}
