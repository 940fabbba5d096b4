/*
 * Lets administration pages list, create, delete, start and stop domains, manage their listeners
 * and move the administration site's own listener. Changing functions turn a read-only
 * administrator away first, and most reading ones ask MayReadDomain; a refusal returns no value.
 * Before a listener is added or changed, listener_refusal compares it with the listeners of all
 * domains and then, through bind_refusal, tries the port on this computer. Functions that store
 * settings set up a SaveWatch before the change, so that a failed save can be told to the page.
 * Domains are looked up by name for each call, and the handle must be tested before use.
 */
#include "script/domain_admin_functions.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "accounts/user_manager.h"
#include "config/admin_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/close_on_exec.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/domain.h"
#include "domain/domain_manager.h"
#include "domain/port_listener.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

namespace {

constexpr size_t kMaxDomainNameLength = 128;
// A port argument of -1 in c_AddDomain: no listener of that type is wanted.
constexpr int kLeftOut = -1;
constexpr int kHighestListenerPort = 65535;

// The listener types c_AddDomain creates, in the order of its port arguments 3 to 7.
const int kDomainListenerTypes[] = {LISTENER_FTP, LISTENER_FTPS_IMPLICIT, LISTENER_HTTP,
                                    LISTENER_HTTPS, LISTENER_SFTP};

// Null while no manager exists, so callers test it before use.
CDomainManager* domain_manager() {
    return CSingletonBase<CDomainManager>::exists() ? CSingletonBase<CDomainManager>::instance()
                                                    : nullptr;
}

// done_action and failed_action are the two ways the line reads: "added a domain" and "failed
// to add a domain", so a failure is never told as something done.
void domain_admin_log(lua_State* state, bool done, const char* done_action,
                      const char* failed_action, const CStdStr& name) {
    // The first argument is 1 for something done and 2 for a failure. The name is URL-decoded so
    // the log shows it in readable form.
    CSingletonBase<CAdminLog>::instance()->AddLog(
        done ? 1 : 2, "administrator '" + GetAdminName(state) + "' " +
                          (done ? done_action : failed_action) + " '" + g_UrlDecode(name) + "'. ");
}

CStdStr domain_trimmed_arg(lua_State* state, int index) {
    CStdStr text = g_LuaArgText(state, index);
    text.Trim();
    return text;
}

// Narrows to int, so a huge number can turn into a plausible one. Where that matters, as with
// listener ports, the caller passes the wide value along as well.
int domain_int_arg(lua_State* state, int index) {
    return static_cast<int>(g_LuaArgInt(state, index));
}

// Returns a copy, so callers can start, stop or look up domains while they loop over it. A name
// may have lost its domain by then, which is why each lookup is tested.
std::map<CStdStr, int> all_domain_names() {
    std::map<CStdStr, int> names;
    if (CDomainManager* manager = domain_manager()) {
        manager->GetDomainList(names);
    }
    return names;
}

// Looked up and let go again: the listener checks visit every domain, this one included.
bool domain_exists(const CStdStr& name) {
    return CMultiBase<domain>::PTR(CMultiBase<domain>::getinstance(name)).valid();
}

// A refused listener: its ListenerResult and the sentence for the page.
int listener_answer(lua_State* state, int code, const CStdStr& refusal) {
    lua_pushinteger(state, code);
    g_LuaPushText(state, refusal);
    return 2;
}

int c_GetDomainList(lua_State* state) {
    std::map<CStdStr, int> names;
    if (CDomainManager* manager = domain_manager()) {
        manager->GetDomainList(names);
    }
    lua_newtable(state);
    int row = 0;
    for (const auto& [name, unused] : names) {
        // The counter moves only for domains this administrator may read, so the Lua list has no
        // gaps.
        if (MayReadDomain(state, name)) {
            g_LuaPushText(state, name);
            lua_rawseti(state, -2, ++row);
        }
    }
    return 1;
}

const char* type_label(int type) {
    switch (type) {
        case LISTENER_FTP:
            return "FTP";
        case LISTENER_FTPS_IMPLICIT:
            return "FTPS";
        case LISTENER_HTTP:
            return "HTTP";
        case LISTENER_HTTPS:
            return "HTTPS";
        case LISTENER_SFTP:
            return "SFTP";
        default:
            return "unknown";
    }
}

// Besides the asterisk, an address counts as a wildcard when it contains one of these two labels
// anywhere.
bool is_wildcard(const CStdStr& address) {
    return address == "*" || address.Find("All IPv4 addresses") >= 0 ||
           address.Find("All IPv6 addresses") >= 0;
}

// Whether two listener addresses can take the same connections.
bool addresses_overlap(const CStdStr& a, const CStdStr& b) {
    return is_wildcard(a) || is_wildcard(b) || a.CompareNoCase(b.c_str()) == 0;
}

// Tries to open the port the way a listener would, and closes it again; the refusal, or empty.
CStdStr bind_refusal(const CPortListener& listener, int& code) {
    namespace ip = boost::asio::ip;
    boost::system::error_code error;
    ip::address address;
    // Must come before the is_wildcard test, which is true for the IPv6 label too and would choose
    // the IPv4 address.
    if (listener.m_strIpAddress.Find("All IPv6 addresses") >= 0) {
        address = ip::address_v6::any();
    } else if (is_wildcard(listener.m_strIpAddress)) {
        address = ip::address_v4::any();
    } else {
        address = ip::make_address(listener.m_strIpAddress.c_str(), error);
        if (error) {
            code = LISTENER_BAD_IP;
            return "The address is neither * nor an address of this computer.";
        }
    }
    // The cast keeps 16 bits; listener_refusal has checked the range before it calls here.
    const ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(listener.m_nPort));
    // Bound but never put into listening state; its destructor closes the socket on return, so the
    // real listener can take the port.
    ip::tcp::acceptor probe(g_io_service());
    g_OpenCloseOnExec(probe, endpoint.protocol(), error);
    if (!error) {
        // Without this, connections of a recently closed listener that still linger in the system
        // could make a free port look taken.
        probe.set_option(ip::tcp::acceptor::reuse_address(true), error);
        probe.bind(endpoint, error);
    }
    if (error == boost::system::errc::address_not_available) {
        code = LISTENER_BAD_IP;
        return "The address " + listener.m_strIpAddress + " is not an address of this computer.";
    }
    if (error == boost::system::errc::address_in_use) {
        code = LISTENER_EXISTS;
        return "Port " + CStdStr(std::to_string(listener.m_nPort)) +
               " is in use on this computer by another program or the administration site; "
               "choose another port.";
    }
    // Whatever is left, for example a low port the process has no permission to open, is passed on
    // in the system's own words.
    if (error) {
        code = LISTENER_EXCEPTION;
        return "Port " + CStdStr(std::to_string(listener.m_nPort)) +
               " cannot be opened: " + CStdStr(error.message()) + ".";
    }
    return CStdStr();
}

