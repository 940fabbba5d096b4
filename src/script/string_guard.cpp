#include "script/string_guard.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <vector>

#include "script/lua_module.h"

namespace {

// Steps of the matcher (one character tested against one pattern item) a call may take: well
// under a second.
constexpr double kMatchStepLimit = 2e8;

// One item of a pattern, as the library's matcher reads it.
struct PatternItem {
    enum Kind { kSingle, kBalance, kFrontier, kBackReference, kEndAnchor } kind = kSingle;
    // The character class of a single item: from its first character to past its last.
    const char* begin = nullptr;
    const char* end = nullptr;
    // '*', '+', '-', '?', or 0.
    char repeat = 0;
};

bool class_matches(unsigned char c, unsigned char letter) {
    bool found = false;
    switch (std::tolower(letter)) {
        case 'a':
            found = std::isalpha(c);
            break;
        case 'c':
            found = std::iscntrl(c);
            break;
        case 'd':
            found = std::isdigit(c);
            break;
        case 'l':
            found = std::islower(c);
            break;
        case 'p':
            found = std::ispunct(c);
            break;
        case 's':
            found = std::isspace(c);
            break;
        case 'u':
            found = std::isupper(c);
            break;
        case 'w':
            found = std::isalnum(c);
            break;
        case 'x':
            found = std::isxdigit(c);
            break;
        case 'z':
            found = c == 0;
            break;
        default:
            return letter == c;
    }
    return std::isupper(letter) ? !found : found;
}

// A set from its '[' to its ']'.
bool set_matches(unsigned char c, const char* p, const char* last) {
    bool wanted = true;
    ++p;
    if (*p == '^') {
        wanted = false;
        ++p;
    }
    for (; p < last; ++p) {
        if (*p == '%' && p + 1 < last) {
            ++p;
            if (class_matches(c, static_cast<unsigned char>(*p))) {
                return wanted;
            }
        } else if (p + 2 < last && p[1] == '-') {
            if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) {
                return wanted;
            }
            p += 2;
        } else if (static_cast<unsigned char>(*p) == c) {
            return wanted;
        }
    }
    return !wanted;
}

bool item_matches(unsigned char c, const PatternItem& item) {
    switch (*item.begin) {
        case '.':
            return true;
        case '%':
            return class_matches(c, static_cast<unsigned char>(item.begin[1]));
        case '[':
            return set_matches(c, item.begin, item.end - 1);
        default:
            return static_cast<unsigned char>(*item.begin) == c;
    }
}

// Past the end of the set that starts at p ('['); null when it does not end.
const char* set_end(const char* p, const char* end) {
    ++p;
    if (p < end && *p == '^') {
        ++p;
    }
    do {
        if (p >= end) {
            return nullptr;
        }
        if (*p++ == '%' && p < end) {
            ++p;
        }
    } while (p >= end || *p != ']');
    return p + 1;
}

// The items of the pattern; false when it is malformed (the library then raises its own error).
bool read_pattern(const char* p, const char* end, std::vector<PatternItem>& items) {
    while (p < end) {
        PatternItem item;
        if (*p == '(' || *p == ')') {
            ++p;
            continue;
        }
        if (*p == '$' && p + 1 == end) {
            item.kind = PatternItem::kEndAnchor;
            items.push_back(item);
            return true;
        }
        item.begin = p;
        if (*p == '%') {
            if (p + 1 >= end) {
                return false;
            }
            const char letter = p[1];
            if (letter == 'b') {
                item.kind = PatternItem::kBalance;
                p += 4;
                items.push_back(item);
                continue;
            }
            if (letter == 'f') {
                if (p + 2 >= end || p[2] != '[' || !(p = set_end(p + 2, end))) {
                    return false;
                }
                item.kind = PatternItem::kFrontier;
                items.push_back(item);
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(letter))) {
                item.kind = PatternItem::kBackReference;
                p += 2;
                items.push_back(item);
                continue;
            }
            p += 2;
        } else if (*p == '[') {
            if (!(p = set_end(p, end))) {
                return false;
            }
        } else {
            ++p;
        }
        item.end = p;
        if (p < end && (*p == '*' || *p == '+' || *p == '-' || *p == '?')) {
            item.repeat = *p++;
        }
        items.push_back(item);
    }
    return true;
}

