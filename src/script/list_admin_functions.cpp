#include "script/list_admin_functions.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/admin_option_manager.h"
#include "config/option_manager.h"
#include "config/transfer_limit.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

// Named, so that the file-local helpers cannot clash with another file's in a unity batch.
namespace list_admin {
namespace {

using OptionStores = CMultiBase<COptionManager>;

constexpr int64_t kMebibyte = 1024 * 1024;

// Scripts see the thirty period fields that follow the record's two switches and reset time.
constexpr int kFirstPeriodField = 3;
constexpr int kPeriodFieldCount = TRANSFER_LIMIT_FIELDS_NUM - kFirstPeriodField;

const char* const kPeriodNames[] = {"never", "hourly", "daily", "weekly", "monthly"};
const char* const kPeriodKeyStems[] = {
    "enable_upload_",   "cur_upload_size_",   "max_upload_size_",
    "enable_download_", "cur_download_size_", "max_download_size_",
};
constexpr int kKeysPerPeriod = sizeof kPeriodKeyStems / sizeof kPeriodKeyStems[0];
static_assert(kPeriodFieldCount == kKeysPerPeriod * 5, "five periods of six fields");

std::string period_key(int position) {
    return std::string(kPeriodKeyStems[position % kKeysPerPeriod]) +
           kPeriodNames[position / kKeysPerPeriod];
}

// --- rows handed to scripts ---

void begin_row(lua_State* state) { lua_newtable(state); }

void end_row(lua_State* state, int number) { lua_rawseti(state, -2, number); }

void text_field(lua_State* state, const char* key, const CStdStr& value) {
    g_LuaPushText(state, value);
    lua_setfield(state, -2, key);
}

void bool_field(lua_State* state, const char* key, bool value) {
    lua_pushboolean(state, value ? 1 : 0);
    lua_setfield(state, -2, key);
}

template <typename Record>
void push_rows(lua_State* state, const std::vector<Record>& list,
               const std::function<void(const Record&)>& fill) {
    lua_newtable(state);
    int number = 0;
    for (const Record& record : list) {
        begin_row(state);
        fill(record);
        end_row(state, ++number);
    }
}

// --- rows taken from scripts ---

CStdStr entry_text(lua_State* state, int position) {
    lua_rawgeti(state, -1, position);
    const CStdStr text = g_LuaArgText(state, -1);
    lua_pop(state, 1);
    return text;
}

bool entry_bool(lua_State* state, int position) {
    lua_rawgeti(state, -1, position);
    const bool on = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return on;
}

CStdStr slashed(CStdStr text) {
    text.Replace("\\", "/");
    return text;
}

// The records of every table entry of the rows argument, in traversal order; anything that is
// not a table is skipped, and a rows argument that is not a table gives none.
template <typename Record>
std::vector<Record> read_rows(lua_State* state, int index,
                              const std::function<Record()>& read_entry) {
    std::vector<Record> records;
    if (lua_type(state, index) != LUA_TTABLE) {
        return records;
    }
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        if (lua_istable(state, -1)) {
            records.push_back(read_entry());
        }
        lua_pop(state, 1);
    }
    return records;
}

CBlockedIp read_address_rule(lua_State* state, bool with_comment) {
    CBlockedIp rule;
    rule.Ip = slashed(entry_text(state, 1));
    rule.Refuse = entry_bool(state, 2);
    if (with_comment) {
        rule.Comment = entry_text(state, 3);
    }
    return rule;
}

// The option store of the domain named by argument 1, for a reader of that domain.
OptionStores::PTR domain_reader(lua_State* state, const CStdStr& domain) {
    if (!MayReadDomain(state, domain)) {
        return OptionStores::PTR(nullptr);
    }
    return OptionStores::PTR(OptionStores::getinstance(domain));
}

OptionStores::PTR domain_writer(lua_State* state, const CStdStr& domain) {
    if (IsReadonlyAdmin(state)) {
        return OptionStores::PTR(nullptr);
    }
    return OptionStores::PTR(OptionStores::getinstance(domain));
}

// Stores the rows of argument 2 as a list of the domain named by argument 1; true, or false and
// why.
template <typename Record>
int set_domain_list(lua_State* state, bool (COptionManager::*update)(const std::vector<Record>&),
                    const std::function<Record()>& read_entry) {
    OptionStores::PTR options = domain_writer(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    return g_SaveOrRefuse(state, "The list", [&] {
        return (options.get()->*update)(read_rows<Record>(state, 2, read_entry));
    });
}

// --- SFV folders ---

int c_GetSfvDirList(lua_State* state) {
    OptionStores::PTR options = domain_reader(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    std::vector<CStdStr> list;
    options->GetSfvDirList(list);
    push_rows<CStdStr>(state, list, [state](const CStdStr& dir) { text_field(state, "dir", dir); });
    return 1;
}

int c_SetSfvDirList(lua_State* state) {
    return set_domain_list<CStdStr>(state, &COptionManager::UpdateSfvDirList,
                                    [state] { return slashed(entry_text(state, 1)); });
}

// --- address rules, white list, file masks ---

int c_GetIPMaskList(lua_State* state) {
    OptionStores::PTR options = domain_reader(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    std::vector<CBlockedIp> list;
    options->GetBlockIpList(list);
    push_rows<CBlockedIp>(state, list, [state](const CBlockedIp& rule) {
        text_field(state, "ip", rule.Ip);
        bool_field(state, "refuse", rule.Refuse);
        text_field(state, "comment", rule.Comment);
    });
    return 1;
}

int c_SetIPMaskList(lua_State* state) {
    return set_domain_list<CBlockedIp>(state, &COptionManager::UpdateBlockIpList,
                                       [state] { return read_address_rule(state, true); });
}

int c_GetIPWhiteList(lua_State* state) {
    OptionStores::PTR options = domain_reader(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    std::vector<CWhitelistIp> list;
    options->GetWhiteList(list);
    push_rows<CWhitelistIp>(state, list, [state](const CWhitelistIp& entry) {
        text_field(state, "ip", entry.Ip);
        text_field(state, "comment", entry.Comment);
    });
    return 1;
}

int c_SetIPWhitelist(lua_State* state) {
    return set_domain_list<CWhitelistIp>(state, &COptionManager::UpdateWhiteList, [state] {
        CWhitelistIp entry;
        entry.Ip = slashed(entry_text(state, 1));
        entry.Comment = entry_text(state, 2);
        return entry;
    });
}

int c_GetFileMaskList(lua_State* state) {
    OptionStores::PTR options = domain_reader(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    std::vector<CFileMask> list;
    options->GetFileMaskList(list);
    push_rows<CFileMask>(state, list, [state](const CFileMask& mask) {
        text_field(state, "filename", mask.Mask);
        bool_field(state, "refuse", mask.Refuse);
    });
    return 1;
}

int c_SetFileMaskList(lua_State* state) {
    return set_domain_list<CFileMask>(state, &COptionManager::UpdateFileMaskList, [state] {
        CFileMask mask;
        mask.Mask = slashed(entry_text(state, 1));
        mask.Refuse = entry_bool(state, 2);
        return mask;
    });
}

// --- the administration listener's address rules ---

int c_GetAdminIPMaskList(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    std::vector<CBlockedIp> list;
    CSingletonBase<CAdminOptionManager>::instance()->GetBlockIpList(list);
    push_rows<CBlockedIp>(state, list, [state](const CBlockedIp& rule) {
        text_field(state, "ip", rule.Ip);
        bool_field(state, "refuse", rule.Refuse);
    });
    return 1;
}

int c_SetAdminIPMaskList(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    return g_SaveOrRefuse(state, "The list", [state] {
        return CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList(
            read_rows<CBlockedIp>(state, 1, [state] { return read_address_rule(state, false); }));
    });
}

// --- transfer limits ---

const t_TransferLimitField& period_field(int position) {
    return g_TransferLimitFields[kFirstPeriodField + position];
}

int c_GetTransferLimit(lua_State* state) {
    OptionStores::PTR options = domain_reader(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    CTransferLimit limit;
    options->GetTransferLimit(limit, true);
    lua_newtable(state);
    for (int position = 0; position < kPeriodFieldCount; ++position) {
        const t_TransferLimitField& field = period_field(position);
        if (field.FlagMember) {
            lua_pushboolean(state, limit.*field.FlagMember ? 1 : 0);
        } else {
            lua_pushinteger(state, static_cast<lua_Integer>(limit.*field.NumberMember / kMebibyte));
        }
        lua_setfield(state, -2, period_key(position).c_str());
    }
    return 1;
}

int c_SetTransferLimit(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const int values = lua_gettop(state);
    if (values < 1 || lua_type(state, values) != LUA_TTABLE) {
        return 0;
    }
    CTransferLimit limit;
    bool any_enabled = false;
    for (int position = 0; position < kPeriodFieldCount; ++position) {
        const t_TransferLimitField& field = period_field(position);
        lua_rawgeti(state, values, position + 1);
        if (field.FlagMember) {
            limit.*field.FlagMember = lua_toboolean(state, -1) != 0;
            any_enabled = any_enabled || limit.*field.FlagMember;
        } else {
            limit.*field.NumberMember = static_cast<int64_t>(lua_tointeger(state, -1)) * kMebibyte;
        }
        lua_pop(state, 1);
    }
    limit.Transfer_Limit_Enable = any_enabled;
    limit.Transfer_Limit_Reset = any_enabled;
    limit.Transfer_Limit_Reset_Time = static_cast<int64_t>(std::time(nullptr));
    const CStdStr domain = values >= 2 ? g_LuaArgText(state, values - 1) : CStdStr();
    OptionStores::PTR options(OptionStores::getinstance(domain));
    if (!options.valid()) {
        return 0;
    }
    // Counters travel in whole MiB: one sent back as read keeps its exact live value.
    return g_SaveOrRefuse(state, "The transfer limits",
                          [&] { return options->UpdateTransferLimit(limit, true, kMebibyte); });
}

const LuaFunctionRow kListAdminRows[] = {
    {"c_GetSfvDirList", c_GetSfvDirList},           {"c_SetSfvDirList", c_SetSfvDirList},
    {"c_GetIPMaskList", c_GetIPMaskList},           {"c_SetIPMaskList", c_SetIPMaskList},
    {"c_GetIPWhiteList", c_GetIPWhiteList},         {"c_SetIPWhitelist", c_SetIPWhitelist},
    {"c_GetAdminIPMaskList", c_GetAdminIPMaskList}, {"c_SetAdminIPMaskList", c_SetAdminIPMaskList},
    {"c_GetFileMaskList", c_GetFileMaskList},       {"c_SetFileMaskList", c_SetFileMaskList},
    {"c_GetTransferLimit", c_GetTransferLimit},     {"c_SetTransferLimit", c_SetTransferLimit},
};

}  // namespace
}  // namespace list_admin

LuaFunctionFamily g_ListAdminFunctions() { return g_LuaFamily(list_admin::kListAdminRows); }
