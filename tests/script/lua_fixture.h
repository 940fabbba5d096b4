#pragma once

#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

// Owns one state for a test and runs chunks in it.
class LuaStateHolder {
public:
    explicit LuaStateHolder(lua_State* state) : state_(state) {}
    ~LuaStateHolder() {
        if (state_) {
            lua_close(state_);
        }
    }
    LuaStateHolder(const LuaStateHolder&) = delete;
    LuaStateHolder& operator=(const LuaStateHolder&) = delete;

    lua_State* get() const { return state_; }

    // Runs the chunk and returns its first result as text ("nil", "true", "false" for those);
    // a Lua error comes back as "error: " and its message.
    std::string Eval(const std::string& chunk) const {
        const int top = lua_gettop(state_);
        if (luaL_dostring(state_, chunk.c_str()) != 0) {
            std::string message = std::string("error: ") + lua_tostring(state_, -1);
            lua_settop(state_, top);
            return message;
        }
        std::string result = "nil";
        if (lua_gettop(state_) > top) {
            const int type = lua_type(state_, top + 1);
            if (type == LUA_TBOOLEAN) {
                result = lua_toboolean(state_, top + 1) ? "true" : "false";
            } else if (type == LUA_TSTRING || type == LUA_TNUMBER) {
                size_t length = 0;
                const char* text = lua_tolstring(state_, top + 1, &length);
                result.assign(text, length);
            } else if (type != LUA_TNIL) {
                result = lua_typename(state_, type);
            }
        }
        lua_settop(state_, top);
        return result;
    }

private:
    lua_State* state_;
};
