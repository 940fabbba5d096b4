/*
 * Answers the FTP commands that read or set a file's modification time: MDTM, MFMT, MFCT and MFF.
 * A path and a time share one argument, so the code finds the border by testing whether the
 * remaining text names a file the user may read. Changes go through ChangeTimeAsListed, and its
 * result goes to AnswerTimeChange, which holds the replies, the last file and the event for a
 * banned file. MFF checks its facts first and refuses a wrong form before it touches the file.
 */
#include <algorithm>
#include <ctime>
#include <vector>

#include "config/domain_log.h"
#include "core/registry.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_event_sink.h"
#include "vfs/file_op_result.h"
#include "vfs/file_time_text.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr const char* kCreateFact = "Create=";
constexpr const char* kModifyFact = "Modify=";
// Length of both fact names with their equals sign. CmdMff cuts names and values by it, so the two
// constants must stay equally long.
constexpr int kFactNameLength = 7;

CMultiBase<CUserFileManager>::PTR Files(const CStdStr& domain) {
    return CMultiBase<CUserFileManager>::PTR(CMultiBase<CUserFileManager>::getinstance(domain));
}

// Only the blank: a tab may belong to a name.
CStdStr TrimBlanks(CStdStr text) {
    text.TrimLeft(" ");
    text.TrimRight(" ");
    return text;
}

// A set form takes a path only when it names a file the user may read.
bool IsReadableFile(const CStdStr& domain, const CStdStr& user, const CStdStr& current,
                    const CStdStr& path) {
    // Also false when the domain has no file manager. The mapped path is dropped, as only the
    // result matters.
    auto files = Files(domain);
    CStdStr local;
    return files.valid() && files->GetFile(user, path, current, local) == OK_RETURN;
}

// "time<separator>path": true with both parts when the text after the first separator is a
// readable file.
bool SplitTimeAndPath(const CStdStr& domain, const CStdStr& user, const CStdStr& current,
                      const CStdStr& argument, char separator, CStdStr& time, CStdStr& path) {
    // Splits at the first separator, so the path may contain more of them: "20240102030405 my
    // file.txt" gives the path "my file.txt". On false, time and path are left untouched.
    const int at = argument.Find(separator);
    if (at < 0) {
        return false;
    }
    const CStdStr candidate = argument.Mid(at + 1);
    if (!IsReadableFile(domain, user, current, candidate)) {
        return false;
    }
    time = argument.Left(at);
    path = candidate;
    return true;
}

}  // namespace

// Common end of the commands that set a time. The success text is built by the caller beforehand
// and is sent only for OK_RETURN; verb fills the refusals.
void CCommandParser::AnswerTimeChange(int result, const char* verb, const CStdStr& path,
                                      const CStdStr& success) {
    CStdStr refusal;
    refusal.Format("550 Cannot %s. No permission.", verb);
    switch (result) {
        case OK_RETURN:
            RecordLastFile(path);
            SendResponse(success);
            break;
        case ERROR_NO_PERM:
            // ERROR_NO_PERM has two sources, a missing right and a feature that is switched off,
            // and the client is told which one applies.
            if (g_IsSwitchedOff(SwitchedOff::FileTimes)) {
                SendResponse(CStdStr("550 Cannot ") + verb + ". " +
                             g_SwitchedOffReply(SwitchedOff::FileTimes));
                NoteSwitchedOff(SwitchedOff::FileTimes);
            } else {
                SendResponse(refusal);
            }
            break;
        case ERROR_NO_FILE:
            SendResponse("550 File not found");
            break;
        case ERROR_BANNED_FILE:
            // Recorded before the event is raised, so that the last file is already the banned
            // one.
            RecordLastFile(path);
            SendResponse("550-This file is banned on server!");
            SendResponse(refusal);
            RaiseEvent(FTP_EVENT_FILE_BANNED);
            break;
        case ERROR_SYNTAX:
            SendResponse("501 Syntax error");
            break;
        case ERROR_NORMAL:
            SendResponse("550 Internal error");
            break;
        default:
            SendResponse("500 Unknown error");
            break;
    }
}

void CCommandParser::NoteSwitchedOff(SwitchedOff what) {
    // First decides whether this refusal is logged; the client's reply is sent in either case.
    if (m_switchedOffNotes.First(what)) {
        Log(g_SwitchedOffLogLine(what, m_strUserName), DOMAIN_LOG_MESSAGE);
    }
}

void CCommandParser::CmdMdtm() {
    const CStdStr argument = TrimBlanks(m_strArgument);
    // The whole argument is tried as a name first. A readable file called "20240102030405 a.txt"
    // is therefore queried, and is not taken as a time for "a.txt".
    if (IsReadableFile(m_strDomain, m_strUserName, m_strCurrentDir, argument)) {
        int result = ERROR_NORMAL;
        CStdStr time;
        {
            auto files = Files(m_strDomain);
            if (!files.valid()) {
                return;
            }
            result = files->GetTime(m_strUserName, argument, m_strCurrentDir, time);
        }
        switch (result) {
            case OK_RETURN:
                RecordLastFile(argument);
                SendResponse("213 " + time);
                break;
            case ERROR_NO_PERM:
                SendResponse("550 Cannot MDTM. No permission.");
                break;
            case ERROR_NO_FILE:
                SendResponse("550 File not found");
                break;
            case ERROR_NORMAL:
                SendResponse("550 Internal error");
                break;
            default:
                SendResponse("500 Unknown error");
                break;
        }
        return;
    }
    CStdStr time;
    CStdStr path;
    // The semicolon form is tried before the blank form. If neither yields a readable file, time
    // and path stay empty, and ChangeTimeAsListed determines the reply.
    if (!SplitTimeAndPath(m_strDomain, m_strUserName, m_strCurrentDir, argument, ';', time, path)) {
        SplitTimeAndPath(m_strDomain, m_strUserName, m_strCurrentDir, argument, ' ', time, path);
    }
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->ChangeTimeAsListed(m_strUserName, path, time, m_strCurrentDir);
    }
    AnswerTimeChange(result, "MDTM", path, "253 Date/time changed okay.");
}

