#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "config/variable_manager.h"
#include "core/md5_sum.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/domain.h"
#include "domain/domain_tls_context.h"
#include "domain/dynamicip_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_event_sink.h"
#include "support/free_port.h"
#include "vfs/vfs_fixture.h"

// Puts the interpreter into the states that the transfer commands bring about.
struct CommandParserProbe {
    static void SetPending(CCommandParser& parser, bool pending) { parser.m_bPending = pending; }
    static bool DataProtection(CCommandParser& parser) { return parser.m_bDataProtection; }
    static bool Utf8On(CCommandParser& parser) { return parser.m_bUtf8On; }
    static int Security(CCommandParser& parser) { return parser.m_nSecurity; }
    static const CCommandParser::CTransferStatus& Transfer(CCommandParser& parser) {
        return parser.m_TransferStatus;
    }
    static int TransferMode(CCommandParser& parser) { return parser.m_nTransferMode; }
    static void SetClientAddress(CCommandParser& parser, const CStdStr& address) {
        parser.m_strClientAddress = address;
    }
};

// A command line and its expected first reply line.
struct ReplyCase {
    const char* name;
    const char* line;
    const char* reply;
};

// One raised FTP event with the session record's last folder at that moment.
struct RaisedEvent {
    int event;
    long session_id;
    std::string last_dir;
};

// The FTP events a session raised, with switches for the before-events' answers.
class RecordingFtpEvents : public IFtpEventSink {
public:
    bool HasEventManager(const CStdStr& /*domain*/) override { return true; }

    void DoFTPEvent(const CStdStr& domain, int event, long session_id) override {
        Record(domain, event, session_id);
    }

    bool BeforeFTPEvent(const CStdStr& domain, int event, long session_id) override {
        Record(domain, event, session_id);
        std::lock_guard<std::mutex> lock(mutex_);
        return !refuse_before_;
    }

