#include "ftp/command_parser.h"

namespace {

constexpr int kArg = CCommandParser::CMD_ARGUMENT_REQUIRED;
constexpr int kLogin = CCommandParser::CMD_BEFORE_LOGIN;
constexpr int kPending = CCommandParser::CMD_WHILE_PENDING;

}  // namespace

// Ids equal positions; HELP lists the verbs in this order. Rows without a handler belong to the
// transfer, file and SITE commands.
const CCommandParser::CommandEntry CCommandParser::commandList[kCommandCount + 1] = {
    {0, "AUTH", kArg | kLogin, &CCommandParser::CmdAuth},
    {1, "PBSZ", kArg | kLogin, &CCommandParser::CmdPbsz},
    {2, "PROT", kArg | kLogin, &CCommandParser::CmdProt},
    {3, "FEAT", kLogin, &CCommandParser::CmdFeat},
    {4, "USER", kArg | kLogin, &CCommandParser::CmdUser},
    {5, "PASS", kLogin, &CCommandParser::CmdPass},
    {6, "CWD", kArg, &CCommandParser::CmdCwd},
    {7, "XCWD", kArg, &CCommandParser::CmdCwd},
    {8, "PWD", 0, &CCommandParser::CmdPwd},
    {9, "XPWD", 0, &CCommandParser::CmdPwd},
    {10, "XCUP", 0, &CCommandParser::CmdCdup},
    {11, "EPSV", 0, nullptr},
    {12, "EPRT", kArg, &CCommandParser::CmdEprt},
    {13, "ADAT", kArg, &CCommandParser::CmdAdat},
    {14, "MODE", kArg, &CCommandParser::CmdMode},
    // Clients send OPTS UTF8 ON before they log in; the case refuses the other options then.
    {15, "OPTS", kArg | kLogin, &CCommandParser::CmdOpts},
    {16, "HELP", 0, &CCommandParser::CmdHelp},
    {17, "ALLO", 0, &CCommandParser::CmdAllo},
    {18, "MLST", kArg, nullptr},
    {19, "MLSD", 0, nullptr},
    {20, "PORT", kArg, &CCommandParser::CmdPort},
    {21, "PASV", 0, nullptr},
    {22, "PASW", 0, nullptr},
    {23, "P@SW", 0, nullptr},
    {24, "TYPE", kArg, &CCommandParser::CmdType},
    {25, "LIST", 0, nullptr},
    {26, "NLST", 0, nullptr},
    {27, "MDTM", kArg, nullptr},
    {28, "REST", kArg, &CCommandParser::CmdRest},
    {29, "CDUP", 0, &CCommandParser::CmdCdup},
    {30, "RETR", kArg, nullptr},
    {31, "STOR", kArg, nullptr},
    {32, "APPE", kArg, nullptr},
    {33, "SIZE", kArg, nullptr},
    {34, "DELE", kArg, nullptr},
    {35, "RMD", kArg, &CCommandParser::CmdRmd},
    {36, "XRMD", kArg, &CCommandParser::CmdRmd},
    {37, "MKD", kArg, &CCommandParser::CmdMkd},
    {38, "XMKD", kArg, &CCommandParser::CmdMkd},
    {39, "RNFR", kArg, nullptr},
    {40, "RNTO", kArg, nullptr},
    {41, "ABOR", kPending, nullptr},
    {42, "SYST", 0, &CCommandParser::CmdSyst},
    {43, "NOOP", kPending, &CCommandParser::CmdNoop},
    {44, "NOP", kPending, &CCommandParser::CmdNoop},
    {45, "BYE", 0, &CCommandParser::CmdQuit},
    {46, "QUIT", kLogin | kPending, &CCommandParser::CmdQuit},
    {47, "SITE", kArg, nullptr},
    {48, "STRU", kArg, &CCommandParser::CmdStru},
    {49, "CLNT", kArg, &CCommandParser::CmdClnt},
    {50, "XCRC", kArg, nullptr},
    {51, "STAT", kPending, &CCommandParser::CmdStat},
    {52, "MFMT", kArg, nullptr},
    {53, "MFCT", kArg, nullptr},
    {54, "MFF", kArg, nullptr},
    {55, "SSCN", 0, &CCommandParser::CmdSscn},
    {56, "", 0, nullptr},
};