// What keeps the listener from being added to (or, with skip_id, changed in) the domain: a type
// outside the table, a port outside 1..65535, another listener of any domain on that port, a
// port this computer will not open. The code is the ListenerResult to answer. With held_port, a
// port another program holds is no refusal: *held_port tells whether it is held.
CStdStr listener_refusal(const CStdStr& owner_name, int skip_id, const CPortListener& listener,
                         int64_t port, int& code, bool* held_port = nullptr) {
    // The range test relies on the five listener types being consecutive numbers from FTP to SFTP.
    if (listener.m_nType < LISTENER_FTP || listener.m_nType > LISTENER_SFTP) {
        code = LISTENER_EXCEPTION;
        return "The listener type must be FTP, FTPS, HTTP, HTTPS or SFTP.";
    }
    // Tests the wide value, not m_nPort: 4294967317 is 2^32 + 21 and would have been narrowed to a
    // valid-looking 21.
    if (port < 1 || port > kHighestListenerPort) {
        code = LISTENER_BAD_PORT;
        return "Ports go from 1 to 65535.";
    }
    if (!g_IsListenerAddress(listener.m_strIpAddress)) {
        code = LISTENER_BAD_IP;
        return "The address is neither * nor an address of this computer.";
    }
    bool held_by_itself = false;
    // Covers the owner's domain as well, so a clash inside it is found in the same pass. Callers
    // that add a listener pass -1 as skip_id, since there is no entry to leave out.
    for (const auto& [name, unused] : all_domain_names()) {
        CMultiBase<domain>::PTR other(CMultiBase<domain>::getinstance(name));
        if (!other.valid()) {
            continue;
        }
        std::map<int, CPortListener> table;
        other->GetPortListenerList(table);
        for (const auto& [id, existing] : table) {
            if (existing.m_nPort != listener.m_nPort) {
                continue;
            }
            const bool same_domain = name.CompareNoCase(owner_name.c_str()) == 0;
            if (same_domain && id == skip_id) {
                held_by_itself =
                    existing.m_nIsListening == 1 &&
                    addresses_overlap(existing.m_strIpAddress, listener.m_strIpAddress);
                continue;
            }
            if (!addresses_overlap(existing.m_strIpAddress, listener.m_strIpAddress)) {
                continue;
            }
            code = LISTENER_EXISTS;
            if (same_domain) {
                return "This domain has a " + CStdStr(type_label(existing.m_nType)) +
                       " listener on port " + CStdStr(std::to_string(listener.m_nPort)) +
                       " already; one port serves one listener.";
            }
            return "Port " + CStdStr(std::to_string(listener.m_nPort)) + " belongs to the " +
                   type_label(existing.m_nType) + " listener of the domain '" + name +
                   "'; choose another port.";
        }
    }
    // A relayed listener opens no local port; the listener being changed holds its own port.
    if (!listener.m_strGatewayHost.empty() || held_by_itself) {
        return CStdStr();
    }
    CStdStr refusal = bind_refusal(listener, code);
    // Only a port in use answers LISTENER_EXISTS here; every other listener was looked at above.
    if (held_port && code == LISTENER_EXISTS) {
        *held_port = true;
        // The caller answers with this code, so it must go back to DONE along with the emptied
        // refusal.
        code = LISTENER_DONE;
        refusal.clear();
    }
    return refusal;
}

