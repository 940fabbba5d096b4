/*
 * Carries a control connection through login and sets up its protection. USER stores a name, PASS
 * checks it together with the password away from the connection's own work, and FinishPass then
 * turns the result into an accepted login, a refused one or a refused admission. A name and
 * password that pass still have to fit the session limits before the login counts. AUTH must come
 * before PROT, which decides whether data connections are encrypted, and SSCN picks the side the
 * server takes in transfers between servers.
 */
#include <memory>

#include "accounts/account_codes.h"
#include "accounts/user_manager.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_event_sink.h"
#include "vfs/user_file_manager.h"

namespace {

// Names and passwords reach the account checks cut to this length.
constexpr int kMaxCredentialLength = 256;

// The pointer is invalid when the domain has no manager, so callers test valid() before use. They
// keep it in a small scope, which releases it before other work starts.
CMultiBase<CConnectionManager>::PTR Connections(const CStdStr& domain) {
    return CMultiBase<CConnectionManager>::PTR(CMultiBase<CConnectionManager>::getinstance(domain));
}

CMultiBase<CUserManager>::PTR Users(const CStdStr& domain) {
    return CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(domain));
}

}  // namespace

// Gives back the session counted for the current user name and address. It has to run while
// m_strUserName still holds the name that logged in.
void CCommandParser::ReleaseLogin() {
    auto users = Users(m_strDomain);
    if (users.valid()) {
        users->DecUserConnection(m_strUserName, m_strClientAddress);
    }
}

void CCommandParser::CmdUser() {
    // A second login would be counted again while the first one still holds its session.
    if (m_bLoggedIn) {
        // Comes before the new name is stored below, otherwise the count would be taken from the
        // wrong user.
        ReleaseLogin();
        m_bLoggedIn = false;
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            connections->SetUserName(m_nSessionId, kNotLoggedIn);
        }
    }
    m_strUserName = m_strArgument;
    // PASS does not clear this, so after a wrong password the client may send PASS again without
    // another USER.
    m_bUserGiven = true;
    CStdStr reply;
    reply.Format("331 Password required for %s", m_strUserName);
    SendResponse(reply);
}

void CCommandParser::CmdPass() {
    if (m_bLoggedIn || !m_bUserGiven) {
        SendResponse("503 Bad sequence of commands.");
        return;
    }
    // Carries the outcome from the blocking function to the one that replies. Both hold the shared
    // pointer, so it lives until the later of them is gone. The result starts as OK, which is what
    // a login approved by the event alone relies on.
    struct Verdict {
        bool cancelled = false;
        bool no_domain = false;
        int result = OK_CHECK_CONNECTION;
    };
    auto verdict = std::make_shared<Verdict>();
    // Protocol, name, password, address and domain are copied now, so the check works with the
    // values of this command even if the parser's fields change while it runs.
    const int protocol = ProtocolBit();
    const CStdStr user = m_strUserName;
    // Only the password is cut here. The name stays whole for the event and is cut when it is
    // handed to CheckUser.
    const CStdStr password = m_strArgument.Left(kMaxCredentialLength);
    const CStdStr address = m_strClientAddress;
    const CStdStr domain = m_strDomain;
    // The event's script and the account store (a database, a directory server) may take long:
    // they run where they hold up no other connection.
    m_pOwner->RunBlocking(
        [this, verdict, protocol, user, password, address, domain] {
            bool self_authenticated = false;
            if (!BeforeLoginEvent(self_authenticated, user, password)) {
                verdict->cancelled = true;
                return;
            }
            // The event has vouched for the user, so the account store is not asked. The result
            // stays OK, and FinishPass still applies the session limits.
            if (self_authenticated) {
                return;
            }
            auto users = Users(domain);
            if (!users.valid()) {
                verdict->no_domain = true;
                return;
            }
            // Only the result is kept here; replies are left to the second function.
            verdict->result = users->CheckUser(user.Left(kMaxCredentialLength), password, address,
                                               protocol, true);
        },
        [this, verdict, logging = Standing()] {
            // The command's log lines keep the standing it had when it came in.
            const CommandLogScope log_scope(*this, logging);
            if (verdict->cancelled) {
                SendResponse("530 Authentication failed, cancelled by FTP_BEFORE_LOGIN_EVENT!");
            } else if (!verdict->no_domain) {
                FinishPass(verdict->result);
            }
        });
}

