/*
 * Lets administration scripts read and change options in three tables: a domain's, the server-wide
 * ones and the administration's own. A getter checks the right to read, turns the index argument
 * into a table index with option_index and pushes the value. A setter turns away read-only
 * administrators, checks the value, creates a SaveWatch before storing and answers through
 * option_outcome. Scripts therefore see no values for a refused call, true for an accepted one,
 * and false with a message for a rejected text. Certificate and host key names, the weblink and
 * port forwarding take extra steps around the store.
 */
#include "script/option_admin_functions.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "config/admin_option_manager.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "config/server_records.h"
#include "core/registry.h"
#include "domain/domain.h"
#include "domain/dynamicip_manager.h"
#include "domain/port_listener.h"
#include "script/admin_folder_rules.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

namespace {

constexpr size_t kWeblinkLength = 128;
// Port 0 is left out because it asks the system to choose a port and names none itself.
constexpr int kLowestPassivePort = 1;
constexpr int kHighestPassivePort = 65535;

// Password options: a page state reads only whether they are set.
const int kSecretDomainOptions[] = {DomainOption::MYSQL_Password, DomainOption::ODBC_DSN_Password,
                                    DomainOption::LDAP_BindPass};
const int kSecretGlobalOptions[] = {GlobalOption::ServerPassword};

// The length is deduced from the array, so a password option can be added to either list without
// touching the callers.
template <size_t N>
bool option_listed(const int (&indices)[N], int index) {
    return std::find(std::begin(indices), std::end(indices), index) != std::end(indices);
}

// The index argument with a negative index read as 0; false when it lies past the table, which
// names no option.
bool option_index(lua_State* state, int position, OptionTable table, int& index) {
    const int64_t given = g_LuaArgInt(state, position);
    // Compared in 64 bits before the cast: 4294967296 would otherwise turn into 0 and name the
    // first option. On false, index is left as it was.
    if (given >= g_OptionCount(table)) {
        return false;
    }
    index = given < 0 ? 0 : static_cast<int>(given);
    return true;
}

// An integer option argument. Options are held in 32 bits; a number past them is taken as the
// nearest end, so the option's own range then treats it as it treats every other value outside
// it, instead of the number wrapping to one inside (4294967295 to -1, 2147483648 to a negative).
int32_t option_value_arg(lua_State* state, int position) {
    // Lua also accepts text that reads as a number, so "21" gives 21; anything else, a missing
    // argument included, gives 0.
    if (!lua_isnumber(state, position)) {
        return 0;
    }
    const lua_Number number = lua_tonumber(state, position);
    // Only NaN differs from itself. It has to be caught here, because clamp would let it through
    // and casting it to an integer is undefined.
    if (number != number) {
        return 0;
    }
    // Limited before the cast, which then just drops the fraction: 2.9 becomes 2.
    return static_cast<int32_t>(std::clamp<lua_Number>(number, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max()));
}

// A password option read from an administration page state gives a fixed text when set and an
// empty one when not. Other options, and other states, get the stored text.
void push_option_text(lua_State* state, const CStdStr& text, bool secret) {
    if (secret && g_IsAdminPageState(state)) {
        g_LuaPushText(state, text.empty() ? CStdStr() : CStdStr(kSecretSetText));
        return;
    }
    g_LuaPushText(state, text);
}

// --- domain options

int c_GetOptionInt(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    int index = 0;
    // An unreadable domain and an index past the table both end without values, before the option
    // manager is looked up.
    if (!MayReadDomain(state, name) || !option_index(state, 2, OptionTable::Domain, index)) {
        return 0;
    }
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!options.valid()) {
        return 0;
    }
    lua_pushinteger(state, options->GetOptionVal(index));
    return 1;
}

int c_GetOptionStr(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    int index = 0;
    if (!MayReadDomain(state, name) || !option_index(state, 2, OptionTable::Domain, index)) {
        return 0;
    }
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!options.valid()) {
        return 0;
    }
    // Secrecy is decided on the index that option_index returned, the same one the text is read
    // with, so a negative argument cannot separate the two.
    push_option_text(state, options->GetOptionStr(index),
                     option_listed(kSecretDomainOptions, index));
    return 1;
}