// The longest run of subject characters the item matches: how far a repeat of it can reach.
double longest_run(const PatternItem& item, const unsigned char* s, std::size_t n) {
    if (*item.begin == '.') {
        return static_cast<double>(n);
    }
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        run = item_matches(s[i], item) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest);
}

struct MatchSteps {
    // At one start, and over all starts of the call: upper bounds of the matcher's steps.
    double at_one_start = 0;
    double in_all = 0;
};

// The run of subject characters the item matches from position at on.
double run_at(const PatternItem& item, const unsigned char* s, std::size_t n, std::size_t at) {
    std::size_t run = 0;
    while (at + run < n && item_matches(s[at + run], item)) {
        ++run;
    }
    return static_cast<double>(run);
}

// Each start is tried; each repeat tries every length it can reach (its longest run), and each
// length runs the rest of the pattern. A repeat with nothing after it ends the match at once,
// and the characters it takes are taken once in all (the next match starts after them), so it
// adds the subject's length once rather than at every start. A malformed pattern counts nothing:
// the library refuses it.
MatchSteps match_steps(const char* pattern, std::size_t pattern_length, const unsigned char* s,
                       std::size_t n, bool anchors, std::size_t anchor_at) {
    const char* p = pattern;
    const char* end = pattern + pattern_length;
    bool anchored = false;
    if (anchors && p < end && *p == '^') {
        anchored = true;
        ++p;
    }
    std::vector<PatternItem> items;
    MatchSteps steps_of_call;
    if (!read_pattern(p, end, items)) {
        return steps_of_call;
    }
    const double length = static_cast<double>(n);
    std::vector<double> cost(items.size() + 1, 1.0);
    for (std::size_t k = items.size(); k-- > 0;) {
        const PatternItem& item = items[k];
        const double rest = cost[k + 1];
        const bool last = k + 1 == items.size();
        double steps = 1.0 + rest;
        switch (item.kind) {
            case PatternItem::kBalance:
            case PatternItem::kBackReference:
                steps = length + rest;
                break;
            case PatternItem::kFrontier:
                steps = 1.0 + rest;
                break;
            case PatternItem::kEndAnchor:
                steps = 1.0;
                break;
            case PatternItem::kSingle:
                if (item.repeat == '?') {
                    steps = last ? 1.0 : 1.0 + 2.0 * rest;
                } else if (item.repeat != 0) {
                    // Anchored, the first item's run starts where the match does.
                    const double run = anchored && k == 0 ? run_at(item, s, n, anchor_at)
                                                          : longest_run(item, s, n);
                    steps = last ? 1.0 : run + (run + 1.0) * rest;
                }
                break;
        }
        cost[k] = std::min(steps, 1e30);
    }
    steps_of_call.at_one_start = cost[0] + length;
    if (anchored) {
        steps_of_call.in_all = steps_of_call.at_one_start;
        return steps_of_call;
    }
    // Starts where the plain items at the front match: elsewhere the attempt ends within them.
    std::size_t front = 0;
    while (front < items.size() && items[front].kind == PatternItem::kSingle &&
           items[front].repeat == 0) {
        ++front;
    }
    if (front == 0) {
        steps_of_call.in_all = (length + 1.0) * cost[0] + length;
        return steps_of_call;
    }
    double starts = 0;
    for (std::size_t i = 0; i + front <= n; ++i) {
        std::size_t k = 0;
        while (k < front && item_matches(s[i + k], items[k])) {
            ++k;
        }
        starts += k == front ? 1.0 : 0.0;
    }
    steps_of_call.in_all =
        (length + 1.0) * static_cast<double>(front) + starts * cost[front] + length;
    return steps_of_call;
}

// Calls the library's function (the upvalue) with the arguments as they are.
int call_library(lua_State* state) {
    const int arguments = lua_gettop(state);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, arguments, LUA_MULTRET);
    return lua_gettop(state);
}

