/*
 * Handles the FTP commands that settle how the next transfer runs. PASV and EPSV drop the old data
 * connection, make a new one listen and tell the client its port; PORT and EPRT drop the old one,
 * check the address and port the client names and store them in m_TransferStatus. m_nPassive
 * records which way was chosen, 1 for passive and 0 for active. The data socket is detached under
 * m_mutexDataSocket, and m_bPassiveOnly, once set by EPSV ALL, makes PASV, PORT and EPRT refuse.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "config/option_table.h"
#include "core/global_function.h"
#include "core/ip_address.h"
#include "core/registry.h"
#include "domain/dynamicip_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_data_service.h"
#include "ftp/ftp_data_session.h"
#include "ftp/ftp_ssl_data_session.h"

namespace {

constexpr const char* kIpv4Pattern =
    "((2[0-4]\\d|25[0-5]|[01]?\\d\\d?).){3}(2[0-4]\\d|25[0-5]|[01]?\\d\\d?)";
constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;
// CmdPort consumes fields seven to eleven but ignores them, and leaves later ones unread.
constexpr int kMaxPortFields = 11;

// An optional sign followed by decimal digits only; false for anything else or an overflow.
bool ParseDecimal(const CStdStr& text, int64_t& value) {
    if (text.empty()) {
        return false;
    }
    size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) {
        return false;
    }
    // strtoll skips leading blanks and stops quietly at the first character it can't use, so
    // without this check "12x" would come back as 12.
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number look too large. 9223372036854775808, one above the largest int64_t, is refused this
    // way and value stays untouched.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool CCommandParser::IsClientHost(const CStdStr& address) {
    // Without FXP a data connection may only go back to the client itself, so the server cannot
    // be used to reach third parties.
    if (DomainOption(DomainOption::Enable_FXP) != 0) {
        return true;
    }
    boost::asio::ip::address given;
    boost::asio::ip::address client;
    // Parsed addresses are compared, so two spellings of one IPv6 address match. If either side
    // fails to parse, the answer is false and the command is refused.
    return g_ParseIpAddress(address, given) && g_ParseIpAddress(m_strClientAddress, client) &&
           given == client;
}

// Detaches the data connection under the lock, keeping a local reference, and ends it once the
// lock is released. PASV, EPSV, PORT and EPRT call this before they store new settings, because
// just the restart offset and type are carried over the reset.
void CCommandParser::RemoveDataSocket() {
    std::shared_ptr<FTP_DATA_Service_Interface> connection;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
        connection = DataSocket();
        // The representation type and restart offset belong to the next transfer, whichever
        // way its data connection is made.
        const int64_t offset = m_TransferStatus.m_nRestartOffset;
        const int type = m_TransferStatus.m_nRepresentationType;
        ResetDataSocket();
        m_TransferStatus.m_nRestartOffset = offset;
        m_TransferStatus.m_nRepresentationType = type;
    }
    // Outside the mutex: the connection takes its own lock, and holds it while it calls back.
    if (connection) {
        connection->Remove();
    }
}

// Ends the waiting period begun in OpenPassive, so the next passive command starts a fresh one.
void CCommandParser::DataConnectionOpened() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    m_passiveWaitingSince.reset();
}

// Protection is read at creation, so changing m_bDataProtection later does not alter a connection
// already made.
std::shared_ptr<FTP_DATA_Service_Interface> CCommandParser::CreateDataSocket() {
    std::shared_ptr<FTP_DATA_Service_Interface> connection;
    if (m_bDataProtection) {
        connection = std::make_shared<ssl_data_session>(m_pOwner, m_strDomain, m_strUserName);
    } else {
        connection = std::make_shared<data_session>(m_pOwner, m_strDomain, m_strUserName);
    }
    // Also when the control connection is already closing: the connection's end must reach
    // this interpreter, which the closing control connection waits for.
    connection->SetCommandParser(this);
    return connection;
}

// Turns the limit that refused a passive port into a 425 reply; CShareLevel::None leads to the
// general text at the end.
CStdStr CCommandParser::PassiveRefusalReply(CShareLevel refused) {
    switch (refused) {
        case CShareLevel::Server:
            return "425 Every passive port of this domain is waiting for a client; try again "
                   "shortly.";
        case CShareLevel::Group:
            return "425 Too many passive connections of your account are waiting for their "
                   "client; try again shortly.";
        case CShareLevel::Member:
            return "425 Too many passive connections from your address are waiting for their "
                   "client; try again shortly.";
        case CShareLevel::None:
            break;
    }
    return "425 Failed to create socket.";
}

// Shared last step of PASV and EPSV. It returns the listening port, or -1 after it has already
// sent the refusal and removed the connection, so callers must then return without a second reply.
int CCommandParser::OpenPassive() {
    std::shared_ptr<FTP_DATA_Service_Interface> connection = CreateDataSocket();
    AttachDataSocket(connection);
    // The connection listens on the address the client reached us at, whatever is announced.
    boost::asio::ip::address server;
    const CStdStr listen_address = g_ParseIpAddress(m_strServerAddress, server)
                                       ? CStdStr(server.to_string())
                                       : m_strServerAddress;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
        // A start time already set is kept, so a client that repeats PASV without connecting goes
        // on using up the same waiting period instead of gaining a new one.
        if (!m_passiveWaitingSince) {
            m_passiveWaitingSince = std::chrono::steady_clock::now();
        }
        connection->SetPassiveWaitingSince(*m_passiveWaitingSince);
    }
    const int port = connection->Open(listen_address);
    if (port == -1) {
        // The refusal reason is read from the connection, so the reply is built before the
        // connection is removed.
        SendResponse(PassiveRefusalReply(connection->PassiveRefusal()));
        RemoveDataSocket();
        return -1;
    }
    m_TransferStatus.m_nPassive = 1;
    return port;
}

// Value 3 of Allow_Passive_Active_Mode shuts the passive commands, value 2 the active ones. The
// refusals up to the IPv4 check come before RemoveDataSocket and so leave an existing data
// connection alone.
void CCommandParser::CmdPasv() {
    if (DomainOption(DomainOption::Allow_Passive_Active_Mode) == 3) {
        SendResponse("530 PASV command is unavailable, please use PORT command instead.");
        return;
    }
    if (m_bPassiveOnly) {
        SendResponse(
            "530 PASV command unavailable due to EPSV ALL request be sent. Please reconnect "
            "using PASV.");
        return;
    }
    // The 227 reply can only carry an IPv4 address (RFC 2428).
    boost::asio::ip::address server;
    if (!g_ParseIpAddress(m_strServerAddress, server) || !server.is_v4()) {
        SendResponse("522 PASV works over IPv4 only, use EPSV");
        return;
    }
    RemoveDataSocket();
    CStdStr announced;
    {
        CMultiBase<CDynamicipManager>::PTR external(
            CMultiBase<CDynamicipManager>::getinstance(m_strDomain));
        if (external.valid()) {
            announced = external->GetPassiveAddress();
        }
    }
    // Clearing the external address triggers the fallback below, so a LAN client is given the
    // server's own address.
    if (DomainOption(DomainOption::Use_LANIP_For_LAN_Client_Passive) == 1 &&
        g_IPIsLAN(m_strClientAddress)) {
        announced.clear();
    }
    boost::asio::ip::address announced_ip;
    // An unset, unreadable or IPv6 external address is replaced by server, already known to be
    // IPv4, so the reply can always be written.
    if (announced.empty() || !g_ParseIpAddress(announced, announced_ip) || !announced_ip.is_v4()) {
        announced_ip = server;
    }
    const int port = OpenPassive();
    if (port == -1) {
        return;
    }
    CStdStr fields = announced_ip.to_string();
    // The 227 reply holds six comma-separated numbers, the last two being the high and low byte of
    // the port: 5001 becomes 19,137, since 19 * 256 + 137 = 5001.
    fields.Replace(".", ",");
    CStdStr reply;
    if (m_strVerb == "P@SW") {
        reply.Format("227 Warning: Router with P@SW bug detected. Entering Passive Mode (%s,%d,%d)",
                     fields.c_str(), port / 256, port % 256);
    } else {
        reply.Format("227 Entering Passive Mode (%s,%d,%d)", fields.c_str(), port / 256,
                     port % 256);
    }
    SendResponse(reply);
}

// Unlike PASV, this drops the old data connection before it reads the argument, so an unsupported
// protocol number also ends that connection. An empty argument accepts either address family.
void CCommandParser::CmdEpsv() {
    if (DomainOption(DomainOption::Allow_Passive_Active_Mode) == 3) {
        SendResponse("530 EPSV command is unavailable, please use PORT command instead.");
        return;
    }
    RemoveDataSocket();
    CStdStr argument = m_strArgument;
    argument.MakeLower();
    if (!argument.empty()) {
        boost::asio::ip::address server;
        const bool parsed = g_ParseIpAddress(m_strServerAddress, server);
        if (argument == "all") {
            // Set before the port is opened, so the other commands stay refused even if
            // OpenPassive fails.
            m_bPassiveOnly = true;
        } else if (argument == "1") {
            // 1 stands for IPv4 and 2 for IPv6 (RFC 2428). The number must match the family of the
            // server address, because OpenPassive listens on that address.
            if (!parsed || !server.is_v4()) {
                SendResponse("522 Network protocol not supported, use (2)");
                return;
            }
        } else if (argument == "2") {
            if (!parsed || !server.is_v6()) {
                SendResponse("522 Network protocol not supported, use (1)");
                return;
            }
        } else {
            SendResponse("522 Network protocol not supported, use (1 | 2)");
            return;
        }
    }
    const int port = OpenPassive();
    if (port == -1) {
        return;
    }
    CStdStr reply;
    reply.Format("229 Entering Extended Passive Mode (|||%d|)", port);
    SendResponse(reply);
}

// Takes four address fields and then two port fields. The transfer status is written only after
// the port, the host and the address form have passed, but the old data connection is gone even
// when one of them fails.
void CCommandParser::CmdPort() {
    if (DomainOption(DomainOption::Allow_Passive_Active_Mode) == 2) {
        SendResponse("530 PORT command is unavailable, please use PASV command instead.");
        return;
    }
    if (m_bPassiveOnly) {
        SendResponse(
            "530 PORT command unavailable due to EPSV ALL request be sent. Please reconnect "
            "using PORT.");
        return;
    }
    RemoveDataSocket();
    CStdStr address;
    int port = -1;
    // The added comma ends the last field too, so the loop can cut off every field the same way.
    CStdStr rest = m_strArgument + ",";
    int fields = 0;
    for (size_t comma; fields < kMaxPortFields && (comma = rest.find(',')) != CStdStr::npos;) {
        const CStdStr field = rest.substr(0, comma);
        rest.erase(0, comma + 1);
        ++fields;
        if (fields <= 4) {
            address += field;
            if (fields < 4) {
                address += ".";
            }
            continue;
        }
        if (fields > 6) {
            continue;
        }
        int64_t value = 0;
        // A bad field leaves port at -1, which the range check below refuses. The upper bound also
        // keeps value * 256 well inside an int.
        if (!ParseDecimal(field, value) || value < 0 || value > kHighestPort) {
            address.clear();
            port = -1;
            break;
        }
        // Field five is the high byte and field six the low one: 19 gives 4864, then 137 makes it
        // 5001.
        port = fields == 5 ? static_cast<int>(value) * 256 : port + static_cast<int>(value);
    }
    if (port < kLowestPort || port > kHighestPort) {
        SendResponse("530 Illegal port number, port must be between 1024 and 65535");
        return;
    }
    if (!IsClientHost(address)) {
        SendResponse("530 Illegal IP address for the PORT command");
        return;
    }
    // With FXP enabled IsClientHost accepts any text, so the form of the address is left to this
    // check.
    if (address.empty() || !g_CheckRegex(address, kIpv4Pattern)) {
        SendResponse("550 Port command failed");
        return;
    }
    m_TransferStatus.m_strPortAddress = address;
    m_TransferStatus.m_nPortPort = port;
    m_TransferStatus.m_nPassive = 0;
    SendResponse("200 Port command successful");
}

// Cuts one field at a time off the front of rest. With A as the address, |1|A|5001| shrinks to
// 1|A|5001|, then A|5001|, then 5001|. The target is stored only when every check has passed.
void CCommandParser::CmdEprt() {
    if (DomainOption(DomainOption::Allow_Passive_Active_Mode) == 2) {
        SendResponse("530 EPRT command is unavailable, please use PASV command instead.");
        return;
    }
    if (m_bPassiveOnly) {
        SendResponse(
            "530 Extended Port command unavailable due to EPSV ALL request be sent. Please "
            "reconnect using EPRT.");
        return;
    }
    RemoveDataSocket();
    const char* syntax = "501 Syntax error in arguments";
    CStdStr rest = m_strArgument;
    if (rest.empty() || rest[0] != '|') {
        SendResponse(syntax);
        return;
    }
    rest.erase(0, 1);
    size_t bar = rest.find('|');
    // npos is tested first, so size() - 1 is not reached for an empty rest, where it would wrap
    // around. The field must not be empty and something must follow its bar.
    if (bar == CStdStr::npos || bar == 0 || bar >= rest.size() - 1) {
        SendResponse(syntax);
        return;
    }
    int64_t protocol = 0;
    if (!ParseDecimal(rest.substr(0, bar), protocol)) {
        SendResponse(syntax);
        return;
    }
    if (protocol != 1 && protocol != 2) {
        SendResponse("522 Extended Port Failure - unknown network protocol");
        return;
    }
    rest.erase(0, bar + 1);
    bar = rest.find('|');
    if (bar == CStdStr::npos || bar == 0 || bar >= rest.size() - 1) {
        SendResponse(syntax);
        return;
    }
    const CStdStr address = rest.substr(0, bar);
    boost::system::error_code error;
    if (protocol == 1) {
        // Called just for its error code, which tells whether the text fits the protocol named
        // before it.
        boost::asio::ip::make_address_v4(address, error);
        if (error) {
            SendResponse("501 Syntax error, IP address must be a IPv4 address.");
            return;
        }
    } else {
        boost::asio::ip::make_address_v6(address, error);
        if (error) {
            SendResponse("501 Syntax error, IP address must be a IPv6 address.");
            return;
        }
    }
    rest.erase(0, bar + 1);
    bar = rest.find('|');
    int64_t port = 0;
    if (bar == CStdStr::npos || bar == 0 || !ParseDecimal(rest.substr(0, bar), port)) {
        SendResponse(syntax);
        return;
    }
    if (port < kLowestPort || port > kHighestPort) {
        SendResponse("530 Illegal port number, port must be between 1024 and 65535");
        return;
    }
    if (!IsClientHost(address)) {
        SendResponse("530 Illegal IP address for the EPRT command");
        return;
    }
    m_TransferStatus.m_nPortPort = static_cast<int>(port);
    m_TransferStatus.m_strPortAddress = address;
    m_TransferStatus.m_nPassive = 0;
    SendResponse("200 Extended Port command successful");
}

// The first letter alone decides, so "A N" selects ASCII, while the reply echoes the whole
// argument in upper case.
void CCommandParser::CmdType() {
    m_strArgument.MakeUpper();
    if (m_strArgument.empty() || (m_strArgument[0] != 'I' && m_strArgument[0] != 'A')) {
        SendResponse("501 Unsupported type. Supported types are I and A");
        return;
    }
    m_TransferStatus.m_nRepresentationType = m_strArgument[0] == 'A' ? 1 : 0;
    CStdStr reply;
    reply.Format("200 Type set to %s", m_strArgument.c_str());
    SendResponse(reply);
}

// Stores 0 for stream and 1 for Z; a refused mode leaves the current one in force. With the option
// off, anything but S gets 502.
void CCommandParser::CmdMode() {
    CStdStr mode = m_strArgument;
    mode.MakeUpper();
    // Stream mode is every client's default and needs no option.
    if (mode == "S") {
        m_nTransferMode = 0;
        SendResponse("200 MODE set to S.");
        return;
    }
    if (DomainOption(DomainOption::Enable_Mode_Z_support) == 0) {
        SendResponse("502 Command not implemented.");
        return;
    }
    if (mode == "Z") {
        m_nTransferMode = 1;
        SendResponse("200 MODE set to Z.");
    } else if (mode == "C" || mode == "B") {
        SendResponse("504 Command not implemented for that parameter");
    } else {
        SendResponse("504 Unknown MODE type");
    }
}

void CCommandParser::CmdStru() {
    CStdStr structure = m_strArgument;
    structure.MakeUpper();
    if (structure == "F") {
        SendResponse("200 Using file structure 'File'");
    } else {
        SendResponse("504 Command not implemented for that parameter");
    }
}

// The offset waits in m_TransferStatus, and RemoveDataSocket carries it across a PASV or PORT sent
// before the transfer. Text that is no number, or one that overflows, counts as 0 and replaces an
// earlier offset; a negative number is refused and leaves it as it was.
void CCommandParser::CmdRest() {
    int64_t offset = 0;
    if (!ParseDecimal(m_strArgument, offset)) {
        offset = 0;
    }
    if (offset < 0) {
        SendResponse("501 Restart offset must not be negative");
        return;
    }
    m_TransferStatus.m_nRestartOffset = offset;
    CStdStr reply;
    reply.Format("350 REST supported. Ready to resume at byte offset %lld.",
                 static_cast<long long>(offset));
    SendResponse(reply);
}
