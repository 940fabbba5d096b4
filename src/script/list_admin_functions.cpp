/*
 * Lets administration scripts read and replace the stored lists and a domain's transfer limits.
 * Most list functions run through two templates: get_domain_list checks the right to read, fetches
 * the records and lets a callback push them, while set_domain_list checks the right to write,
 * reads the whole list, tests it where it holds address rules and only then stores it. The
 * administration listener's rules and the transfer limits are handled apart. A caller without the
 * right gets no results, whereas a failed rule gives false and the reason.
 */
#include "script/list_admin_functions.h"

#include <ctime>
#include <string>
#include <vector>

#include "config/admin_option_manager.h"
#include "config/option_manager.h"
#include "config/transfer_limit.h"
#include "core/ip_address.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/lua_rows.h"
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
// The assertion proves only the count. The record's fields must also run period by period as in
// kPeriodNames, each six in the order of kPeriodKeyStems, or values would go out under the wrong
// keys.
static_assert(kPeriodFieldCount == kKeysPerPeriod * 5, "five periods of six fields");

// Takes positions 0 to 29. Position 8 gives 8 % 6 = 2 and 8 / 6 = 1, so its key is
// max_upload_size_hourly.
std::string period_key(int position) {
    return std::string(kPeriodKeyStems[position % kKeysPerPeriod]) +
           kPeriodNames[position / kKeysPerPeriod];
}

// A rule that matches no client would be stored inert and read as protection: the first such
// rule of the list, with why, or "" when every rule is one.
template <typename Record>
CStdStr first_rule_problem(const std::vector<Record>& list) {
    for (const Record& entry : list) {
        const CStdStr problem = g_AddressRuleProblem(entry.Ip);
        if (!problem.empty()) {
            return problem;
        }
    }
    return CStdStr();
}

int refuse_rules(lua_State* state, const CStdStr& problem) {
    lua_pushboolean(state, 0);
    g_LuaPushText(state, problem);
    return 2;
}

// The option store of the domain named by argument 1, for a reader of that domain.
OptionStores::PTR domain_reader(lua_State* state, const CStdStr& domain) {
    if (!MayReadDomain(state, domain)) {
        return OptionStores::PTR(nullptr);
    }
    return OptionStores::PTR(OptionStores::getinstance(domain));
}

// Refuses a read-only administrator before any store is looked up; the caller then answers with
// zero results, not with false and a reason.
OptionStores::PTR domain_writer(lua_State* state, const CStdStr& domain) {
    if (IsReadonlyAdmin(state)) {
        return OptionStores::PTR(nullptr);
    }
    return OptionStores::PTR(OptionStores::getinstance(domain));
}

