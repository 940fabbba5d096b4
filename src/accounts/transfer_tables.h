#pragma once

#include <map>

// Kinds of a running transfer; the values of the session registry's transfer states.
enum TransferKind : int {
    TRANSFER_KIND_LIST = 0,
    TRANSFER_KIND_UPLOAD = 1,
    TRANSFER_KIND_DOWNLOAD = 2,
};

// The transfer states of the sessions of one domain. The session registry that registers itself
// with g_RegisterSessionCounter implements this as well; the account manager finds it there, so
// its lifetime is that of the registration. Called only while the account manager holds none of
// its own locks.
class ITransferStates {
public:
    virtual ~ITransferStates() = default;

    virtual void SetConTransferState(long id, int state) = 0;
    // 0 when the session is not registered.
    virtual int GetConTransferState(long id) = 0;
    // Sessions of the domain whose transfer state is the given one.
    virtual int GetConTransferCount(int state) = 0;
};

// The server-wide table of running transfers, by transfer id and kind, with the speed last
// granted to each; kept by the domain manager of a later library.
class IServerTransferTable {
public:
    virtual ~IServerTransferTable() = default;

    virtual int GetAllTraSesCnts(int kind) = 0;
    virtual void GetAllTraSesMap(std::map<long, int>& transfers, int kind) = 0;
    virtual void UpdateTraSesSpeed(long transfer_id, int speed, int kind) = 0;
};

// The registered table held for a short use: while a hold exists, replacing or removing the
// table waits. Empty when no table is registered.
class CServerTransferHold {
public:
    CServerTransferHold();
    CServerTransferHold(const CServerTransferHold&) = delete;
    CServerTransferHold& operator=(const CServerTransferHold&) = delete;
    ~CServerTransferHold();

    explicit operator bool() const { return m_table != nullptr; }
    IServerTransferTable* operator->() const { return m_table; }

private:
    IServerTransferTable* m_table = nullptr;
};

// Makes the table the server's one (null removes it); not owned. Call it without holding a lock
// that the table's operations take.
void g_SetServerTransferTable(IServerTransferTable* table);
