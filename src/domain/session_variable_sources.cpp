/*
 * Answers the message-variable expander from the session registries, copying their figures into
 * the expander's own structures. OpenDomain ties one domain's registry and a copy of the user
 * lookup to a source object that serves one expansion; the other queries find the registry again
 * on each call. The lookup can be replaced at run time, and the mutex is held only while it is set
 * or copied, not while it runs.
 */
#include "domain/session_variable_sources.h"

#include <utility>

#include "accounts/user_manager.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"

namespace {

// Both ways to a domain's statistics, through an open source and straight by domain name, end
// here, so they fill the same fields. A figure added to the structures needs a line here to reach
// the expander.
void copy_statistic(const CStatistic& from, CVariableStatistic& to) {
    to.OnlineSessions = from.m_nCurSessions;
    to.MaxOnlineSessions = from.m_nPeakSessions;
    to.Last24HSessions = from.m_nLast24hSessions;
    to.AverageSessionLife = from.m_nAvgSessionSeconds;
    to.MaxSessionLife = from.m_nMaxSessionSeconds;
    to.TotalSessions = from.m_nTotalSessions;
    to.RealtimeDownloadSpeed = from.m_dDownloadSpeed;
    to.AverageDownloadSpeed = from.m_dDownloadAvgSpeed;
    to.DownloadBytes = from.m_llDownloadBytes;
    to.DownloadFiles = from.m_nDownloadFiles;
    to.RealtimeUploadSpeed = from.m_dUploadSpeed;
    to.AverageUploadSpeed = from.m_dUploadAvgSpeed;
    to.UploadBytes = from.m_llUploadBytes;
    to.UploadFiles = from.m_nUploadFiles;
}

// Holds the domain's registry for one expansion.
class CRegistryVariableSource : public IDomainVariableSource {
public:
    // The registry must not be null, because the methods below use it without a check; OpenDomain
    // tests it before it builds the object.
    CRegistryVariableSource(CConnectionManager* registry, CStdStr domain,
                            CSessionVariableSources::UserLookup lookup)
        : m_registry(registry), m_strDomain(std::move(domain)), m_userLookup(std::move(lookup)) {}

    CStdStr GetUserName(int32_t id) override { return m_registry->GetUserName(id); }
    CStdStr GetIP(int32_t id) override { return m_registry->GetIP(id); }
    CStdStr GetDir(int32_t id) override { return m_registry->GetDir(id); }
    CStdStr GetLastDir(int32_t id) override { return m_registry->GetLastDir(id); }
    CStdStr GetLastFile(int32_t id) override { return m_registry->GetLastFile(id); }
    CStdStr GetOldFilePath(int32_t id) override { return m_registry->GetOldFilePath(id); }
    CStdStr GetNewFilePath(int32_t id) override { return m_registry->GetNewFilePath(id); }
    CStdStr GetClientVersion(int32_t id) override { return m_registry->GetClientVersion(id); }
    int GetProtocolType(int32_t id) override { return m_registry->GetProtocolType(id); }

    bool GetSessionTransfStatis(int32_t id, CVariableTransfer& transfer) override {
        CSessionTransferStatistic statistic;
        // On failure the caller's structure is left as it was, since the figures go to a local
        // first.
        if (!m_registry->GetSessionTransfStatis(id, statistic)) {
            return false;
        }
        transfer.RealtimeUploadSpeed = statistic.m_dUploadSpeed;
        transfer.RealtimeDownloadSpeed = statistic.m_dDownloadSpeed;
        transfer.AverageUploadSpeed = statistic.m_dUploadAvgSpeed;
        // The registry keeps file counts in a wider type than the expander, so they are narrowed
        // here; the byte total below is passed on without a cast.
        transfer.UploadFiles = static_cast<int>(statistic.m_llUploadFiles);
        transfer.AverageDownloadSpeed = statistic.m_dDownloadAvgSpeed;
        transfer.DownloadFiles = static_cast<int>(statistic.m_llDownloadFiles);
        transfer.LastTransferSpeed = statistic.m_dAvgSpeed;
        transfer.LastTransferBytes = statistic.m_llTotalBytes;
        return true;
    }