// Hands a list of the domain named by argument 1 to a reader of that domain, as push makes its
// rows.
template <typename Record, typename Push>
int get_domain_list(lua_State* state, void (COptionManager::*get)(std::vector<Record>& list),
                    Push push) {
    OptionStores::PTR options = domain_reader(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    std::vector<Record> list;
    (options.get()->*get)(list);
    // push must leave its table on top of the stack, since the 1 returned hands only the top value
    // to the script.
    push(list);
    return 1;
}

// Stores what read_list takes from the arguments as a list of the domain named by argument 1
// unless problem_of finds a reason to refuse it; true, or false and why.
template <typename Record, typename Read, typename Problem>
int set_domain_list(lua_State* state,
                    bool (COptionManager::*update)(const std::vector<Record>& list),
                    Read read_list, Problem problem_of) {
    OptionStores::PTR options = domain_writer(state, g_LuaArgText(state, 1));
    if (!options.valid()) {
        return 0;
    }
    // The list is read in full and tested before anything is stored, so one bad rule refuses the
    // whole list and the stored one stays as it was.
    const std::vector<Record> list = read_list();
    if (const CStdStr problem = problem_of(list); !problem.empty()) {
        return refuse_rules(state, problem);
    }
    return g_SaveOrRefuse(state, "The list", [&] { return (options.get()->*update)(list); });
}

// For the lists without address rules, SFV folders and file masks: its test finds no problem in
// any list, so saving follows straight after reading.
template <typename Record, typename Read>
int set_domain_list(lua_State* state,
                    bool (COptionManager::*update)(const std::vector<Record>& list),
                    Read read_list) {
    return set_domain_list(state, update, read_list,
                           [](const std::vector<Record>&) { return CStdStr(); });
}

// --- SFV folders ---

int c_GetSfvDirList(lua_State* state) {
    return get_domain_list(
        state, &COptionManager::GetSfvDirList, [state](const std::vector<CStdStr>& list) {
            g_LuaPushRows(state, list,
                          [state](const CStdStr& dir) { g_LuaSetText(state, "dir", dir); });
        });
}

int c_SetSfvDirList(lua_State* state) {
    return set_domain_list(state, &COptionManager::UpdateSfvDirList, [state] {
        // Rows come in by position and go out by name: the folder is item 1 of a row here but the
        // field dir in c_GetSfvDirList.
        return g_LuaReadRows<CStdStr>(state, 2,
                                      [state] { return g_Slashed(g_LuaRowText(state, 1)); });
    });
}

// --- address rules, white list, file masks ---

int c_GetIPMaskList(lua_State* state) {
    return get_domain_list(
        state, &COptionManager::GetBlockIpList,
        [state](const std::vector<CBlockedIp>& list) { g_LuaPushAddressRules(state, list, true); });
}

int c_SetIPMaskList(lua_State* state) {
    return set_domain_list(
        state, &COptionManager::UpdateBlockIpList,
        [state] { return g_LuaReadAddressRules(state, 2, true); }, first_rule_problem<CBlockedIp>);
}

int c_GetIPWhiteList(lua_State* state) {
    return get_domain_list(state, &COptionManager::GetWhiteList,
                           [state](const std::vector<CWhitelistIp>& list) {
                               g_LuaPushRows(state, list, [state](const CWhitelistIp& entry) {
                                   g_LuaSetText(state, "ip", entry.Ip);
                                   g_LuaSetText(state, "comment", entry.Comment);
                               });
                           });
}

int c_SetIPWhitelist(lua_State* state) {
    return set_domain_list(
        state, &COptionManager::UpdateWhiteList,
        [state] {
            return g_LuaReadRows<CWhitelistIp>(state, 2, [state] {
                CWhitelistIp entry;
                // The address goes through g_Slashed before first_rule_problem sees it, so the
                // test judges the same text that is handed to the update.
                entry.Ip = g_Slashed(g_LuaRowText(state, 1));
                entry.Comment = g_LuaRowText(state, 2);
                return entry;
            });
        },
        first_rule_problem<CWhitelistIp>);
}

int c_GetFileMaskList(lua_State* state) {
    return get_domain_list(
        state, &COptionManager::GetFileMaskList,
        [state](const std::vector<CFileMask>& list) { g_LuaPushFileMasks(state, list); });
}

int c_SetFileMaskList(lua_State* state) {
    return set_domain_list(state, &COptionManager::UpdateFileMaskList,
                           [state] { return g_LuaReadFileMasks(state, 2); });
}

// --- the administration listener's address rules ---

int c_GetAdminIPMaskList(lua_State* state) {
    // These rules belong to no domain, so the right asked for is the server-wide one, and
    // c_SetAdminIPMaskList finds its list in argument 1 instead of 2.
    if (!MayReadServerWide(state)) {
        return 0;
    }
    std::vector<CBlockedIp> list;
    CSingletonBase<CAdminOptionManager>::instance()->GetBlockIpList(list);
    g_LuaPushAddressRules(state, list, false);
    return 1;
}

int c_SetAdminIPMaskList(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const std::vector<CBlockedIp> rules = g_LuaReadAddressRules(state, 1, false);
    if (const CStdStr problem = first_rule_problem(rules); !problem.empty()) {
        return refuse_rules(state, problem);
    }
    // The watch is made before the update, as it answers for a failed one. g_SaveOrRefuse does not
    // fit here because a successful save has its own answer, built from the rules.
    const SaveWatch watch;
    if (!CSingletonBase<CAdminOptionManager>::instance()->UpdateBlockIpList(rules)) {
        return watch.refuse(state, "The list");
    }
    return g_LuaAnswerAdminRulesSaved(state, rules);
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
            // The division drops any part of a MiB: 1572864 bytes reads as 1. c_SetTransferLimit
            // hands kMebibyte to the update to allow for this.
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
    // The table is the last argument, so its index equals the argument count. Being absolute, that
    // index stays right while the loop pushes values.
    if (values < 1 || lua_type(state, values) != LUA_TTABLE) {
        return 0;
    }
    CTransferLimit limit;
    bool any_enabled = false;
    for (int position = 0; position < kPeriodFieldCount; ++position) {
        const t_TransferLimitField& field = period_field(position);
        // The script sends a plain array in the order of period_key, not the named keys
        // c_GetTransferLimit returns: item 9 is position 8, max_upload_size_hourly. A missing item
        // is nil and reads as false or 0.
        lua_rawgeti(state, values, position + 1);
        if (field.FlagMember) {
            limit.*field.FlagMember = lua_toboolean(state, -1) != 0;
            any_enabled = any_enabled || limit.*field.FlagMember;
        } else {
            limit.*field.NumberMember = static_cast<int64_t>(lua_tointeger(state, -1)) * kMebibyte;
        }
        lua_pop(state, 1);
    }
    // The three fields before the periods are not taken from the script: both switches follow
    // whether at least one period flag is set, and the reset time becomes the current time.
    limit.Transfer_Limit_Enable = any_enabled;
    limit.Transfer_Limit_Reset = any_enabled;
    limit.Transfer_Limit_Reset_Time = static_cast<int64_t>(std::time(nullptr));
    // With the table alone, values - 1 would be index 0, which is no valid stack position, so the
    // domain is left empty.
    const CStdStr domain = values >= 2 ? g_LuaArgText(state, values - 1) : CStdStr();
    OptionStores::PTR options(OptionStores::getinstance(domain));
    if (!options.valid()) {
        return 0;
    }
    // Counters travel in whole MiB: one sent back as read keeps its exact live value.
    return g_SaveOrRefuse(state, "The transfer limits",
                          [&] { return options->UpdateTransferLimit(limit, true, kMebibyte); });
}

// Scripts call these names as globals and Lua minds case: the white list pair is spelt WhiteList
// for reading and Whitelist for writing.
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