// Brings a weblink into the form that is stored. Lower-casing comes first so that a scheme typed
// in capitals is recognised, and quotes go before the test so that a leading one does not hide the
// scheme.
CStdStr normalised_weblink(CStdStr text) {
    text.MakeLower();
    text.Replace("'", "");
    text.Replace("\"", "");
    if (text.Find("http://") != 0 && text.Find("https://") != 0) {
        // An address without one of the two schemes becomes empty, and set_domain_text then stores
        // the empty text in place of the old link.
        return CStdStr();
    }
    // back() needs a text that is not empty, which the scheme test above has ensured.
    if (text.back() != '/') {
        text += "/";
    }
    return text.Left(static_cast<int>(kWeblinkLength));
}

// A certificate or host key name is taken only when its record loads, and the running context
// is rebuilt only when the name changed.
bool set_context_name(const CStdStr& name, COptionManager& options, int index,
                      const CStdStr& text) {
    CServerRecordLists records;
    CSSLCertificate certificate;
    // The two kinds of record have separate lookups: a certificate is read into a local that is
    // then dropped, as only success matters, and a host key name is just checked.
    const bool usable = index == DomainOption::SSL_Name ? records.GetSslOpt(text, certificate)
                                                        : records.CheckSshOpt(text);
    // Returns true without writing, since false is kept for a failed write; the old name and the
    // running context stay in use.
    if (!usable || options.GetOptionStr(index) == text) {
        return true;
    }
    if (!options.SetOption(index, text)) {
        return false;
    }
    // Looked up after the store, because a domain without a running object has no context to
    // rebuild and needs just the saved name.
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    if (!owner.valid()) {
        return true;
    }
    if (index == DomainOption::SSL_Name) {
        owner->ReloadSSLContext();
    } else {
        owner->ReloadSSHContext();
    }
    return true;
}

// False when the settings file could not be written.
bool set_domain_text(const CStdStr& name, COptionManager& options, int index, const CStdStr& text) {
    // Both domain setters, for numbers and for texts, pass through here for the three special
    // options, so their checks cannot be avoided by choosing the other function.
    switch (index) {
        case DomainOption::SSL_Name:
        case DomainOption::SSH_Name:
            return set_context_name(name, options, index, text);
        case DomainOption::Weblink_URL:
            return options.SetOption(index, normalised_weblink(text));
        default:
            return options.SetOption(index, text);
    }
}

// What an option page's save answers: true once stored, or false and why not.
int option_outcome(lua_State* state, bool stored, const SaveWatch& watch) {
    // The watch was created before the write, so it can give the reason for this failure; its
    // refuse() also supplies the count of values returned to Lua.
    if (!stored) {
        return watch.refuse(state, "The options");
    }
    lua_pushboolean(state, 1);
    return 1;
}

// Must list the same options that set_domain_text treats specially. One missing here would let
// c_SetOptionInt store a number directly, without the check.
bool takes_text_only(int index) {
    return index == DomainOption::SSL_Name || index == DomainOption::SSH_Name ||
           index == DomainOption::Weblink_URL;
}

// A zero byte would cut the text where it is stored.
CStdStr text_refusal(const CStdStr& text) {
    // A text of "ab", a zero byte and "cd" would be kept as "ab", so it is refused whole. An empty
    // result means that there is no objection.
    if (text.find('\0') != CStdStr::npos) {
        return CStdStr("The text may not hold a zero byte.");
    }
    return CStdStr();
}

// Gives false and the message as two values, for texts turned down before any write is tried.
int refuse_option(lua_State* state, const CStdStr& message) {
    lua_pushboolean(state, 0);
    g_LuaPushText(state, message);
    return 2;
}

// Options under which directory-server accounts get their home folders.
bool is_home_base(int index) {
    return index == DomainOption::ADUser_Directory || index == DomainOption::LDAP_Directory;
}