void CCommandParser::CmdMfmt() { SetTimeFromArgument("MFMT", "Modify"); }

// The host keeps no creation time: MFCT sets the modification time, as MFMT does.
void CCommandParser::CmdMfct() { SetTimeFromArgument("MFCT", "Create"); }

// MFMT and MFCT share this path and differ only in the verb and the fact name echoed back. Here
// fact comes without its equals sign, unlike kCreateFact and kModifyFact.
void CCommandParser::SetTimeFromArgument(const char* verb, const char* fact) {
    const CStdStr argument = TrimBlanks(m_strArgument);
    CStdStr time;
    CStdStr path;
    SplitTimeAndPath(m_strDomain, m_strUserName, m_strCurrentDir, argument, ' ', time, path);
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->ChangeTimeAsListed(m_strUserName, path, time, m_strCurrentDir);
    }
    // Gives, for example, "213 Modify=20240102030405; a.txt".
    AnswerTimeChange(result, verb, path, CStdStr("213 ") + fact + "=" + time + "; " + path);
}

// Takes one or two facts and then a path. In "Create=20200101000000;Modify=20210101000000; a.txt"
// first is 21 and last is 43. The second name starts at 22 and its value at 29, 14 characters
// long, and the path is what follows the last semicolon.
void CCommandParser::CmdMff() {
    const CStdStr argument = TrimBlanks(m_strArgument);
    const int last = argument.ReverseFind(';');
    const CStdStr path = last < 0 ? CStdStr() : TrimBlanks(argument.Mid(last + 1));
    if (last < 0 || !IsReadableFile(m_strDomain, m_strUserName, m_strCurrentDir, path)) {
        SendResponse("550 File not found");
        return;
    }
    const int first = argument.Find(';');
    // The comparison is exact, including upper and lower case.
    const CStdStr first_name = argument.Left(kFactNameLength);
    if (first_name != kCreateFact && first_name != kModifyFact) {
        SendResponse("504 Parameter not implemented or syntax error.");
        return;
    }
    const bool first_is_create = first_name == kCreateFact;
    // The length cannot be negative: the matched name holds no semicolon, so first is at least 7.
    const CStdStr first_value = argument.Mid(kFactNameLength, first - kFactNameLength);
    CStdStr second_value;
    // With a single fact, the first and the last semicolon are the same one.
    const bool two_facts = first != last;
    if (two_facts) {
        // The second fact must be the other one: a repeated or unknown fact is not set under a
        // name it does not carry.
        const CStdStr second_name = argument.Mid(first + 1, kFactNameLength);
        if (second_name != (first_is_create ? kModifyFact : kCreateFact)) {
            SendResponse("504 Parameter not implemented or syntax error.");
            return;
        }
        const int value_start = first + 1 + kFactNameLength;
        // Runs up to the last semicolon, so the text of a third fact would become part of this
        // value.
        second_value = argument.Mid(value_start, last - value_start);
    }
    const bool set_create = first_is_create || two_facts;
    const bool set_modify = !first_is_create || two_facts;
    // With one fact, the other value is empty and is not used, because its set flag is false.
    const CStdStr create_value = first_is_create ? first_value : second_value;
    const CStdStr modify_value = first_is_create ? second_value : first_value;

    int result = OK_RETURN;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        // Both facts set the one modification time, the modification fact last. A malformed
        // value goes first, so its refusal leaves the file's time as it was.
        std::vector<CStdStr> values;
        if (set_create) {
            values.push_back(create_value);
        }
        if (set_modify) {
            values.push_back(modify_value);
        }
        // Moves the values that do not parse to the front and otherwise keeps the order. With a
        // good Create and a bad Modify, the bad one is tried first.
        std::stable_partition(values.begin(), values.end(), [](const CStdStr& value) {
            std::time_t ignored = 0;
            return !ParseFileTimeText(value, true, ignored);
        });
        // At least one flag is set, so the loop runs at least once. It stops at the first refusal,
        // and that result is the one answered.
        for (const CStdStr& value : values) {
            result = files->ChangeTimeAsListed(m_strUserName, path, value, m_strCurrentDir);
            if (result != OK_RETURN) {
                break;
            }
        }
    }
    // Echoes the creation fact first, whatever order the client used.
    CStdStr success = "213 ";
    if (set_create) {
        success += kCreateFact + create_value + ";";
    }
    if (set_modify) {
        success += kModifyFact + modify_value + ";";
    }
    success += " " + path;
    AnswerTimeChange(result, "MFF", path, success);
}
