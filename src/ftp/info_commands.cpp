/*
 * Answers the FTP commands that inform the client or note its preferences: FEAT, OPTS, HELP, SYST,
 * NOOP, CLNT, ALLO and STAT. What is announced or accepted depends on domain and server options
 * read at the time of each command. OPTS and CLNT change parser state, namely the UTF-8 flag and
 * the MODE Z level, while STAT gathers session and account figures and formats them. Multi-line
 * replies open with the code and a hyphen and close with the code and a space, so the closing line
 * must come last.
 */
#include <cctype>
#include <cstdint>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "domain/connection.h"
#include "domain/connection_manager.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/quota_line.h"

namespace {

// The trailing space is part of the prefix, so the number starts right behind it.
constexpr const char* kModeZLevel = "MODE Z LEVEL ";
constexpr int kHelpVerbsPerLine = 10;

// The leading decimal digits of the text, 0 when there are none; large values are capped.
int LeadingNumber(const CStdStr& text) {
    int value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        // Once the value passes 100000 further digits are read but ignored: "1234567" gives
        // 123456. The largest possible result is 1000009, so the int cannot overflow.
        value = value > 100000 ? value : value * 10 + (c - '0');
    }
    return value;
}

double KilobytesPerSecond(double kilobytes, double seconds) {
    // A time of zero would divide by zero; the amount itself is returned instead, as if the
    // transfer had taken one second.
    return seconds > 0 ? kilobytes / seconds : kilobytes;
}

}  // namespace

void CCommandParser::CmdFeat() {
    const bool mode_z = DomainOption(DomainOption::Enable_Mode_Z_support) == 1;
    const bool utf8 = DomainOption(DomainOption::Enable_UTF8_ON) == 1;
    const bool auth = DomainOption(DomainOption::Enable_AUTH_ON) == 1;
    const bool sscn = DomainOption(DomainOption::Enable_FXP) == 1;
    CGlobalOptionManager& server = *CSingletonBase<CGlobalOptionManager>::instance();
    const bool chmod = server.GetOptionVal(GlobalOption::EnableChmod) == 1;
    // Clients set times through whatever is announced, and fail every upload on a refusal.
    const bool set_times = server.GetOptionVal(GlobalOption::EnableMFMT) == 1;
    // Pairs each line with its condition, so the announced order is the order of the table. The
    // first and the last entry frame the reply and must keep their places.
    struct Feature {
        const char* line;
        bool shown;
    };
    const Feature features[] = {
        {"211-Extension supported", true},
        {" MODE Z", mode_z},
        {" PBSZ", true},
        {" PROT", true},
        {" MDTM", true},
        {" MDTM YYYYMMDDHHMMSS;filename", set_times},
        {" MFMT", set_times},
        {" MFCT", set_times},
        {" MFF Create;Modify;", set_times},
        {" SIZE", true},
        {" MLSD", true},
        {" MLST type*;size*;modify*;perm*;", true},
        {" CLNT", true},
        {" UTF8", utf8},
        {" AUTH SSL", auth},
        {" AUTH TLS", auth},
        {" SSCN", sscn},
        {" OPTS", true},
        {" STAT", true},
        {" EPRT", true},
        {" HELP", true},
        {" XCRC \"filename\" SP EP", true},
        {" SITE HELP", true},
        {" SITE MSG messagetext", true},
        {" SITE PSWD oldpass newpass", true},
        {" SITE UZIP filename.zip", true},
        {" SITE ZIP filename.zip sourcefile1||sourcefile2||sourcefile3||...", true},
        {" SITE CHMOD permissions filename", chmod},
        {"211 End.", true},
    };
    CStdStr reply;
    for (const Feature& feature : features) {
        if (feature.shown) {
            reply += feature.line;
            reply += "\r\n";
        }
    }
    // The whole list goes out in one Send instead of through SendResponse, so the log entry is
    // written here by hand, and each line had to bring its own CR LF.
    Log("FEAT response message.", DOMAIN_LOG_FTP_RESPONSE);
    m_pOwner->Send(reply.c_str(), reply.GetLength());
}