int c_SetOptionInt(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    int index = 0;
    if (!option_index(state, 2, OptionTable::Domain, index)) {
        return 0;
    }
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!options.valid()) {
        return 0;
    }
    // Read as a 32-bit number whatever the option's type; the range of the option itself is left
    // to SetOption.
    const int32_t value = option_value_arg(state, 3);
    const SaveWatch watch;
    // These hold names the server acts on; a number stored there would pass by their checks.
    if (takes_text_only(index)) {
        // The number is passed on as text and judged like one: 5 becomes "5", which is a
        // certificate name if such a record loads, but as a weblink has no scheme and is stored
        // empty.
        return option_outcome(
            state, set_domain_text(name, *options.get(), index, CStdStr(std::to_string(value))),
            watch);
    }
    // Worked out before the store, because afterwards the old value is gone and no change could be
    // seen. Values other than 0 and 1 still go to SetOption but never touch the port forwards.
    const bool forwarding_switched = index == DomainOption::Enable_UPnP_For_Listener_Ports &&
                                     options->GetOptionVal(index) != value &&
                                     (value == 0 || value == 1);
    const bool stored = options->SetOption(index, value);
    // The ports follow the switch only once it is stored, so a failed write changes nothing.
    if (stored && forwarding_switched) {
        CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
        // Without a running domain object there are no forwards to change, and the stored switch
        // is enough.
        if (owner.valid()) {
            if (value == 1) {
                owner->AddPortForward();
            } else {
                owner->RemovePortForward();
            }
        }
    }
    return option_outcome(state, stored, watch);
}

int c_SetOptionStr(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    int index = 0;
    if (!option_index(state, 2, OptionTable::Domain, index)) {
        return 0;
    }
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!options.valid()) {
        return 0;
    }
    const CStdStr text = g_LuaArgText(state, 3);
    CStdStr refusal = text_refusal(text);
    // The folder check runs for home folder options alone, and only on a text that passed the
    // first test, so the first objection is the one reported.
    if (refusal.empty() && is_home_base(index)) {
        refusal = g_AdminPathRefusal(state, text);
    }
    if (!refusal.empty()) {
        return refuse_option(state, refusal);
    }
    const SaveWatch watch;
    return option_outcome(state, set_domain_text(name, *options.get(), index, text), watch);
}

// Takes 64 bits so that nothing wraps before the limits apply: 0 gives 1, and 70000 gives 65535.
int passive_port_arg(int64_t port) {
    return static_cast<int>(std::clamp<int64_t>(port, kLowestPassivePort, kHighestPassivePort));
}

// Stores the passive mode settings of a domain in one call: argument 2 is the type, 3 to 5 the
// address texts, 6 the refresh interval, 7 the UPnP switch, and 8 and 9 the port range. Both the
// options and the refresher must exist before anything is written.
int c_SetDomainPasvOption(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!options.valid()) {
        return 0;
    }
    CMultiBase<CDynamicipManager>::PTR refresher(CMultiBase<CDynamicipManager>::getinstance(name));
    if (!refresher.valid()) {
        return 0;
    }
    const int32_t type = option_value_arg(state, 2);
    int lowest = passive_port_arg(g_LuaArgInt(state, 8));
    const int highest = passive_port_arg(g_LuaArgInt(state, 9));
    // A reversed range shrinks to its upper argument: 6000 and 5000 become the single port 5000.
    // This keeps the stored minimum from exceeding the maximum.
    if (lowest > highest) {
        lowest = highest;
    }
    // Kept for the comparison after the loop, which overwrites the option.
    const int32_t type_before = options->GetOptionVal(DomainOption::Passive_Type);
    const SaveWatch watch;
    // Each is written on its own; after a failed write the rest are not tried, so the answer
    // names every value that was not stored as not stored.
    const std::pair<int, OptionValue> values[] = {
        {DomainOption::Passive_Type, type},
        {DomainOption::Pasv_Ip_Refresh_Interval, option_value_arg(state, 6)},
        {DomainOption::Fixed_Ip, g_LuaArgText(state, 3)},
        {DomainOption::Web_Ip, g_LuaArgText(state, 4)},
        {DomainOption::DNS_Ip, g_LuaArgText(state, 5)},
        {DomainOption::Enable_UPnP_For_Passive_Ports, option_value_arg(state, 7)},
        {DomainOption::Min_Passive_Port, lowest},
        {DomainOption::Max_Passive_Port, highest},
    };
    bool stored = true;
    for (const auto& [index, value] : values) {
        // Values are tried in the order of the array, so those before a failed one stay stored;
        // there is no rollback.
        if (!options->SetOption(index, value)) {
            stored = false;
            break;
        }
    }
    // Compares what the options now hold, not the argument, so a type that was not stored starts
    // nothing. It is also done after a later write failed, because the type may have changed by
    // then.
    if (options->GetOptionVal(DomainOption::Passive_Type) != type_before) {
        refresher->start();
    }
    return option_outcome(state, stored, watch);
}

// --- server-wide options

