#pragma once

#include <cstdint>
#include <memory>

#include "core/std_string.h"

// What the message-variable expander reads from the session registries, the account managers and
// the domain manager. Those live in later libraries: they implement these interfaces and register
// them at start-up. Until then no domain has a session registry, so only the server-wide
// variables expand and the server statistics read 0.

// The account fields that variables show, from the account manager's copy of a user.
struct CVariableUser {
    CStdStr NotesName;
    CStdStr NotesEmail;
    CStdStr NotesMemo;
    int64_t MaxQuota = 0;
    int64_t CurrentQuota = 0;
};

// A domain's session statistics. Speeds in KB/s, session lives in seconds.
struct CVariableStatistic {
    int OnlineSessions = 0;
    int MaxOnlineSessions = 0;
    int Last24HSessions = 0;
    int AverageSessionLife = 0;
    int MaxSessionLife = 0;
    int TotalSessions = 0;
    double RealtimeDownloadSpeed = 0;
    double AverageDownloadSpeed = 0;
    int64_t DownloadBytes = 0;
    int DownloadFiles = 0;
    double RealtimeUploadSpeed = 0;
    double AverageUploadSpeed = 0;
    int64_t UploadBytes = 0;
    int UploadFiles = 0;
};

// One session's transfer figures. Speeds in KB/s.
struct CVariableTransfer {
    double RealtimeUploadSpeed = 0;
    double RealtimeDownloadSpeed = 0;
    double AverageUploadSpeed = 0;
    int UploadFiles = 0;
    double AverageDownloadSpeed = 0;
    int DownloadFiles = 0;
    double LastTransferSpeed = 0;
    int64_t LastTransferBytes = 0;
};

// The session registry and the account manager of one domain, held for one expansion: an
// implementation keeps their registry guards for its lifetime so the domain cannot release them
// meanwhile. Texts are empty and numbers 0 for a session id the registry does not know.
class IDomainVariableSource {
public:
    virtual ~IDomainVariableSource() = default;

    virtual CStdStr GetUserName(int32_t session_id) = 0;
    virtual CStdStr GetIP(int32_t session_id) = 0;
    virtual CStdStr GetDir(int32_t session_id) = 0;
    virtual CStdStr GetLastDir(int32_t session_id) = 0;
    virtual CStdStr GetLastFile(int32_t session_id) = 0;
    virtual CStdStr GetOldFilePath(int32_t session_id) = 0;
    virtual CStdStr GetNewFilePath(int32_t session_id) = 0;
    virtual CStdStr GetClientVersion(int32_t session_id) = 0;
    // A ConnectionProtocol value.
    virtual int GetProtocolType(int32_t session_id) = 0;
    // False when the registry holds no statistics for the session.
    virtual bool GetSessionTransfStatis(int32_t session_id, CVariableTransfer& transfer) = 0;
    virtual void GetConStatistic(CVariableStatistic& statistic) = 0;
    // False when there is no such user; the record then keeps its defaults.
    virtual bool GetUserCopy(const CStdStr& user_name, CVariableUser& user) = 0;
};

class IVariableSources {
public:
    virtual ~IVariableSources() = default;

    // Null while the domain lacks its session registry, account manager or virtual file system
    // (while it is being loaded or released).
    virtual std::unique_ptr<IDomainVariableSource> OpenDomain(const CStdStr& domain) = 0;
    // False when the domain has no session registry.
    virtual bool GetConStatistic(const CStdStr& domain, CVariableStatistic& statistic) = 0;
    // The lowest id of the user's live sessions (the name compared exactly); -1 when the user
    // has none or the domain has no session registry.
    virtual int32_t GetSessionID(const CStdStr& domain, const CStdStr& user_name) = 0;
    // The server's peak of simultaneous sessions.
    virtual int GetServerMaxOnlineSessions() = 0;
};

// The sources are not owned; whoever sets them clears them (nullptr) before they go away.
void g_SetVariableSources(IVariableSources* sources);
IVariableSources* g_GetVariableSources();
