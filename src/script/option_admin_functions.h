#pragma once

#include "script/lua_module.h"

// The domain, server-wide and administration options by index, with the side effects of the
// few options that rebuild running state.
LuaFunctionFamily g_OptionAdminFunctions();

// What a page reads in place of a password option that is set; a page never sees the secret.
inline constexpr char kSecretSetText[] = "********";