    bool BeforeFTPLoginEvent(const CStdStr& /*domain*/, bool& self_authenticated,
                             long /*session_id*/, const CStdStr& /*user*/,
                             const CStdStr& /*password*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        self_authenticated = self_authenticate_;
        return !refuse_login_;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        refuse_login_ = false;
        self_authenticate_ = false;
        refuse_before_ = false;
    }

    void SetLoginAnswer(bool refuse, bool self_authenticate) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_login_ = refuse;
        self_authenticate_ = self_authenticate;
    }

    void RefuseBeforeEvents(bool refuse) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_before_ = refuse;
    }

    int Count(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(
            std::count_if(events_.begin(), events_.end(),
                          [event](const RaisedEvent& raised) { return raised.event == event; }));
    }

    std::vector<RaisedEvent> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Record(const CStdStr& domain, int event, long session_id) {
        std::string last_dir;
        {
            CMultiBase<CConnectionManager>::PTR connections(
                CMultiBase<CConnectionManager>::getinstance(domain));
            if (connections.valid()) {
                last_dir = connections->GetLastDir(session_id);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event, session_id, last_dir});
    }

    std::mutex mutex_;
    std::vector<RaisedEvent> events_;
    bool refuse_login_ = false;
    bool self_authenticate_ = false;
    bool refuse_before_ = false;
};

// The test domain with every per-domain object an FTP session needs, the domain's TLS context
// loaded with the default certificate, an event recorder, and the domain log's screen copy on for
// the categories the FTP service writes.
class FtpDomainTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        CMultiBase<CDynamicipManager>::createinstance(kDomain);
        CMultiBase<CVariableManager>::createinstance(kDomain);
        CMultiBase<domain>::createinstance(kDomain);
        {
            CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(kDomain));
            g_SetupSslContext(owner->GetSSLContext(), CGlobalOptionManager::kDefaultSslName, false);
        }
        g_SetFtpEventSink(&events_);
    }

    static void TearDownTestSuite() {
        g_SetFtpEventSink(nullptr);
        CMultiBase<domain>::uninstance(kDomain);
        CMultiBase<CVariableManager>::uninstance(kDomain);
        CMultiBase<CDynamicipManager>::uninstance(kDomain);
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        for (int category : {DOMAIN_LOG_SECURITY, DOMAIN_LOG_FTP_COMMAND, DOMAIN_LOG_FTP_RESPONSE,
                             DOMAIN_LOG_OTHER_ERROR}) {
            SetOption(DomainOption::Message_Log_Scrn_Enable + 2 * (category - 1), 1);
        }
        SetOption(DomainOption::Anti_Hammer_Enable, 0);
        SetOption(DomainOption::Command_Timeout_Min, 0);
        SetOption(DomainOption::Message_Welcome, CStdStr("Test server ready."));
        SetOption(DomainOption::Message_Login, CStdStr("User %Name logged in."));
        SetOption(DomainOption::Enable_AUTH_ON, 1);
        SetOption(DomainOption::Enable_UTF8_ON, 1);
        SetOption(DomainOption::Enable_FXP, 0);
        SetOption(DomainOption::Enable_Mode_Z_support, 0);
        SetOption(DomainOption::Domain_Per_Ip_Max_Session, 0);
        SetServerOption(GlobalOption::AllowFTPProtC, 1);
        SetServerOption(GlobalOption::EnableChmod, 0);
        // A passive range of its own: the default range is shared with every other server here.
        const int first_passive = FreeLoopbackPortRange(kPassivePorts);
        ASSERT_NE(first_passive, 0) << "no free passive range";
        SetOption(DomainOption::Min_Passive_Port, first_passive);
        SetOption(DomainOption::Max_Passive_Port, first_passive + kPassivePorts - 1);
        Connections().DelIpToBlockedHammerIPList("127.0.0.1");
        Connections().ClearAllLoginFailures("127.0.0.1");
        events_.Reset();
    }

    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    // A user with the password whose home is Home() with the given rights.
    void AddPasswordUser(const std::string& name, const std::string& password,
                         const std::string& rights = kAll) {
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum(password).GetHash();
        user.Folder = {Folder(Home(), "", true, rights)};
        Users().AddUser(user);
    }

    static constexpr int kPassivePorts = 8;
    static inline RecordingFtpEvents events_;
};

// A control connection without a socket: what the interpreter sends is collected, and the calls
// it makes on its connection are recorded.
class FakeControl : public FTP_Command_Service_Interface {
public:
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = "127.0.0.1";
        port = "40000";
        return true;
    }
    bool GetServerName(CStdStr& address, CStdStr& port) override {
        address = "127.0.0.1";
        port = "21";
        return true;
    }
    int Send(const char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.append(data, static_cast<size_t>(length));
        return 1;
    }
    void Close() override { closed = true; }
    void StartTimeout(int seconds) override { timeout_seconds = seconds; }
    void SetSslLayer(bool on) override { ssl_layer = on; }
    void start(const CStdStr&, const CStdStr&) override {}
    CCommandParser* GetCommandParser() override { return nullptr; }
    bool SendResponse(const CStdStr&) override { return false; }
    SessionStrand& GetStrand() override { return strand_; }
    int GetTransferMode() override { return 0; }
    int GetZlibLevel() override { return 0; }
    bool HasDataSocket() override { return false; }
    void DestroyDataSocket() override {}
    void RunChecksum(const ChecksumAccount& owner, ChecksumWork work, std::function<void()> finish,
                     ChecksumRefused refused) override {
        checksum_owners.push_back(owner);
        if (checksum_refusal) {
            refused(*checksum_refusal);
            return;
        }
        work([this] { return client_gone; });
        finish();
    }

    // The reply lines sent since the last call, without their CR LF.
    std::vector<std::string> TakeLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = sent_.find("\r\n", start)) != std::string::npos; start = end + 2) {
            lines.push_back(sent_.substr(start, end - start));
        }
        sent_.erase(0, start);
        return lines;
    }

    bool closed = false;
    int timeout_seconds = -1;
    bool ssl_layer = false;
    // Whose turns XCRC asked for on the checksum threads; whether that share is taken, and
    // whether the client is gone while the checksum runs.
    std::vector<ChecksumAccount> checksum_owners;
    // Set: the checksum queue refuses for this reason.
    std::optional<ChecksumRefusal> checksum_refusal;
    bool client_gone = false;

private:
    std::mutex mutex_;
    std::string sent_;
    SessionStrand strand_{boost::asio::make_strand(g_io_service())};
};

// An interpreter over a FakeControl, registered with the session registry as a started
// connection is; unregistered again at the end of the test.
class ParserTest : public FtpDomainTest {
protected:
    void SetUp() override {
        FtpDomainTest::SetUp();
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        parser_->SetPeerName();
        parser_->SetServerName();
        control_.TakeLines();
    }

    void TearDown() override {
        parser_->Close();
        parser_.reset();
        FtpDomainTest::TearDown();
    }

    // The reply lines to one command line.
    std::vector<std::string> Command(const std::string& line) {
        parser_->Parse(line);
        return control_.TakeLines();
    }

    // The first reply line to one command line, or "" when nothing was answered.
    std::string Reply(const std::string& line) {
        const std::vector<std::string> lines = Command(line);
        return lines.empty() ? std::string() : lines.front();
    }

    void Login(const std::string& user = "bob", const std::string& password = "secret") {
        ASSERT_EQ(Reply("USER " + user), "331 Password required for " + user);
        ASSERT_EQ(Reply("PASS " + password), "230 User " + user + " logged in.");
    }

    FakeControl control_;
    std::unique_ptr<CCommandParser> parser_;
};