// Returns nothing for a read-only administrator, otherwise a number in which 1 is success. A
// sentence follows the number when a listener was refused or the save failed.
int c_AddDomain(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CStdStr name = g_LuaArgText(state, 1);
    if (name.size() > kMaxDomainNameLength) {
        lua_pushinteger(state, 0);
        return 1;
    }
    // These characters are taken out rather than refused: "a/b,c" creates "abc". The length was
    // tested before, on the name as typed.
    name.Replace("\\", "");
    name.Replace("/", "");
    name.Replace(",", "");
    const CStdStr address = g_LuaArgText(state, 2);
    std::vector<CPortListener> listeners;
    int position = 3;
    for (int type : kDomainListenerTypes) {
        // The position advances for left-out ports too, which keeps arguments 3 to 7 in step with
        // the type table.
        const int64_t wide_port = g_LuaArgInt(state, position++);
        // A port beyond the int range would wrap to a valid-looking one.
        const int port =
            wide_port == kLeftOut || (wide_port >= 0 && wide_port <= kHighestListenerPort)
                ? static_cast<int>(wide_port)
                : 0;
        if (port != kLeftOut) {
            CPortListener listener;
            listener.m_nType = type;
            listener.m_strIpAddress = address;
            listener.m_nPort = port;
            listeners.push_back(listener);
        }
    }
    CDomainManager* manager = domain_manager();
    if (!g_IsAdministrableDomainName(name) || !manager) {
        lua_pushinteger(state, 0);
        return 1;
    }
    // For a name that already exists the port checks are left out and CreateDomain's result is the
    // answer.
    if (!domain_exists(name)) {
        std::vector<int> ports;
        for (const CPortListener& listener : listeners) {
            int code = LISTENER_DONE;
            // No held_port is passed, so a port taken by another program stops the whole creation.
            CStdStr refusal = listener_refusal(name, -1, listener, listener.m_nPort, code);
            // The new listeners are in no domain's table yet, so listener_refusal cannot see them
            // clash with each other, as when FTP and FTPS both ask for 21. Comparing ports is
            // enough because they all share one address.
            if (refusal.empty() &&
                std::find(ports.begin(), ports.end(), listener.m_nPort) != ports.end()) {
                refusal = "Two listeners of the new domain have the port " +
                          CStdStr(std::to_string(listener.m_nPort)) +
                          "; one port serves one listener.";
            }
            if (!refusal.empty()) {
                domain_admin_log(state, false, "added a domain", "failed to add a domain", name);
                lua_pushinteger(state, 0);
                g_LuaPushText(state, refusal);
                return 2;
            }
            ports.push_back(listener.m_nPort);
        }
    }
    // Set up before the change, so that failed() can speak of the saves the change makes.
    const SaveWatch watch;
    const int result = manager->CreateDomain(name, listeners);
    domain_admin_log(state, result == 1, "added a domain", "failed to add a domain", name);
    lua_pushinteger(state, result);
    // Only a failed save adds a sentence; for other failures the page gets the bare 0.
    if (result == 0 && watch.failed()) {
        g_LuaPushText(state, watch.refusal("The domain"));
        return 2;
    }
    return 1;
}

