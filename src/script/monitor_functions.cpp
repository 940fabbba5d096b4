/*
 * Gives scripts the live figures of sessions, domains and the whole server, and lets them send
 * site messages and manage temporary address blocks. Each function checks the caller's right
 * first, through registry_reader, registry_writer or MayReadServerWide, and then asks the session
 * registry or the domain manager. A refused caller and a domain without a registry look the same
 * to a script: the call returns no values. Statistics are gathered into TransferFigures or
 * CStatistic and written as named fields of one Lua table, so the session, domain and server
 * answers share their transfer field names.
 */
#include "script/monitor_functions.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "core/ip_address.h"
#include "domain/connection_manager.h"
#include "domain/domain.h"
#include "domain/domain_manager.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

// Named, so that the file-local helpers cannot clash with another file's in a unity batch.
namespace monitor {
namespace {

using SessionRegistries = CMultiBase<CConnectionManager>;
using Domains = CMultiBase<domain>;

// Site messages are cut here before they reach a client.
constexpr size_t kSiteMessageMax = 1024;
// Limits in seconds for a temporary block, applied by c_AddTempBlockIp; the upper one is about
// eleven and a half days.
constexpr int64_t kMinBlockSeconds = 1;
constexpr int64_t kMaxBlockSeconds = 1000000;

// The registry keeps KB/s; scripts get whole bytes per second.
lua_Number bytes_per_second(double kilobytes) {
    // The cast drops the fraction: 1.5 KB/s gives 1536, and 0.3 KB/s gives 307 instead of 307.2.
    return static_cast<lua_Number>(static_cast<int64_t>(kilobytes * 1024));
}

// Used for byte counts and speeds. With Lua's usual double, whole numbers stay exact up to 2 to
// the power 53, even where lua_Integer has just 32 bits.
void number_field(lua_State* state, const char* key, lua_Number value) {
    lua_pushnumber(state, value);
    lua_setfield(state, -2, key);
}

void integer_field(lua_State* state, const char* key, int64_t value) {
    lua_pushinteger(state, static_cast<lua_Integer>(value));
    lua_setfield(state, -2, key);
}

// Common shape for the two statistics types, whose file counters have different member names, so
// that transfer_fields has to be written once. Speeds are in KB/s here and become bytes per second
// when pushed.
struct TransferFigures {
    double down_speed = 0;
    double down_average = 0;
    int64_t down_bytes = 0;
    int64_t down_files = 0;
    double up_speed = 0;
    double up_average = 0;
    int64_t up_bytes = 0;
    int64_t up_files = 0;
};

// For domain and server totals; c_GetSessionStatistic fills the same structure itself from the
// type for a single session.
TransferFigures figures_of(const CStatistic& statistic) {
    TransferFigures figures;
    figures.down_speed = statistic.m_dDownloadSpeed;
    figures.down_average = statistic.m_dDownloadAvgSpeed;
    figures.down_bytes = statistic.m_llDownloadBytes;
    figures.down_files = statistic.m_nDownloadFiles;
    figures.up_speed = statistic.m_dUploadSpeed;
    figures.up_average = statistic.m_dUploadAvgSpeed;
    figures.up_bytes = statistic.m_llUploadBytes;
    figures.up_files = statistic.m_nUploadFiles;
    return figures;
}

// Adds to the table already on top of the stack, so the caller creates that table first. Speeds
// and averages go through bytes_per_second, while the byte totals are pushed unchanged.
void transfer_fields(lua_State* state, const TransferFigures& figures) {
    number_field(state, "down_speed", bytes_per_second(figures.down_speed));
    number_field(state, "down_averagespeed", bytes_per_second(figures.down_average));
    number_field(state, "down_bytes", static_cast<lua_Number>(figures.down_bytes));
    integer_field(state, "down_files", figures.down_files);
    number_field(state, "up_speed", bytes_per_second(figures.up_speed));
    number_field(state, "up_averagespeed", bytes_per_second(figures.up_average));
    number_field(state, "up_bytes", static_cast<lua_Number>(figures.up_bytes));
    integer_field(state, "up_files", figures.up_files);
}

// Leaves one new table on the stack. running_time and max_session are parameters because a domain
// and the server get them from different places.
void push_statistic(lua_State* state, const CStatistic& statistic, int64_t running_time,
                    int64_t max_session) {
    lua_newtable(state);
    integer_field(state, "running_time", running_time);
    integer_field(state, "current_session", statistic.m_nCurSessions);
    integer_field(state, "max_session", max_session);
    integer_field(state, "last24hour_session", statistic.m_nLast24hSessions);
    integer_field(state, "session_averagesec", statistic.m_nAvgSessionSeconds);
    integer_field(state, "session_maxsec", statistic.m_nMaxSessionSeconds);
    integer_field(state, "total_session", statistic.m_nTotalSessions);
    transfer_fields(state, figures_of(statistic));
}

// The session registry of the domain named by argument 1, for a reader of that domain.
SessionRegistries::PTR registry_reader(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    // Checked before the lookup, so that a refused caller gets the same invalid pointer as one who
    // names an unknown domain.
    if (!MayReadDomain(state, name)) {
        return SessionRegistries::PTR(nullptr);
    }
    return SessionRegistries::PTR(SessionRegistries::getinstance(name));
}

// Counterpart of registry_reader for calls that change something or reach clients: it asks for
// IsGrantedAdmin on the domain instead of the right to read it.
SessionRegistries::PTR registry_writer(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    if (!IsGrantedAdmin(state, name)) {
        return SessionRegistries::PTR(nullptr);
    }
    return SessionRegistries::PTR(SessionRegistries::getinstance(name));
}

int c_GetSessionLiveTime(lua_State* state) {
    SessionRegistries::PTR sessions = registry_reader(state);
    if (!sessions.valid()) {
        return 0;
    }
    const long start = sessions->GetSessionStartTime(static_cast<long>(g_LuaArgInt(state, 2)));
    // A start time of 0 means there is none and is answered with 0; subtracting it would give the
    // seconds since 1970. A session that started 90 seconds ago gives 90.
    lua_pushinteger(state, start == 0 ? 0 : static_cast<lua_Integer>(std::time(nullptr) - start));
    return 1;
}

// Has three outcomes: no values without right or registry, nil when the registry has no figures
// for the session number, else a table of the transfer fields alone.
int c_GetSessionStatistic(lua_State* state) {
    SessionRegistries::PTR sessions = registry_reader(state);
    if (!sessions.valid()) {
        return 0;
    }
    CSessionTransferStatistic statistic;
    if (!sessions->GetSessionTransfStatis(static_cast<long>(g_LuaArgInt(state, 2)), statistic)) {
        lua_pushnil(state);
        return 1;
    }
    TransferFigures figures;
    figures.down_speed = statistic.m_dDownloadSpeed;
    figures.down_average = statistic.m_dDownloadAvgSpeed;
    figures.down_bytes = statistic.m_llDownloadBytes;
    figures.down_files = statistic.m_llDownloadFiles;
    figures.up_speed = statistic.m_dUploadSpeed;
    figures.up_average = statistic.m_dUploadAvgSpeed;
    figures.up_bytes = statistic.m_llUploadBytes;
    figures.up_files = statistic.m_llUploadFiles;
    lua_newtable(state);
    transfer_fields(state, figures);
    return 1;
}

int c_GetDomainStatistic(lua_State* state) {
    SessionRegistries::PTR sessions = registry_reader(state);
    Domains::PTR running(Domains::getinstance(g_LuaArgText(state, 1)));
    // Both are needed: the registry holds the counters, the domain its start time. The right was
    // tested inside registry_reader, so a refused caller stops here too.
    if (!sessions.valid() || !running.valid()) {
        return 0;
    }
    CStatistic statistic;
    sessions->GetConStatistic(statistic);
    const std::time_t started = running->GetDomainStartTime();
    // Stays 0 unless the domain's status is on and a start time is set, so a stopped domain shows
    // no running time.
    const int64_t running_time =
        running->GetDomainStatus() && started != 0 ? std::time(nullptr) - started : 0;
    push_statistic(state, statistic, running_time, statistic.m_nPeakSessions);
    return 1;
}

// Adds up the statistics of the domains on the manager's list. Without a domain manager it still
// answers with a table, whose running_time and max_session are 0, so a page need not handle a
// missing value.
int c_GetServerStatistic(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    CStatistic total;
    int64_t max_session = 0;
    int64_t running_time = 0;
    if (CSingletonBase<CDomainManager>::exists()) {
        CDomainManager* manager = CSingletonBase<CDomainManager>::instance();
        std::map<CStdStr, int> names;
        manager->GetDomainList(names);
        for (const auto& entry : names) {
            // Created anew for each domain, so that one without a registry does not add the
            // previous domain's figures again.
            CStatistic one;
            SessionRegistries::PTR sessions(SessionRegistries::getinstance(entry.first));
            if (sessions.valid()) {
                sessions->GetConStatistic(one);
            }
            // Counts and current speeds add up across domains: 3 and 4 open sessions make 7. The
            // averages and the longest session below are combined by maximum, so averages of 30
            // and 50 seconds give 50.
            total.m_nCurSessions += one.m_nCurSessions;
            total.m_nLast24hSessions += one.m_nLast24hSessions;
            total.m_nTotalSessions += one.m_nTotalSessions;
            total.m_dDownloadSpeed += one.m_dDownloadSpeed;
            total.m_dUploadSpeed += one.m_dUploadSpeed;
            total.m_llDownloadBytes += one.m_llDownloadBytes;
            total.m_llUploadBytes += one.m_llUploadBytes;
            total.m_nDownloadFiles += one.m_nDownloadFiles;
            total.m_nUploadFiles += one.m_nUploadFiles;
            // Averages of different domains are not comparable shares: the server shows the
            // largest.
            total.m_nAvgSessionSeconds =
                std::max(total.m_nAvgSessionSeconds, one.m_nAvgSessionSeconds);
            total.m_nMaxSessionSeconds =
                std::max(total.m_nMaxSessionSeconds, one.m_nMaxSessionSeconds);
            total.m_dDownloadAvgSpeed =
                std::max(total.m_dDownloadAvgSpeed, one.m_dDownloadAvgSpeed);
            total.m_dUploadAvgSpeed = std::max(total.m_dUploadAvgSpeed, one.m_dUploadAvgSpeed);
        }
        // Asked of the manager, not summed from the domains' peaks, which may have been reached at
        // different times: peaks of 10 and 8 need not mean that 18 sessions were ever open
        // together.
        max_session = manager->GetServerMaxOnlineSessions();
        running_time = std::time(nullptr) - manager->GetServerStartTime();
    }
    push_statistic(state, total, running_time, max_session);
    return 1;
}

int c_GetChartData(lua_State* state) {
    SessionRegistries::PTR sessions = registry_reader(state);
    Domains::PTR running(Domains::getinstance(g_LuaArgText(state, 1)));
    // The domain object is looked up just to require that it exists; the series itself comes from
    // the registry, with arguments 2 and 3 passed on as numbers.
    if (!sessions.valid() || !running.valid()) {
        return 0;
    }
    g_LuaPushText(state, sessions->GetChartData(static_cast<int>(g_LuaArgInt(state, 2)),
                                                static_cast<int>(g_LuaArgInt(state, 3))));
    return 1;
}

// Shared by both senders, so that a private message and a broadcast have the same limit. Starting
// at 0, substr accepts an empty text and leaves shorter ones whole.
CStdStr site_message(lua_State* state, int index) {
    return g_LuaArgText(state, index).substr(0, kSiteMessageMax);
}

// Returns no values whether or not the message was passed on, so a script cannot tell a refusal
// from a delivery; c_BroadcastSiteMsg behaves the same way.
int c_SendSiteMsg(lua_State* state) {
    SessionRegistries::PTR sessions = registry_writer(state);
    if (sessions.valid()) {
        sessions->SendSiteMsg(static_cast<long>(g_LuaArgInt(state, 2)), site_message(state, 3));
    }
    return 0;
}

int c_BroadcastSiteMsg(lua_State* state) {
    SessionRegistries::PTR sessions = registry_writer(state);
    if (sessions.valid()) {
        sessions->BroadcastSiteMsg(site_message(state, 2));
    }
    return 0;
}

// Needs no more than the right to read the domain, unlike the two functions that send.
int c_GetSiteMsg(lua_State* state) {
    SessionRegistries::PTR sessions = registry_reader(state);
    if (!sessions.valid()) {
        return 0;
    }
    g_LuaPushText(state, sessions->GetSiteMsg(static_cast<long>(g_LuaArgInt(state, 2))));
    return 1;
}

int c_GetTempBlockIpList(lua_State* state) {
    SessionRegistries::PTR sessions = registry_reader(state);
    if (!sessions.valid()) {
        return 0;
    }
    std::map<CStdStr, int> blocked;
    sessions->GetBlockedHammerIPList(blocked);
    lua_newtable(state);
    int number = 0;
    for (const auto& [address, seconds] : blocked) {
        lua_newtable(state);
        g_LuaPushText(state, address);
        lua_setfield(state, -2, "ip");
        integer_field(state, "sec", seconds);
        lua_rawseti(state, -2, ++number);
    }
    return 1;
}

int c_AddTempBlockIp(lua_State* state) {
    SessionRegistries::PTR sessions = registry_writer(state);
    if (!sessions.valid()) {
        return 0;
    }
    // Limited while still 64 bits wide, so the later cast to int cannot wrap: 0 and negative
    // numbers become 1, and 4294967296 becomes 1000000 instead of 0.
    const int64_t seconds = std::clamp(g_LuaArgInt(state, 3), kMinBlockSeconds, kMaxBlockSeconds);
    sessions->AddIpToBlockedHammerIPList(g_LuaArgText(state, 2), static_cast<int>(seconds));
    // Says that the request was handed to the registry, whose own result is not reported.
    lua_pushboolean(state, 1);
    return 1;
}

int c_DelTempBlockIp(lua_State* state) {
    SessionRegistries::PTR sessions = registry_writer(state);
    if (!sessions.valid()) {
        return 0;
    }
    // False here means that the registry did not remove the address; no value at all means that
    // the caller was refused or the domain has no registry.
    lua_pushboolean(state, sessions->DelIpToBlockedHammerIPList(g_LuaArgText(state, 2)) ? 1 : 0);
    return 1;
}

int c_GetLocalIpList(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    // The text opens with "*" as its first entry, and the server's addresses follow after the
    // comma.
    g_LuaPushText(state, "*," + g_GetAvailableIpList());
    return 1;
}

// The names on the left are the ones scripts call. The family is built from these rows, so a new
// function needs a row here to be part of it.
const LuaFunctionRow kMonitorRows[] = {
    {"c_GetSessionLiveTime", c_GetSessionLiveTime},
    {"c_GetSessionStatistic", c_GetSessionStatistic},
    {"c_GetDomainStatistic", c_GetDomainStatistic},
    {"c_GetServerStatistic", c_GetServerStatistic},
    {"c_GetChartData", c_GetChartData},
    {"c_SendSiteMsg", c_SendSiteMsg},
    {"c_BroadcastSiteMsg", c_BroadcastSiteMsg},
    {"c_GetSiteMsg", c_GetSiteMsg},
    {"c_GetTempBlockIpList", c_GetTempBlockIpList},
    {"c_AddTempBlockIp", c_AddTempBlockIp},
    {"c_DelTempBlockIp", c_DelTempBlockIp},
    {"c_GetLocalIpList", c_GetLocalIpList},
};

}  // namespace
}  // namespace monitor

LuaFunctionFamily g_MonitorFunctions() { return g_LuaFamily(monitor::kMonitorRows); }