void CCommandParser::FinishPass(int result) {
    // Nothing was learnt of the name or the password: no failed try is counted, and the
    // client is told to come back rather than that its password was wrong.
    if (result == ERROR_STORE_UNREACHABLE) {
        SendResponse(
            "421 Service not available, the account store cannot be reached. "
            "Please try again later.");
        m_pOwner->Close();
        return;
    }
    if (result != OK_CHECK_CONNECTION) {
        RefuseLogin(result);
        return;
    }
    // Filled in by CheckUserConnection and needed only for the wording of a refusal.
    int limit = 0;
    int admission = ERROR_UNKNOWN;
    {
        // The scope ends before AcceptLogin, which fetches the manager again for itself.
        auto users = Users(m_strDomain);
        if (!users.valid()) {
            return;
        }
        admission = users->CheckUserConnection(m_strUserName, m_strClientAddress, false, limit);
    }
    if (admission == OK_CHECK_CONNECTION) {
        AcceptLogin();
    } else {
        RefuseAdmission(admission, limit);
    }
}

void CCommandParser::AcceptLogin() {
    // Failed tries are counted only while this option is on, so only then is there a count to
    // clear. Clearing it keeps earlier typing errors from adding up to a block after a good login.
    if (DomainOption(DomainOption::Anti_Hammer_Enable) == 1) {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            connections->ClearLoginFailedCnt(m_strClientAddress, m_strUserName);
        }
    }
    {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            // Replaces the name that marks the session as not logged in, which CmdUser puts back
            // when a new USER arrives.
            connections->SetUserName(m_nSessionId, m_strUserName);
        }
    }
    int timeout_minutes = 0;
    CStdStr credit;
    {
        auto users = Users(m_strDomain);
        if (users.valid()) {
            timeout_minutes = users->GetConnectTimeOut(m_strUserName);
            users->GetCurrentCredit(m_strUserName, credit);
        }
    }
    // The account setting is in minutes and the timer takes seconds, so 10 becomes 600.
    m_pOwner->StartTimeout(timeout_minutes * 60);
    if (!credit.empty()) {
        // The hyphen marks a reply that goes on, so this line has to come before the closing login
        // message.
        SendResponse("230-" + credit);
    }
    // Raised before m_bLoggedIn is set below, so the event comes ahead of both the login reply and
    // the flag.
    RaiseEvent(FTP_EVENT_USER_LOGGED_IN);
    SendResponse(DomainOption::Message_Login);
    m_bLoggedIn = true;
    auto users = Users(m_strDomain);
    if (users.valid()) {
        users->UpdateUserLogin(m_strUserName, m_strClientAddress);
    }
    g_CheckHomeFolderSoon(m_strDomain, m_strUserName);
}

// Limits exist for the account, the group and the domain, each for all sessions and for sessions
// from one address. The three total limits share one text, the three address limits another, and
// the events tell them apart. With a limit of 3 the address text reads "only 3 sessions from same
// IP allowed concurrently".
void CCommandParser::RefuseAdmission(int result, int limit) {
    CStdStr per_address;
    per_address.Format("421 Not logged in, only %d sessions from same IP allowed concurrently.",
                       limit);
    const char* const too_many = "421 Too many users, please try again later.";
    switch (result) {
        case ERROR_MAX_CONNECT_ACCOUNT:
            RaiseEvent(FTP_EVENT_TOO_MANY_CONNECTIONS_PER_ACCOUNT);
            SendResponse(too_many);
            break;
        case ERROR_MAX_IP_ACCOUNT:
            RaiseEvent(FTP_EVENT_TOO_MANY_CONNECTIONS_PER_IP);
            SendResponse(per_address);
            break;
        case ERROR_IP_BANNED:
            SendResponse("530 Not logged in, unauthorized IP address.");
            break;
        case ERROR_UNKNOWN:
            SendResponse("530 Not logged in, unknown error!");
            break;
        case ERROR_MAX_CONNECT_GROUP:
            RaiseEvent(FTP_EVENT_EXCEED_MAX_SESSION_ON_GROUP);
            SendResponse(too_many);
            break;
        case ERROR_MAX_IP_GROUP:
            RaiseEvent(FTP_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_GROUP);
            SendResponse(per_address);
            break;
        case ERROR_MAX_CONNECT_DOMAIN:
            RaiseEvent(FTP_EVENT_EXCEED_MAX_SESSION_ON_DOMAIN);
            SendResponse(too_many);
            break;
        case ERROR_MAX_IP_DOMAIN:
            RaiseEvent(FTP_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_DOMAIN);
            SendResponse(per_address);
            break;
        default:
            break;
    }
}

void CCommandParser::RefuseLogin(int result) {
    // The refusal goes out first: the session the block ends sends what it queued before.
    SendLoginRefusal(result);
    // With the option off nothing is counted, and the client may try again on the same connection.
    if (DomainOption(DomainOption::Anti_Hammer_Enable) != 1) {
        return;
    }
    const int failures = DomainOption(DomainOption::Anti_Hammer_Login_Failed_Counts);
    const int block_seconds = DomainOption(DomainOption::Anti_Hammer_Block_Time);
    const int window_seconds = DomainOption(DomainOption::Anti_Hammer_Interval);
    // Kept outside the block so that the manager is released before the event is raised; it is
    // fetched once more for the kick.
    bool blocked = false;
    {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            blocked = connections->IncLoginFailedCount(m_strClientAddress, m_strUserName, failures,
                                                       block_seconds, window_seconds);
        }
    }
    if (blocked) {
        // Reached only when this failure made IncLoginFailedCount report a block; earlier failures
        // end with just the refusal.
        RaiseEvent(FTP_EVENT_EXCEED_USERPASS);
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            connections->KickConnection(m_nSessionId);
        }
    }
}