int c_DeleteDomain(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    CDomainManager* manager = domain_manager();
    // The name test keeps names such as ".." or one with a leading underscore from reaching
    // DeleteDomain. Such a call answers 0 and writes no log line.
    if (!g_IsAdministrableDomainName(name) || !manager) {
        lua_pushinteger(state, 0);
        return 1;
    }
    const int result = manager->DeleteDomain(name);
    domain_admin_log(state, result == 1, "deleted domain", "failed to delete domain", name);
    lua_pushinteger(state, result);
    return 1;
}

// Expects the row table on top of the stack and leaves it there: the push moves it to -2, and
// lua_setfield pops the value.
void set_row_text(lua_State* state, const char* key, const CStdStr& value) {
    g_LuaPushText(state, value);
    lua_setfield(state, -2, key);
}

// Numbers reach the page as text, "21" rather than 21, so a script must convert them before
// comparing with a number.
void set_row_number(lua_State* state, const char* key, int value) {
    set_row_text(state, key, CStdStr(std::to_string(value)));
}

int c_GetListenerList(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    if (!MayReadDomain(state, name)) {
        return 0;
    }
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    if (!owner.valid()) {
        return 0;
    }
    std::map<int, CPortListener> table;
    owner->GetPortListenerList(table);
    lua_newtable(state);
    int row = 0;
    for (const auto& [id, listener] : table) {
        lua_newtable(state);
        // The key in the domain's table, and the id that c_UpdateListener and c_DeleteListener
        // expect back.
        set_row_number(state, "ID", id);
        set_row_number(state, "Type", listener.m_nType);
        set_row_text(state, "Ip_Address", listener.m_strIpAddress);
        set_row_number(state, "Port", listener.m_nPort);
        set_row_text(state, "Gateway_Host", listener.m_strGatewayHost);
        set_row_number(state, "Gateway_Port", listener.m_nGatewayPort);
        lua_pushboolean(state, listener.m_nIsListening == 1);
        lua_setfield(state, -2, "Is_Listening");
        // A listener without a server object, for instance one not opened yet, gives an empty text
        // here.
        set_row_text(state, "Listen_Addresses",
                     listener.m_pServerListener ? listener.m_pServerListener->GetListenAddresses()
                                                : CStdStr());
        lua_rawseti(state, -2, ++row);
    }
    return 1;
}

// The record of c_AddListener and c_UpdateListener from the type's position on.
CPortListener listener_arg(lua_State* state, int first) {
    CPortListener listener;
    listener.m_nType = domain_int_arg(state, first);
    listener.m_strIpAddress = domain_trimmed_arg(state, first + 1);
    listener.m_nPort = domain_int_arg(state, first + 2);
    listener.m_strGatewayHost = domain_trimmed_arg(state, first + 3);
    const int gateway_port = domain_int_arg(state, first + 4);
    // An out-of-range gateway port is stored as 0 instead of being refused.
    listener.m_nGatewayPort =
        gateway_port < 0 || gateway_port > kHighestListenerPort ? 0 : gateway_port;
    return listener;
}

int c_AddListener(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    // Tests the name without keeping a handle, because listener_refusal is about to visit every
    // domain. The owner is fetched again once the checks are over.
    if (!domain_exists(name)) {
        return 0;
    }
    CPortListener listener = listener_arg(state, 2);
    // A script may prepare a listener on a port another program still holds: it is stored and
    // opens the port once it is free, as the domain keeps trying. The administration page asks
    // (argument 7) for such a port to be refused instead.
    const bool refuse_held_port = lua_toboolean(state, 7) != 0;
    bool held = false;
    int code = LISTENER_DONE;
    // The wide port argument goes in next to the record, whose port is already narrowed. Passing
    // null for held makes a port in use a refusal; passing the address lets it through and notes
    // it.
    const CStdStr refusal = listener_refusal(name, -1, listener, g_LuaArgInt(state, 4), code,
                                             refuse_held_port ? nullptr : &held);
    if (!refusal.empty()) {
        return listener_answer(state, code, refusal);
    }
    // Looked up anew and tested again, since the domain may have gone while the ports were being
    // checked.
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    if (!owner.valid()) {
        return 0;
    }
    const SaveWatch watch;
    const int result = owner->AddPortListener(listener);
    if (result == LISTENER_NOT_STORED) {
        return listener_answer(state, result, watch.refusal("The listener table"));
    }
    // The code still says success; the sentence beside it explains why the listener is not
    // listening yet.
    if (result == LISTENER_DONE && held) {
        const CStdStr port = std::to_string(listener.m_nPort);
        return listener_answer(state, result,
                               "Port " + port +
                                   " is in use by another program: the listener is stored, not "
                                   "listening yet; the server opens the port once it is free.");
    }
    lua_pushinteger(state, result);
    return 1;
}