CGlobalOptionManager* global_options() { return CSingletonBase<CGlobalOptionManager>::instance(); }

int c_GetGlobalOptionInt(lua_State* state) {
    int index = 0;
    // There is no domain name here, so the index is argument 1, and the right asked for is the
    // server-wide one.
    if (!MayReadServerWide(state) || !option_index(state, 1, OptionTable::Global, index)) {
        return 0;
    }
    lua_pushinteger(state, global_options()->GetOptionVal(index));
    return 1;
}

int c_GetGlobalOptionStr(lua_State* state) {
    int index = 0;
    if (!MayReadServerWide(state) || !option_index(state, 1, OptionTable::Global, index)) {
        return 0;
    }
    // Goes through push_option_text because this table contains a password option, which a page
    // state must not see in plain form.
    push_option_text(state, global_options()->GetOptionStr(index),
                     option_listed(kSecretGlobalOptions, index));
    return 1;
}

int c_SetGlobalOptionInt(lua_State* state) {
    int index = 0;
    if (IsReadonlyAdmin(state) || !option_index(state, 1, OptionTable::Global, index)) {
        return 0;
    }
    const SaveWatch watch;
    // No server-wide option has a special case here: SetOption alone decides whether and how the
    // number is taken.
    return option_outcome(state, global_options()->SetOption(index, option_value_arg(state, 2)),
                          watch);
}

int c_SetGlobalOptionStr(lua_State* state) {
    int index = 0;
    if (IsReadonlyAdmin(state) || !option_index(state, 1, OptionTable::Global, index)) {
        return 0;
    }
    const CStdStr text = g_LuaArgText(state, 2);
    // Tested before the watch is created, so a refused text reaches neither the store nor the
    // settings file.
    const CStdStr refusal = text_refusal(text);
    if (!refusal.empty()) {
        return refuse_option(state, refusal);
    }
    const SaveWatch watch;
    return option_outcome(state, global_options()->SetOption(index, text), watch);
}

// --- administration options

CAdminOptionManager* admin_options() { return CSingletonBase<CAdminOptionManager>::instance(); }

int c_GetAdminOptionInt(lua_State* state) {
    int index = 0;
    if (!MayReadServerWide(state) || !option_index(state, 1, OptionTable::Admin, index)) {
        return 0;
    }
    lua_pushinteger(state, admin_options()->GetOptionVal(index));
    return 1;
}

int c_GetAdminOptionStr(lua_State* state) {
    int index = 0;
    if (!MayReadServerWide(state) || !option_index(state, 1, OptionTable::Admin, index)) {
        return 0;
    }
    // Pushed as stored, without the secret handling of the other tables; c_GetOptionTable
    // accordingly marks no entry of this table as secret.
    g_LuaPushText(state, admin_options()->GetOptionStr(index));
    return 1;
}

// The site's certificate is tested before it is taken: one that does not load would leave the
// HTTPS site without a usable context.
// False when the settings file could not be written.
bool set_admin_option(int index, const OptionValue& value) {
    if (index != AdminOption::SSLName) {
        return admin_options()->SetOption(index, value);
    }
    // Either setter may name the certificate, so a number is turned into text first and then
    // passes the same test.
    const CStdStr name = std::holds_alternative<CStdStr>(value)
                             ? std::get<CStdStr>(value)
                             : CStdStr(std::to_string(std::get<int32_t>(value)));
    // A name that fails leaves the old certificate in place and still returns true, as false
    // stands for a failed write.
    if (!CServerRecordLists().CheckSslOpt(name)) {
        return true;
    }
    if (!admin_options()->SetOption(index, name)) {
        return false;
    }
    // Unlike set_context_name, this does not compare with the stored name, so saving the same name
    // again also reloads the context of the administration site.
    CMultiBase<domain>::PTR site(CMultiBase<domain>::getinstance(g_AdminDomainName));
    if (site.valid()) {
        site->ReloadSSLContext();
    }
    return true;
}

int c_SetAdminOptionInt(lua_State* state) {
    int index = 0;
    if (IsReadonlyAdmin(state) || !option_index(state, 1, OptionTable::Admin, index)) {
        return 0;
    }
    const SaveWatch watch;
    // Goes through set_admin_option, not directly to the option manager, so that a number given
    // for the certificate name is tested as well.
    return option_outcome(state, set_admin_option(index, option_value_arg(state, 2)), watch);
}