    void GetConStatistic(CVariableStatistic& statistic) override {
        CStatistic figures;
        m_registry->GetConStatistic(figures);
        copy_statistic(figures, statistic);
    }

    bool GetUserCopy(const CStdStr& user_name, CVariableUser& user) override {
        // Calling an empty std::function throws, so it is tested first and an empty one counts as
        // no such user.
        return m_userLookup && m_userLookup(m_strDomain, user_name, user);
    }

private:
    CMultiBase<CConnectionManager>::PTR m_registry;
    CStdStr m_strDomain;
    CSessionVariableSources::UserLookup m_userLookup;
};

}  // namespace

// Accounts can be looked up without any set-up call; SetUserLookup is needed only to replace this
// default.
CSessionVariableSources::CSessionVariableSources() : m_userLookup(&LookUpAccount) {}

bool CSessionVariableSources::LookUpAccount(const CStdStr& domain, const CStdStr& user_name,
                                            CVariableUser& user) {
    CMultiBase<CUserManager>::PTR accounts(CMultiBase<CUserManager>::getinstance(domain));
    // The order matters: a domain without an account manager stops at the first test, and the
    // pointer is not used.
    return accounts.valid() && accounts->GetVariableUser(user_name, user);
}

void CSessionVariableSources::SetUserLookup(UserLookup lookup) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sources that are already open keep the copy they were given; the new lookup applies from the
    // next OpenDomain.
    m_userLookup = std::move(lookup);
}

std::unique_ptr<IDomainVariableSource> CSessionVariableSources::OpenDomain(const CStdStr& domain) {
    CConnectionManager* registry = CMultiBase<CConnectionManager>::getinstance(domain);
    if (!registry) {
        // Null tells the caller that the domain has no registry, so no source object exists
        // without one.
        return nullptr;
    }
    // Copied under the lock and used outside it, so a slow account lookup during an expansion does
    // not hold up SetUserLookup or another OpenDomain.
    UserLookup lookup;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lookup = m_userLookup;
    }
    return std::make_unique<CRegistryVariableSource>(registry, domain, std::move(lookup));
}

bool CSessionVariableSources::GetConStatistic(const CStdStr& domain,
                                              CVariableStatistic& statistic) {
    CMultiBase<CConnectionManager>::PTR registry(
        CMultiBase<CConnectionManager>::getinstance(domain));
    if (!registry.valid()) {
        return false;
    }
    CStatistic figures;
    registry->GetConStatistic(figures);
    copy_statistic(figures, statistic);
    return true;
}

int32_t CSessionVariableSources::GetSessionID(const CStdStr& domain, const CStdStr& user_name) {
    CMultiBase<CConnectionManager>::PTR registry(
        CMultiBase<CConnectionManager>::getinstance(domain));
    if (!registry.valid()) {
        // Session ids start at 1, so -1 cannot be mistaken for one.
        return -1;
    }
    return static_cast<int32_t>(registry->GetSessionIDByUser(user_name));
}

int CSessionVariableSources::GetServerMaxOnlineSessions() {
    IServerSessionTables* tables = g_GetServerSessionTables();
    // The peak reads as 0 while no server-wide tables are set.
    return tables ? tables->GetServerMaxOnlineSessions() : 0;
}

CSessionVariableSources& g_SessionVariableSources() {
    static CSessionVariableSources sources;
    return sources;
}

void g_RegisterSessionVariableSources() {
    // A source that was set earlier stays in place, so repeated calls do no harm and do not push
    // out another implementation.
    if (!g_GetVariableSources()) {
        g_SetVariableSources(&g_SessionVariableSources());
    }
}