void check_deadline(lua_State* state) {
    if (g_LuaPastDeadline()) {
        luaL_error(state, "lua execution timeout!");
    }
}

enum class PatternCall { kFind, kMatch, kGmatch, kGsub };

// Searches as string.find with the pattern anchored (upvalue 2, the library's find as upvalue
// 1) at each start from first on, looking at the clock between starts; the results of find for
// the first start that matches are left on the stack (their count returned), or none.
int find_start_by_start(lua_State* state, int subject, std::size_t first, std::size_t n) {
    for (std::size_t start = first; start <= n + 1; ++start) {
        // One start may cost up to the limit: the clock is read before each.
        check_deadline(state);
        const int top = lua_gettop(state);
        lua_pushvalue(state, lua_upvalueindex(1));
        lua_pushvalue(state, subject);
        lua_pushvalue(state, lua_upvalueindex(2));
        lua_pushinteger(state, static_cast<lua_Integer>(start));
        lua_call(state, 3, LUA_MULTRET);
        if (!lua_isnil(state, top + 1)) {
            return lua_gettop(state) - top;
        }
        lua_settop(state, top);
    }
    return 0;
}

// Turns find's results (start, end, captures) at the top into match's (the captures, or the
// whole match without any); their count.
int as_match_results(lua_State* state, int subject, int results) {
    const int base = lua_gettop(state) - results;
    if (results > 2) {
        lua_remove(state, base + 1);
        lua_remove(state, base + 1);
        return results - 2;
    }
    const lua_Integer from = lua_tointeger(state, base + 1);
    const lua_Integer to = lua_tointeger(state, base + 2);
    lua_settop(state, base);
    std::size_t n = 0;
    const char* text = lua_tolstring(state, subject, &n);
    lua_pushlstring(state, text + from - 1, static_cast<std::size_t>(to - from + 1));
    return 1;
}

// The next match of a gmatch whose pattern costs too much to run over the whole subject at
// once: upvalues are the library's find, the anchored pattern, the subject and the position.
int gmatch_start_by_start(lua_State* state) {
    std::size_t n = 0;
    lua_tolstring(state, lua_upvalueindex(3), &n);
    const auto position = static_cast<std::size_t>(lua_tointeger(state, lua_upvalueindex(4)));
    lua_settop(state, 0);
    lua_pushvalue(state, lua_upvalueindex(3));
    const int results = find_start_by_start(state, 1, position, n);
    if (results == 0) {
        lua_pushinteger(state, static_cast<lua_Integer>(n + 2));
        lua_replace(state, lua_upvalueindex(4));
        return 0;
    }
    const lua_Integer from = lua_tointeger(state, 2);
    const lua_Integer to = lua_tointeger(state, 3);
    // After an empty match the next one starts a character further on.
    lua_pushinteger(state, to >= from ? to + 1 : from + 1);
    lua_replace(state, lua_upvalueindex(4));
    return as_match_results(state, 1, results);
}

