#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "config/variable_sources.h"
#include "core/std_string.h"

// What the message-variable expander reads of the session registries. The account copies come
// from the domain's account manager (CUserManager::GetVariableUser) unless another lookup is
// set; the server's peak comes from the domain manager through IServerSessionTables.
class CSessionVariableSources : public IVariableSources {
public:
    // False when the domain has no such user (or no account manager).
    using UserLookup =
        std::function<bool(const CStdStr& domain, const CStdStr& user_name, CVariableUser& user)>;

    CSessionVariableSources();

    // An empty lookup finds no user.
    void SetUserLookup(UserLookup lookup);
    // The lookup through the domain's account manager.
    static bool LookUpAccount(const CStdStr& domain, const CStdStr& user_name, CVariableUser& user);

    std::unique_ptr<IDomainVariableSource> OpenDomain(const CStdStr& domain) override;
    bool GetConStatistic(const CStdStr& domain, CVariableStatistic& statistic) override;
    int32_t GetSessionID(const CStdStr& domain, const CStdStr& user_name) override;
    int GetServerMaxOnlineSessions() override;

private:
    std::mutex m_mutex;
    UserLookup m_userLookup;
};

// The process's one instance; the session registries register it with the expander when none is
// registered yet.
CSessionVariableSources& g_SessionVariableSources();
void g_RegisterSessionVariableSources();