int c_SetAdminOptionStr(lua_State* state) {
    int index = 0;
    if (IsReadonlyAdmin(state) || !option_index(state, 1, OptionTable::Admin, index)) {
        return 0;
    }
    const CStdStr text = g_LuaArgText(state, 2);
    const CStdStr refusal = text_refusal(text);
    if (!refusal.empty()) {
        return refuse_option(state, refusal);
    }
    const SaveWatch watch;
    return option_outcome(state, set_admin_option(index, text), watch);
}

// The entries of one table for the option pages: index, name, "int" or "text", and the bounds
// of an integer entry: its own, else those of the 32 bits it is held in, so that a page names
// the largest value taken; secret says that a page reads only set or not set.
int c_GetOptionTable(lua_State* state) {
    const CStdStr which = g_LuaArgText(state, 1);
    OptionTable table = OptionTable::Domain;
    // Stays null for "admin", which has no password list; the search further down depends on that.
    const int* secrets = nullptr;
    size_t secret_count = 0;
    if (which == "domain") {
        secrets = kSecretDomainOptions;
        secret_count = std::size(kSecretDomainOptions);
    } else if (which == "server") {
        table = OptionTable::Global;
        secrets = kSecretGlobalOptions;
        secret_count = std::size(kSecretGlobalOptions);
    } else if (which == "admin") {
        table = OptionTable::Admin;
    } else {
        // The three names must match exactly; any other argument gives no table at all.
        return 0;
    }
    lua_newtable(state);
    for (int index = 0; index < g_OptionCount(table); ++index) {
        // Used without a null check, so g_OptionCount and g_FindOption must agree: each index
        // below the count needs an entry.
        const t_Option* entry = g_FindOption(table, index);
        lua_newtable(state);
        lua_pushinteger(state, index);
        lua_setfield(state, -2, "index");
        lua_pushstring(state, entry->Name);
        lua_setfield(state, -2, "name");
        lua_pushstring(state, entry->Type == 1 ? "int" : "text");
        lua_setfield(state, -2, "kind");
        if (entry->Type == 1) {
            // The bounds are independent: an entry with just a minimum of 1 is shown as 1 to
            // 2147483647. Text entries get neither field.
            lua_pushinteger(state,
                            entry->HasMin ? entry->Min : std::numeric_limits<int32_t>::min());
            lua_setfield(state, -2, "min");
            lua_pushinteger(state,
                            entry->HasMax ? entry->Max : std::numeric_limits<int32_t>::max());
            lua_setfield(state, -2, "max");
        }
        // The null test comes first, so find never runs on a missing list; an index that is not
        // found gives false.
        lua_pushboolean(state, secrets && std::find(secrets, secrets + secret_count, index) !=
                                              secrets + secret_count);
        lua_setfield(state, -2, "secret");
        // Lua rows start at 1 and options at 0, so option 0 is in row 1. Scripts must pass the
        // "index" field to the getters and setters, not the row number.
        lua_rawseti(state, -2, index + 1);
    }
    return 1;
}

// Rows of the functions above under the names scripts use. The helpers are left out on purpose of
// access: set_admin_option and set_domain_text are reached through the setters, which check the
// caller first.
const LuaFunctionRow kOptionAdminRows[] = {
    {"c_GetOptionTable", c_GetOptionTable},
    {"c_GetOptionInt", c_GetOptionInt},
    {"c_GetOptionStr", c_GetOptionStr},
    {"c_SetOptionInt", c_SetOptionInt},
    {"c_SetOptionStr", c_SetOptionStr},
    {"c_SetDomainPasvOption", c_SetDomainPasvOption},
    {"c_GetGlobalOptionInt", c_GetGlobalOptionInt},
    {"c_GetGlobalOptionStr", c_GetGlobalOptionStr},
    {"c_SetGlobalOptionInt", c_SetGlobalOptionInt},
    {"c_SetGlobalOptionStr", c_SetGlobalOptionStr},
    {"c_GetAdminOptionInt", c_GetAdminOptionInt},
    {"c_GetAdminOptionStr", c_GetAdminOptionStr},
    {"c_SetAdminOptionInt", c_SetAdminOptionInt},
    {"c_SetAdminOptionStr", c_SetAdminOptionStr},
};

}  // namespace

LuaFunctionFamily g_OptionAdminFunctions() { return g_LuaFamily(kOptionAdminRows); }
