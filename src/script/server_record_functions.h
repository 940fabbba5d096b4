#pragma once

#include "script/lua_module.h"

// Certificates, SSH host keys, relay gateways, SMTP servers and the server-wide address and
// file-name rules, with the test of an SMTP server.
LuaFunctionFamily g_ServerRecordFunctions();