void CCommandParser::CmdOpts() {
    // Only the copy is put in upper case; the argument itself keeps the client's spelling.
    CStdStr option = m_strArgument;
    option.MakeUpper();
    // Just the leading characters are compared. These two options are let through before login, so
    // a client can settle the encoding before it sends a user name.
    const bool utf8_on = option.Left(7) == "UTF8 ON";
    const bool utf8_off = option.Left(8) == "UTF8 OFF";
    if (!m_bLoggedIn && !utf8_on && !utf8_off) {
        SendResponse("530 Please login with USER and PASS first.");
        return;
    }
    const CStdStr mode_z_prefix = kModeZLevel;
    if (option.Left(mode_z_prefix.GetLength()) == mode_z_prefix) {
        const int level = LeadingNumber(option.Mid(mode_z_prefix.GetLength()));
        // The level already in force is accepted even when it lies outside the configured range.
        // With a range of 3 to 6 and a current level of 8, both 8 and 5 are accepted while 7 is
        // refused. Text without leading digits counts as level 0.
        if (level == m_nZlibLevel || (level >= DomainOption(DomainOption::Min_Compression_level) &&
                                      level <= DomainOption(DomainOption::Max_Compression_level))) {
            m_nZlibLevel = level;
            CStdStr reply;
            reply.Format("200 MODE Z LEVEL set to %d", level);
            SendResponse(reply);
        } else {
            SendResponse("501 can't change MODE Z LEVEL do desired value");
        }
    } else if (utf8_on) {
        if (DomainOption(DomainOption::Enable_UTF8_ON) == 1) {
            m_bUtf8On = true;
            SendResponse("200 OPTS UTF8 ON");
        } else {
            // A refused request also clears the flag, which CmdClnt or an earlier OPTS may have
            // set.
            m_bUtf8On = false;
            SendResponse("530 Command OPTS UTF8 ON is disabled.");
        }
    } else if (utf8_off) {
        m_bUtf8On = false;
        SendResponse("200 OPTS UTF8 OFF");
    } else {
        SendResponse("501 Option not understood");
    }
}

void CCommandParser::CmdHelp() {
    SendResponse("214-The following commands are recognized.");
    CStdStr line;
    int count = 0;
    for (int id = 0; id < kCommandCount; ++id) {
        CStdStr verb;
        verb.Format("    %s", commandList[id].verb);
        // The first line holds one verb fewer than the others.
        if (count < kHelpVerbsPerLine - 1) {
            line += verb;
            ++count;
        } else {
            SendResponse(line);
            line = verb;
            count = 0;
        }
    }
    // Sends the last, usually shorter line, which the loop leaves unsent.
    if (!line.empty()) {
        SendResponse(line);
    }
    SendResponse("214 End.");
}

void CCommandParser::CmdSyst() { SendResponse(DomainOption::Message_System_Command); }

void CCommandParser::CmdNoop() { SendResponse("200 OK"); }

void CCommandParser::CmdClnt() {
    // Naming the client switches UTF-8 on when the domain allows it, without an OPTS command. When
    // the domain does not, the flag stays as it was.
    if (DomainOption(DomainOption::Enable_UTF8_ON) == 1) {
        m_bUtf8On = true;
    }
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (connections.valid()) {
        connections->SetClientVersion(m_nSessionId, m_strArgument);
    }
    SendResponse("200 Noted.");
}

// Nothing is reserved. The 2xx code lets clients that send ALLO ahead of an upload carry on.
void CCommandParser::CmdAllo() { SendResponse("202 ALLO command ignored."); }

void CCommandParser::CmdStat() {
    // The figures are collected first, in two blocks that release each manager before any line is
    // sent. If a manager is not available, the initial values are reported and the credit and
    // quota lines are left out.
    CUserStatInfo info;
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->GetUserStatInfo(m_strUserName, info);
        }
    }
    CStdStr credit;
    bool has_quota = false;
    int64_t used = 0;
    int64_t maximum = 0;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            users->GetCurrentCredit(m_strUserName, credit);
            has_quota = users->GetUserQuota(m_strUserName, used, maximum);
        }
    }
    CStdStr line;
    line.Format("211-Status for user %s:", m_strUserName);
    SendResponse(line);
    // 125 seconds are shown as 2 minutes, 5 seconds.
    line.Format("    Connected for %d minutes, %d seconds", info.m_nOnlineSeconds / 60,
                info.m_nOnlineSeconds % 60);
    SendResponse(line);
    line.Format("    %d users online.", info.m_nSessionCount);
    SendResponse(line);
    // Dividing by 1024.0 keeps the fraction: 1536 bytes in 2 seconds give 1.500 KB and 0.750
    // KB/sec.
    const double uploaded = static_cast<double>(info.m_nUploadBytes) / 1024.0;
    line.Format("    Uploaded %d files, %.3f KB, %.3f KB/sec average", info.m_nUploadFiles,
                uploaded, KilobytesPerSecond(uploaded, info.m_dUploadSeconds));
    SendResponse(line);
    const double downloaded = static_cast<double>(info.m_nDownloadBytes) / 1024.0;
    line.Format("    Downloaded %d files, %.3f KB, %.3f KB/sec average", info.m_nDownloadFiles,
                downloaded, KilobytesPerSecond(downloaded, info.m_dDownloadSeconds));
    SendResponse(line);
    if (!credit.empty()) {
        SendResponse("    " + credit);
    }
    if (has_quota) {
        SendResponse(g_QuotaLine("   ", maximum, used));
    }
    SendResponse("211 End of status.");
}
