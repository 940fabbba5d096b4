/*
 * Checks that the parts of a loaded domain reach one another: the session registry, the account
 * manager, the options, the server-wide domain manager and the source of message variables. The
 * fixture creates a domain with one account, and tests register sessions backed by a stub. An
 * action on one part is then observed through another, for example a transfer begun in the account
 * manager and seen in the registry. Parts are looked up by domain name, so lookups change when the
 * domain or the manager goes away.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "accounts/account_codes.h"
#include "accounts/session_counter.h"
#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "domain/connection_manager.h"
#include "domain/server_install_fixture.h"
#include "domain/session_interfaces.h"
#include "domain/session_registry.h"
#include "domain/session_variable_sources.h"

namespace {

constexpr const char* kDomain = "example";

// A session without a network connection: it sends nothing and reports no peer. Only Close leaves
// a trace, through a counter that shows whether a kick reached the session.
class QuietFtpSession : public FTP_Command_Service_Interface {
public:
    // GetStrand returns a reference, so the session has to own a real strand, built on the
    // server's io service.
    QuietFtpSession() : strand_(boost::asio::make_strand(g_io_service())) {}

    bool GetPeerName(CStdStr&, CStdStr&) override { return false; }
    bool GetServerName(CStdStr&, CStdStr&) override { return false; }
    int Send(const char*, int) override { return 0; }
    void Close() override { ++closes; }
    void StartTimeout(int) override {}
    void SetSslLayer(bool) override {}
    void start(const CStdStr&, const CStdStr&) override {}
    CCommandParser* GetCommandParser() override { return nullptr; }
    bool SendResponse(const CStdStr&) override { return false; }
    SessionStrand& GetStrand() override { return strand_; }
    int GetTransferMode() override { return 0; }
    int GetZlibLevel() override { return 0; }
    bool HasDataSocket() override { return false; }
    void DestroyDataSocket() override {}

    int closes = 0;

private:
    SessionStrand strand_;
};

// A loaded domain with its registry and account manager, as the daemon has them.
class DomainWiringTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        // An empty listener list creates the domain without opening ports, which these tests do
        // not need.
        std::vector<CPortListener> none;
        ASSERT_EQ(Manager()->CreateDomain(kDomain, none), 1);
        CUser alice;
        alice.UserName = "alice";
        alice.NotesName = "Alice Example";
        alice.MaxQuota = 4096;
        Accounts()->AddUser(alice);
    }

    // The pointer is returned by value, so in a chained call such as Registry()->GetSessions() it
    // lives only until the end of that statement.
    static CMultiBase<CConnectionManager>::PTR Registry() {
        return CMultiBase<CConnectionManager>::PTR(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
    }
    static CMultiBase<CUserManager>::PTR Accounts() {
        return CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(kDomain));
    }

    long AddFtp(const char* user, const char* address) {
        CConnection connection;
        connection.m_strUser = user;
        connection.m_strIP = address;
        connection.m_nProtocol = CON_PROTOCOL_FTP;
        // The registry is given the address of a fixture member, so the session stays valid for
        // the whole test body.
        connection.m_pFtpSession = &session_;
        return Registry()->AddConnection(connection);
    }

    // Shared by all connections that AddFtp registers, so its close count covers them together.
    QuietFtpSession session_;
};

TEST_F(DomainWiringTest, TheDomainManagerServesTheServerWideTablesUntilItCloses) {
    // The manager implements more than one interface, and each may sit at a different address
    // within the object. The casts make the pointers comparable.
    EXPECT_EQ(g_GetServerSessionTables(), static_cast<IServerSessionTables*>(Manager()));
    {
        CServerTransferHold table;
        EXPECT_EQ(table.operator->(), static_cast<IServerTransferTable*>(Manager()));
    }
    // The hold above has left its block by now. Once the manager is gone, the same lookups must
    // yield null and an empty hold.
    CSingletonBase<CDomainManager>::uninstance();
    EXPECT_EQ(g_GetServerSessionTables(), nullptr);
    CServerTransferHold table;
    EXPECT_FALSE(table);
}

TEST_F(DomainWiringTest, TheRegistryIsTheDomainsSessionCounterWhileTheDomainLives) {
    {
        CSessionCounterHold counter = g_GetSessionCounter(kDomain);
        ASSERT_TRUE(counter);
        EXPECT_EQ(counter.operator->(), static_cast<ISessionCounter*>(Registry().get()));
        // The counter is also asked for the transfer interface at run time, since one registry
        // object has to serve both.
        EXPECT_NE(dynamic_cast<ITransferStates*>(counter.operator->()), nullptr);
    }
    EXPECT_EQ(Manager()->DeleteDomain(kDomain), 1);
    EXPECT_FALSE(g_GetSessionCounter(kDomain));
}

TEST_F(DomainWiringTest, AdmissionLimitsCountTheRegisteredSessions) {
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(DomainOption::Domain_Per_Ip_Max_Session, 1);
    }
    int limit = 0;
    EXPECT_EQ(Accounts()->CheckUserConnection("alice", "10.0.0.1", true, limit),
              OK_CHECK_CONNECTION);
    AddFtp("bob", "10.0.0.1");
    EXPECT_EQ(Accounts()->CheckUserConnection("alice", "10.0.0.1", true, limit),
              ERROR_MAX_IP_DOMAIN);
    EXPECT_EQ(limit, 1);
    EXPECT_EQ(Accounts()->CheckUserConnection("alice", "10.0.0.2", true, limit),
              OK_CHECK_CONNECTION);
}

TEST_F(DomainWiringTest, ATransferReachesBothTablesAndAKickTakesItOut) {
    const long id = AddFtp("alice", "10.0.0.1");
    ASSERT_GT(id, 0);
    // Asking for the speed limit with a session id also records the transfer, both in the domain's
    // registry and in the server-wide table.
    Accounts()->GetDownloadLimitSpeed("alice", 100, id, true);
    EXPECT_EQ(Registry()->GetConTransferState(id), CON_TRANSFER_DOWNLOAD);
    std::map<long, int> downloads;
    Manager()->GetAllTraSesMap(downloads, CON_TRANSFER_DOWNLOAD);
    EXPECT_EQ(downloads.count(id), 1u);

    // The kick has to do two things: close the session exactly once and remove its transfer from
    // the server-wide count.
    EXPECT_EQ(Registry()->KickConnection(id), 1);
    EXPECT_EQ(session_.closes, 1);
    EXPECT_EQ(Manager()->GetAllTraSesCnts(CON_TRANSFER_DOWNLOAD), 0);
}

TEST_F(DomainWiringTest, ExpiredWebSessionsListedByTheAccountManagerEnd) {
    const CStdStr web_id = g_CreateWebSessionId();
    CConnection web;
    web.m_strUser = "alice";
    web.m_strIP = "10.0.0.9";
    web.m_nProtocol = CON_PROTOCOL_WEB;
    web.m_strWebSessionId = web_id;
    const long web_session = Registry()->AddWebConnection(web);
    const long ftp_session = AddFtp("alice", "10.0.0.1");

    // The list follows the order of registration here, so the web session comes first.
    const std::vector<CAccountSession> sessions = Registry()->GetSessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].Id, web_session);
    EXPECT_EQ(sessions[0].WebSessionId, web_id);
    EXPECT_EQ(sessions[1].User, "alice");
    EXPECT_EQ(sessions[1].IP, "10.0.0.1");

    // Only web sessions end this way; unknown ids are passed over.
    Registry()->ClearExpiredSession(std::vector<int32_t>{9999, static_cast<int32_t>(ftp_session),
                                                         static_cast<int32_t>(web_session)});
    // The web session must be gone, while the FTP session survives although its id was in the same
    // list.
    CConnection left;
    EXPECT_FALSE(Registry()->GetConnectionInfoById(web_session, left));
    EXPECT_TRUE(Registry()->GetConnectionInfoById(ftp_session, left));
}

TEST_F(DomainWiringTest, MessageVariablesReadTheDomainsAccounts) {
    std::unique_ptr<IDomainVariableSource> source = g_SessionVariableSources().OpenDomain(kDomain);
    ASSERT_TRUE(source);
    CVariableUser user;
    ASSERT_TRUE(source->GetUserCopy("alice", user));
    EXPECT_EQ(user.NotesName, "Alice Example");
    EXPECT_EQ(user.MaxQuota, 4096);
    // An unknown account is reported by the return value.
    EXPECT_FALSE(source->GetUserCopy("nobody", user));
}

}  // namespace
