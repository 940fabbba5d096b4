/*
 * Maps FTP verbs to handler methods of CCommandParser, each with an id and flag bits. Verbs can
 * share a handler: XCWD runs the CWD code, and PASV, PASW and P@SW all end in CmdPasv. An entry
 * with an empty name and a null handler closes the list at index 56, after ids 0 to 55. A new verb
 * therefore needs an id that matches its position, and kCommandCount must still leave room for the
 * closing entry.
 */
#include "ftp/command_parser.h"

namespace {

// A handler whose verb lacks this bit, such as CmdEpsv, has to cope with an empty m_strArgument
// itself.
constexpr int kArg = CCommandParser::CMD_ARGUMENT_REQUIRED;
// Flags belong to the verb, not to the handler: QUIT carries this one and BYE does not, though
// both run CmdQuit.
constexpr int kLogin = CCommandParser::CMD_BEFORE_LOGIN;
// Set for ABOR, STAT, QUIT and both spellings of the no-op; the transfer and directory verbs go
// without it.
constexpr int kPending = CCommandParser::CMD_WHILE_PENDING;
// Verbs with a common handler, such as RMD and XRMD, need the same bits in their entries to be
// treated alike.
constexpr int kBlocking = CCommandParser::CMD_BLOCKING;
// Marks RETR, STOR and APPE, the deletions and the renames, but not MKD or XMKD.
constexpr int kAudited = CCommandParser::CMD_AUDITED;

}  // namespace

// Ids equal positions; HELP lists the verbs in this order.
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
    {11, "EPSV", 0, &CCommandParser::CmdEpsv},
    {12, "EPRT", kArg, &CCommandParser::CmdEprt},
    {13, "ADAT", kArg, &CCommandParser::CmdAdat},
    {14, "MODE", kArg, &CCommandParser::CmdMode},
    // Clients send OPTS UTF8 ON before they log in; the case refuses the other options then.
    {15, "OPTS", kArg | kLogin, &CCommandParser::CmdOpts},
    {16, "HELP", 0, &CCommandParser::CmdHelp},
    {17, "ALLO", 0, &CCommandParser::CmdAllo},
    {18, "MLST", kArg, &CCommandParser::CmdMlst},
    {19, "MLSD", 0, &CCommandParser::CmdMlsd},
    {20, "PORT", kArg, &CCommandParser::CmdPort},
    {21, "PASV", 0, &CCommandParser::CmdPasv},
    {22, "PASW", 0, &CCommandParser::CmdPasv},
    {23, "P@SW", 0, &CCommandParser::CmdPasv},
    {24, "TYPE", kArg, &CCommandParser::CmdType},
    {25, "LIST", 0, &CCommandParser::CmdList},
    {26, "NLST", 0, &CCommandParser::CmdNlst},
    {27, "MDTM", kArg, &CCommandParser::CmdMdtm},
    {28, "REST", kArg, &CCommandParser::CmdRest},
    {29, "CDUP", 0, &CCommandParser::CmdCdup},
    {30, "RETR", kArg | kAudited, &CCommandParser::CmdRetr},
    {31, "STOR", kArg | kAudited, &CCommandParser::CmdStor},
    {32, "APPE", kArg | kAudited, &CCommandParser::CmdAppe},
    {33, "SIZE", kArg, &CCommandParser::CmdSize},
    {34, "DELE", kArg | kAudited | kBlocking, &CCommandParser::CmdDele},
    {35, "RMD", kArg | kAudited | kBlocking, &CCommandParser::CmdRmd},
    {36, "XRMD", kArg | kAudited | kBlocking, &CCommandParser::CmdRmd},
    {37, "MKD", kArg, &CCommandParser::CmdMkd},
    {38, "XMKD", kArg, &CCommandParser::CmdMkd},
    {39, "RNFR", kArg | kAudited, &CCommandParser::CmdRnfr},
    {40, "RNTO", kArg | kAudited, &CCommandParser::CmdRnto},
    {41, "ABOR", kPending, &CCommandParser::CmdAbor},
    {42, "SYST", 0, &CCommandParser::CmdSyst},
    {43, "NOOP", kPending, &CCommandParser::CmdNoop},
    {44, "NOP", kPending, &CCommandParser::CmdNoop},
    {45, "BYE", 0, &CCommandParser::CmdQuit},
    {46, "QUIT", kLogin | kPending, &CCommandParser::CmdQuit},
    {47, "SITE", kArg | kBlocking, &CCommandParser::CmdSite},
    {48, "STRU", kArg, &CCommandParser::CmdStru},
    {49, "CLNT", kArg, &CCommandParser::CmdClnt},
    {50, "XCRC", kArg, &CCommandParser::CmdXcrc},
    {51, "STAT", kPending, &CCommandParser::CmdStat},
    {52, "MFMT", kArg, &CCommandParser::CmdMfmt},
    {53, "MFCT", kArg, &CCommandParser::CmdMfct},
    {54, "MFF", kArg, &CCommandParser::CmdMff},
    {55, "SSCN", 0, &CCommandParser::CmdSscn},
    {56, "", 0, nullptr},
};
