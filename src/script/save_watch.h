#pragma once

#include <functional>

#include <lua.hpp>

#include "core/std_string.h"

// Watches the file saves of one script function: made before the change, it forgets the
// thread's earlier failures (and the database stores' refusals), so that afterwards failed()
// tells of this change's saves only.
class SaveWatch {
public:
    SaveWatch();

    bool failed() const;
    // "<what> could not be stored: the disk is full."
    CStdStr refusal(const CStdStr& what) const;
    // Pushes false and the refusal, as the functions that refuse with a reason answer; returns
    // the count of values pushed.
    int refuse(lua_State* state, const CStdStr& what) const;
};

// Makes a change with its saves watched and answers as the functions that refuse with a reason
// do: true, or false and the refusal naming what.
int g_SaveOrRefuse(lua_State* state, const CStdStr& what, const std::function<bool()>& change);