int c_DeleteListener(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(g_LuaArgText(state, 1)));
    if (!owner.valid()) {
        return 0;
    }
    const SaveWatch watch;
    // The id comes from the ID field of c_GetListenerList.
    const int result = owner->DeletePortListener(domain_int_arg(state, 2));
    if (result == LISTENER_NOT_STORED) {
        return listener_answer(state, result, watch.refusal("The listener table"));
    }
    lua_pushinteger(state, result);
    return 1;
}

int c_UpdateListener(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    if (!domain_exists(name)) {
        return 0;
    }
    CPortListener listener = listener_arg(state, 3);
    const int id = domain_int_arg(state, 2);
    int code = LISTENER_DONE;
    // Passing the id lets the listener keep its own port. There is no held_port here, so moving to
    // a port another program holds is refused, unlike in c_AddListener without argument 7.
    const CStdStr refusal = listener_refusal(name, id, listener, g_LuaArgInt(state, 5), code);
    if (!refusal.empty()) {
        return listener_answer(state, code, refusal);
    }
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    if (!owner.valid()) {
        return 0;
    }
    const SaveWatch watch;
    const int result = owner->UpdatePortListener(id, listener);
    if (result == LISTENER_NOT_STORED) {
        return listener_answer(state, result, watch.refusal("The listener table"));
    }
    lua_pushinteger(state, result);
    return 1;
}

// Starts or stops one domain and keeps its persistent switch in line with the outcome. The start
// answers why the domain stays stopped when a settings file cannot be read, else "".
CStdStr start_domain(const CStdStr& name) {
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    // Both handles are needed: the domain to start it and its options to record that. If either is
    // missing, nothing happens and the answer is empty, the same as for a start without a problem.
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!owner.valid() || !options.valid()) {
        return CStdStr();
    }
    const CStdStr problem = owner->start();
    // The switch follows the domain's real state, not the wish: a start that fails leaves the
    // stored switch as it was.
    if (owner->GetDomainStatus()) {
        options->SetOption(DomainOption::Enable_Domain, 1);
    }
    return problem;
}

// Mirror of start_domain: mode goes to the domain's stop unchanged, and the switch is turned off
// only once the domain reports itself stopped.
void stop_domain(const CStdStr& name, int mode) {
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(name));
    if (!owner.valid() || !options.valid()) {
        return;
    }
    owner->stop(mode);
    if (!owner->GetDomainStatus()) {
        options->SetOption(DomainOption::Enable_Domain, 0);
    }
}

// The domain starts or stops either way; the answer tells when its switch, which decides its
// state at the next start, could not be stored. A domain whose settings cannot be read stays
// stopped, and the answer says where its file broke.
int c_StartDomain(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const SaveWatch watch;
    const CStdStr problem = start_domain(g_LuaArgText(state, 1));
    // The reason for a failed start is answered first. A switch that could not be stored is
    // mentioned only when there was no such problem, and a plain success returns no value.
    if (!problem.empty()) {
        lua_pushboolean(state, 0);
        g_LuaPushText(state, "The domain was not started: " + problem +
                                 " Mend the file, then start the domain again.");
        return 2;
    }
    return watch.failed() ? watch.refuse(state, "The domain's switch") : 0;
}

int c_StopDomain(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const SaveWatch watch;
    // Argument 2 is the stop mode, whereas c_StopServer always uses DOMAIN_STOP_KICK_ALL.
    stop_domain(g_LuaArgText(state, 1), domain_int_arg(state, 2));
    return watch.failed() ? watch.refuse(state, "The domain's switch") : 0;
}

// Starts every domain, also those whose switch was off, and turns the switch on for each one that
// comes up. A domain that fails to start does not hold up the next.
int c_StartServer(lua_State* state) {
    if (!IsReadonlyAdmin(state)) {
        for (const auto& [name, unused] : all_domain_names()) {
            start_domain(name);
        }
    }
    return 0;
}

// Turns off the switch of each domain that stops, so these domains also stay down at the next
// start until one of the start functions brings them back.
int c_StopServer(lua_State* state) {
    if (!IsReadonlyAdmin(state)) {
        for (const auto& [name, unused] : all_domain_names()) {
            stop_domain(name, DOMAIN_STOP_KICK_ALL);
        }
    }
    return 0;
}