// Results without a case of their own fall to the last text, so each refused login gets a 530
// reply.
void CCommandParser::SendLoginRefusal(int result) {
    switch (result) {
        case ERROR_PASS:
            SendResponse("530 Not logged in, password error.");
            break;
        case ERROR_USER_EXPIRED:
            SendResponse("530 Not logged in, user account expired.");
            break;
        case ERROR_PROTOCOL_FORBIDDEN:
            SendResponse("530 Not logged in, the protocol is forbidden by the server.");
            break;
        case ERROR_ACCOUNT_DISABLED_TULF:
            SendResponse("530 Not logged in, user account is disabled by the server.");
            break;
        case ERROR_ACCESS_TIME:
            SendResponse("530 Not logged in, access denied temporarily, please try later.");
            break;
        default:
            SendResponse("530 Not logged in, unknown error!");
            break;
    }
}

void CCommandParser::CmdAuth() {
    // Compared in upper case, so "tls" works too; the reply repeats the argument as the client
    // wrote it.
    CStdStr mechanism = m_strArgument;
    mechanism.MakeUpper();
    if (mechanism != "SSL" && mechanism != "TLS") {
        SendResponse("502 Command not implemented.");
        return;
    }
    if (DomainOption(DomainOption::Enable_AUTH_ON) != 1) {
        SendResponse("502 Command not supported.");
        return;
    }
    SetUseSSL(true);
    m_pOwner->SetSslLayer(true);
    {
        auto connections = Connections(m_strDomain);
        if (connections.valid()) {
            connections->SetProtocolType(m_nSessionId, CON_PROTOCOL_FTPS_EXPLICIT_SSL);
        }
    }
    // CmdProt refuses to run while this is 0, so PROT is available only after a successful AUTH.
    m_nSecurity = 1;
    CStdStr reply;
    reply.Format("234 AUTH command OK. Initializing %s connection.", m_strArgument);
    SendResponse(reply);
}

// TLS does its own framing and needs no protection buffer, so the size is 0 whatever the client
// asked for.
void CCommandParser::CmdPbsz() { SendResponse("200 Command okay. PBSZ=0."); }

void CCommandParser::CmdProt() {
    if (m_nSecurity == 0) {
        SendResponse("503 Secure command connection required before PROT command.");
        return;
    }
    if (m_strArgument.CompareNoCase("C") == 0) {
        // The server can insist on encrypted data connections. The refusal returns before
        // m_bDataProtection is touched, so the level chosen earlier stays in force.
        if (CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(
                GlobalOption::AllowFTPProtC) == 0) {
            SendResponse("534 Command not supported.");
            return;
        }
        m_bDataProtection = false;
        SendResponse("200 Not Encrypting Data Channel.");
        return;
    }
    if (m_strArgument.CompareNoCase("P") == 0) {
        m_bDataProtection = true;
        SendResponse("200 Encrypting Data Channel.");
        return;
    }
    // Safe (integrity only) and Confidential levels have no form in TLS; taking them as Private
    // would tell the client something other than what it asked for.
    if (m_strArgument.CompareNoCase("S") == 0 || m_strArgument.CompareNoCase("E") == 0) {
        SendResponse("536 Requested PROT level not supported by mechanism.");
        return;
    }
    CStdStr reply;
    reply.Format("501 PROT %s: command not understood", m_strArgument);
    SendResponse(reply);
}

void CCommandParser::CmdSscn() {
    if (DomainOption(DomainOption::Enable_FXP) == 0) {
        SendResponse("503 SSCN command is not allowed");
        return;
    }
    CStdStr argument = m_strArgument;
    // Anything but ON or OFF, including no argument, changes nothing and simply reports the
    // current method.
    argument.MakeUpper();
    if (argument == "ON") {
        m_bSscnClientMethod = true;
    } else if (argument == "OFF") {
        m_bSscnClientMethod = false;
    }
    SendResponse(m_bSscnClientMethod ? "200 SSCN:CLIENT METHOD" : "200 SSCN:SERVER METHOD");
}

// AUTH SSL and AUTH TLS negotiate inside the TLS handshake, so there is no security data for ADAT
// to carry.
void CCommandParser::CmdAdat() { SendResponse("502 Command not implemented."); }

void CCommandParser::CmdQuit() {
    // The farewell has to be handed over before Close, or the client would see the connection end
    // without a reply.
    SendResponse(DomainOption::Message_Quit_Command);
    m_pOwner->Close();
}