// The guard of find, match, gmatch and gsub (the library's function is upvalue 1, its find
// upvalue 2). A call whose search over all starts may cost too much, while one start costs
// little, searches start by start with a look at the clock between starts (gsub has no such
// way and is refused); a pattern too costly at one start is refused.
int guard_pattern(lua_State* state, PatternCall call) {
    std::size_t n = 0;
    std::size_t pattern_length = 0;
    luaL_checklstring(state, 1, &n);
    const char* pattern = luaL_checklstring(state, 2, &pattern_length);
    if (call == PatternCall::kFind && lua_toboolean(state, 4)) {
        return call_library(state);
    }
    const auto* subject = reinterpret_cast<const unsigned char*>(lua_tostring(state, 1));
    // Where an anchored find or match starts (gsub starts at the first character).
    std::size_t anchor_at = 0;
    if (call == PatternCall::kFind || call == PatternCall::kMatch) {
        lua_Integer init = luaL_optinteger(state, 3, 1);
        if (init < 0) {
            init += static_cast<lua_Integer>(n) + 1;
        }
        anchor_at = init < 1 ? 0 : std::min(static_cast<std::size_t>(init - 1), n);
    }
    const MatchSteps steps =
        match_steps(pattern, pattern_length, subject, n, call != PatternCall::kGmatch, anchor_at);
    if (steps.in_all <= kMatchStepLimit) {
        return call_library(state);
    }
    const bool anchored = call != PatternCall::kGmatch && pattern_length > 0 && *pattern == '^';
    if (steps.at_one_start > kMatchStepLimit || call == PatternCall::kGsub || anchored) {
        return luaL_error(state, "pattern too complex for a subject of %d bytes",
                          static_cast<int>(n));
    }
    // Subject, pattern and start (nil when not given) from here on.
    lua_settop(state, 3);
    lua_pushvalue(state, lua_upvalueindex(2));
    lua_pushliteral(state, "^");
    lua_pushvalue(state, 2);
    lua_concat(state, 2);
    if (call == PatternCall::kGmatch) {
        lua_pushvalue(state, 1);
        lua_pushinteger(state, 1);
        lua_pushcclosure(state, gmatch_start_by_start, 4);
        return 1;
    }
    // find_start_by_start reads the library's find and the anchored pattern as upvalues: it
    // runs here as a closure of its own.
    lua_pushcclosure(
        state,
        [](lua_State* inner) -> int {
            std::size_t length = 0;
            lua_tolstring(inner, 1, &length);
            lua_Integer init = luaL_optinteger(inner, 2, 1);
            if (init < 0) {
                init = static_cast<lua_Integer>(length) + init + 1;
            }
            const std::size_t first = init < 1 ? 1 : static_cast<std::size_t>(init);
            const bool want_match = lua_toboolean(inner, 3);
            lua_settop(inner, 1);
            const int results = find_start_by_start(inner, 1, first, length);
            if (results == 0) {
                lua_pushnil(inner);
                return 1;
            }
            return want_match ? as_match_results(inner, 1, results) : results;
        },
        2);
    lua_pushvalue(state, 1);
    lua_pushvalue(state, 3);
    lua_pushboolean(state, call == PatternCall::kMatch);
    lua_call(state, 3, LUA_MULTRET);
    return lua_gettop(state) - 3;
}

int guarded_find(lua_State* state) { return guard_pattern(state, PatternCall::kFind); }
int guarded_match(lua_State* state) { return guard_pattern(state, PatternCall::kMatch); }
int guarded_gmatch(lua_State* state) { return guard_pattern(state, PatternCall::kGmatch); }
int guarded_gsub(lua_State* state) { return guard_pattern(state, PatternCall::kGsub); }

// Repeating an empty string takes no memory and so no memory error stops it; a result beyond
// the state's memory is refused before the library builds it piece by piece.
int guarded_rep(lua_State* state) {
    std::size_t length = 0;
    luaL_checklstring(state, 1, &length);
    const lua_Number count = luaL_checknumber(state, 2);
    if (length == 0 || count <= 0) {
        lua_pushliteral(state, "");
        return 1;
    }
    if (count * static_cast<lua_Number>(length) > static_cast<lua_Number>(kLuaStateMemoryLimit)) {
        return luaL_error(state, "not enough memory");
    }
    return call_library(state);
}

const LuaFunctionRow kGuards[] = {
    {"find", guarded_find}, {"match", guarded_match}, {"gmatch", guarded_gmatch},
    {"gsub", guarded_gsub}, {"rep", guarded_rep},
};

}  // namespace

void g_GuardStringLibrary(lua_State* state) {
    lua_getglobal(state, "string");
    if (!lua_istable(state, -1)) {
        lua_pop(state, 1);
        return;
    }
    // The string table is also the strings' __index, so s:find(...) meets the guard too.
    lua_getfield(state, -1, "find");
    const int library_find = lua_gettop(state);
    for (const LuaFunctionRow& row : kGuards) {
        lua_getfield(state, -2, row.name);
        lua_pushvalue(state, library_find);
        lua_pushcclosure(state, row.function, 2);
        lua_setfield(state, -3, row.name);
    }
    lua_pop(state, 1);
    lua_pop(state, 1);
}