int c_IsDomainOnline(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    if (!MayReadDomain(state, name)) {
        return 0;
    }
    CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(name));
    if (!owner.valid()) {
        return 0;
    }
    // False means a stopped domain; nil, from the returns above, means one that is unknown or may
    // not be read.
    lua_pushboolean(state, owner->GetDomainStatus());
    return 1;
}

int c_GetSessionCount(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    if (!MayReadDomain(state, name)) {
        return 0;
    }
    CMultiBase<CConnectionManager>::PTR sessions(CMultiBase<CConnectionManager>::getinstance(name));
    if (!sessions.valid()) {
        return 0;
    }
    lua_pushinteger(state, sessions->GetAllSessionCount());
    return 1;
}

// The second since which the domain's account store has not answered; while it answers, nil and
// then, when an outage ended since the domain started, the seconds that outage began and ended.
int c_GetAccountStoreOutage(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    if (!MayReadDomain(state, name)) {
        return 0;
    }
    CMultiBase<CUserManager>::PTR accounts(CMultiBase<CUserManager>::getinstance(name));
    if (!accounts.valid()) {
        return 0;
    }
    const std::time_t since = accounts->StoreUnreachableSince();
    // Zero stands for a store that answers, so a number as first value tells the page an outage is
    // going on now.
    if (since != 0) {
        lua_pushnumber(state, static_cast<lua_Number>(since));
        return 1;
    }
    const CUserManager::StoreOutageSpan last = accounts->LastStoreOutage();
    if (last.Ended == 0) {
        return 0;
    }
    // The nil holds the first place, so the page can tell a past outage (nil, began, ended) from a
    // present one (a single number).
    lua_pushnil(state);
    lua_pushnumber(state, static_cast<lua_Number>(last.Began));
    lua_pushnumber(state, static_cast<lua_Number>(last.Ended));
    return 3;
}

// Moves the site the administrator is using. Arguments are the port, whether it is secure, and the
// address; true means the move was made.
int c_ChangeAdminListener(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const int port = domain_int_arg(state, 1);
    const bool secure = g_LuaArgBool(state, 2);
    const CStdStr address = domain_trimmed_arg(state, 3);
    CDomainManager* manager = domain_manager();
    const SaveWatch watch;
    // Port 0 would bind wherever the system likes, and the site would be lost.
    const bool moved = manager && port >= 1 && port <= kHighestListenerPort &&
                       manager->ChangeAdminListener(port, secure, address) == 1;
    // A failed save is answered with its own sentence; a bad port, a missing manager or a refused
    // move gives a plain false.
    if (!moved && watch.failed()) {
        return watch.refuse(state, "The site's new address");
    }
    lua_pushboolean(state, moved);
    return 1;
}

// Maps the names scripts call to the functions above; a function left out here cannot be reached
// from a page.
const LuaFunctionRow kDomainAdminRows[] = {
    {"c_GetDomainList", c_GetDomainList},
    {"c_AddDomain", c_AddDomain},
    {"c_DeleteDomain", c_DeleteDomain},
    {"c_GetListenerList", c_GetListenerList},
    {"c_AddListener", c_AddListener},
    {"c_DeleteListener", c_DeleteListener},
    {"c_UpdateListener", c_UpdateListener},
    {"c_StartDomain", c_StartDomain},
    {"c_StopDomain", c_StopDomain},
    {"c_IsDomainOnline", c_IsDomainOnline},
    {"c_GetSessionCount", c_GetSessionCount},
    {"c_StartServer", c_StartServer},
    {"c_StopServer", c_StopServer},
    {"c_ChangeAdminListener", c_ChangeAdminListener},
    {"c_GetAccountStoreOutage", c_GetAccountStoreOutage},
};

}  // namespace

// Decides which names c_AddDomain and c_DeleteDomain accept: "example.org" passes, while an empty
// name, "..", "_x" and "a/b" do not. c_AddDomain strips slashes, backslashes and commas
// beforehand, but c_DeleteDomain passes the name as given, so there these characters lead to a
// refusal.
bool g_IsAdministrableDomainName(const CStdStr& name) {
    // The empty test must stay first, because name[0] is read further on.
    return !name.empty() && name.size() <= kMaxDomainNameLength && name != "." && name != ".." &&
           name[0] != '_' && name.find_first_of("/\\,") == CStdStr::npos;
}

LuaFunctionFamily g_DomainAdminFunctions() { return g_LuaFamily(kDomainAdminRows); }
