/*
 * Fires events of a domain's event manager through its FTP, SSH and web entry points and checks
 * what each leaves behind: audit rows in the database, lines in a log file, or the output of a
 * started program. The fixture builds on EventTest, which supplies a live session and a fresh
 * manager, and adds an emptied audit table with auditing switched on. Tests edit the session or
 * the handler first, then fire the event, then read the result; work done by a queued action is
 * read only after WaitForActions. The two tests at the end use no fixture and drive the action
 * pool and the FTP event bridge directly.
 */
#include <sys/stat.h>

#include <atomic>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "db/audit_writer.h"
#include "events/event_fixture.h"
#include "events/ftp_event_bridge.h"
#include "ftp/ftp_event_sink.h"

namespace fs = boost::filesystem;

namespace {

class EventDispatch : public EventTest {
protected:
    void SetUp() override {
        EventTest::SetUp();
        // OnlyAuditedEventsWriteRows changes this server-wide option, so it is set anew before
        // each test.
        SetGlobalOption(GlobalOption::AuditDatabaseEnable, 1);
        SQLiteConnection db;
        // The flush comes before the delete: rows still waiting in the writer would otherwise
        // reach the table after it was emptied and count in this test.
        CAuditWriter::Instance().Flush();
        db.db_execute("DELETE FROM tulf_dblogs");
    }

    // One audit row with each column kept as text, so the comparison involves no numeric
    // conversion. The field order is that of the SELECT in AuditRows and of the brace lists in the
    // tests; a new column has to go into all of them and into operator==.
    struct Row {
        std::string domain, user, action, protocol, file_name, file_path, old_path, size, dir,
            ip;
        bool operator==(const Row& other) const {
            return domain == other.domain && user == other.user && action == other.action &&
                   protocol == other.protocol && file_name == other.file_name &&
                   file_path == other.file_path && old_path == other.old_path &&
                   size == other.size && dir == other.dir && ip == other.ip;
        }
        // Lets gtest print the rows in a failed comparison instead of a dump of their bytes. It is
        // found through the argument's type, so it has to stay a friend of Row.
        friend std::ostream& operator<<(std::ostream& out, const Row& row) {
            return out << "{" << row.domain << "|" << row.user << "|" << row.action << "|"
                       << row.protocol << "|" << row.file_name << "|" << row.file_path << "|"
                       << row.old_path << "|" << row.size << "|" << row.dir << "|" << row.ip
                       << "}";
        }
    };

    // Flushes the writer first, so events fired just before are in the table, and sorts by f_id,
    // so the rows can be compared with an ordered list of expectations.
    static std::vector<Row> AuditRows() {
        CAuditWriter::Instance().Flush();
        SQLiteConnection db;
        std::vector<Row> rows;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(db.db_query(
            "SELECT f_domain, f_username, f_action, f_protocol, f_filename, f_filepath, "
            "f_oldfilepath, f_filesize, f_dir, f_ip FROM tulf_dblogs ORDER BY f_id"));
        for (unsigned r = 0; r < db.db_num_rows(); ++r) {
            auto cell = [&](unsigned c) { return std::string(db.db_get_result_str(r, c)); };
            rows.push_back(
                {cell(0), cell(1), cell(2), cell(3), cell(4), cell(5), cell(6), cell(7), cell(8),
                 cell(9)});
        }
        return rows;
    }

    // A program that writes its argument count and then each argument on a line of its own.
    std::string ArgumentRecorder(const std::string& output) {
        // The count on the first line tells one argument that holds a line break from two
        // arguments. The output path stands in single quotes inside the script, so it must not
        // hold a single quote itself.
        const std::string path = Path("record_args.sh");
        InstallationFiles::WriteFile(path, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo "
                                           "\"$a\"; done; } > '" +
                                               output + "'\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }
};

}  // namespace

// Each value holds a quote or a statement separator somewhere and still has to come back byte for
// byte, with the table intact. This works only while the writer treats the values as data and not
// as SQL text.
TEST_F(EventDispatch, AuditRowsHoldTheValuesAsTheyAre) {
    const std::string hostile = "it's; DROP TABLE tulf_dblogs; --.txt";
    const std::string file = Path("uploads/" + hostile);
    // Five bytes on disk give the size "5" of the upload row; the rename and the deletion row
    // expect "0".
    WriteFile(file, "12345");
    Session().LastFile = file;
    Session().UserName = "o'neil', 0); DROP TABLE tulf_dblogs; --";
    Session().Dir = "/o'dir";
    Session().NewFilePath = "/new 'quoted'";
    Session().OldFilePath = "/old";
    Events().DoFTPEvent(10, kSession);  // OnFileUploaded
    Events().DoSSHEvent(9, kSession);   // OnFileRenamed
    Events().DoSSHEvent(4, kSession);   // OnDirDeleted
    const std::string user = Session().UserName;
    // The fourth value is the protocol: "0" from DoFTPEvent and "1" from DoSSHEvent. The upload
    // takes name and path from LastFile, the rename takes its paths from NewFilePath and
    // OldFilePath, and the deletion takes LastDir, which still has the fixture's default
    // "/pub/new".
    const std::vector<Row> expected = {
        {"d1", user, "10", "0", hostile, file, "", "5", "/o'dir", "127.0.0.1"},
        {"d1", user, "9", "1", "", "/new 'quoted'", "/old", "0", "/o'dir", "127.0.0.1"},
        {"d1", user, "4", "1", "", "/pub/new", "", "0", "/o'dir", "127.0.0.1"},
    };
    EXPECT_EQ(AuditRows(), expected);
}

// In a case, -100 means that no event of that kind is fired. An empty action list means that the
// event must leave no row.
TEST_F(EventDispatch, OnlyAuditedEventsWriteRows) {
    struct Case {
        const char* name;
        int audit;
        int ftp_event;
        int web_event;
        std::vector<std::string> actions;  // f_action/f_protocol of the rows
    };
    // Web events have their own numbering, but the row stores the number of the matching FTP
    // event: web 8 becomes 10 and web 7 becomes 9, both with protocol 2, so "10/2" and "9/2".
    const std::vector<Case> cases = {
        {"auditing off", 0, 10, 8, {}},
        {"file banned and disconnect are not audited", 1, 6, -100, {}},
        {"user disconnect", 1, 1, 19, {}},
        {"HTTP upload is numbered as the FTP one", 1, -100, 8, {"10/2"}},
        {"HTTP login", 1, -100, 0, {"0/2"}},
        {"HTTP rename", 1, -100, 7, {"9/2"}},
        {"index below the table is the first event", 1, -3, -100, {"0/0"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CAuditWriter::Instance().Flush();
        // SetUp empties the table for the first case only, so each further case has to do it
        // again.
        SQLiteConnection().db_execute("DELETE FROM tulf_dblogs");
        SetGlobalOption(GlobalOption::AuditDatabaseEnable, row.audit);
        // The marker is tested before the call because a negative index is accepted as input: -3
        // fires the first event, as the last case shows.
        if (row.ftp_event != -100) {
            Events().DoFTPEvent(row.ftp_event, kSession);
        }
        if (row.web_event != -100) {
            Events().DoWebEvent(row.web_event, "alice", "", "", "", "");
        }
        std::vector<std::string> actions;
        for (const Row& audit : AuditRows()) {
            actions.push_back(audit.action + "/" + audit.protocol);
        }
        EXPECT_EQ(actions, row.actions);
    }
}

// A web event fired for a link has no user and no session, so its values come from the arguments.
// With an empty user, event 6 reports "<WEBLINK>" and event 8 "<UPLOADLINK>" as the name, and the
// audit row gets "/" as its directory.
TEST_F(EventDispatch, WebLinkTransfersUseTheLinkValues) {
    const std::string file = Path("shared/report 1.pdf");
    WriteFile(file, "abc");
    tag_event record;
    record.Enable_LogFile = true;
    record.Log_FileName = Path("links.log");
    record.Log_Text = "%Name got %FileName (%FileSize) via %WebLink from %IP in %Domain";
    // Both events share one handler and thus one log file, so the file shows the two lines in the
    // order of firing.
    Events().SetWebEvent(6, record);
    Events().SetWebEvent(8, record);
    Events().DoWebEvent(6, "", "d1", "192.0.2.9", file, "0123abcd");
    // This file does not exist. The log line then keeps the text %FileSize unexpanded, while the
    // audit row stores "0".
    Events().DoWebEvent(8, "", "d1", "192.0.2.9", Path("shared/gone"), "feed");
    EXPECT_EQ(InstallationFiles::ReadFile(Path("links.log")),
              "<WEBLINK> got report 1.pdf (3) via 0123abcd from 192.0.2.9 in d1\r\n"
              "<UPLOADLINK> got gone (%FileSize) via feed from 192.0.2.9 in d1\r\n");
    const std::vector<Row> rows = AuditRows();
    // ASSERT, because the lines below index into rows and would read past its end if one were
    // missing.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{"d1", "<WEBLINK>", "8", "2", "report 1.pdf", file, "", "3", "/",
                            "192.0.2.9"}));
    EXPECT_EQ(rows[1].size, "0");
}

TEST_F(EventDispatch, LogLineIsAppendedAndMissingDirectoryIsSkipped) {
    tag_event record;
    record.Enable_LogFile = true;
    record.Log_FileName = Path("events.log");
    record.Log_Text = "%Name in %Dir";
    Events().SetFTPEvent(0, record);
    Events().DoFTPEvent(0, kSession);
    Events().DoFTPEvent(0, kSession);
    EXPECT_EQ(InstallationFiles::ReadFile(Path("events.log")),
              "alice in /pub\r\nalice in /pub\r\n");

    // Neither the file nor a folder on its path may be created; looking for the topmost folder
    // "no" covers all levels at once.
    record.Log_FileName = Path("no/such/dir/events.log");
    Events().SetFTPEvent(0, record);
    Events().DoFTPEvent(0, kSession);
    EXPECT_FALSE(fs::exists(Path("no")));
}

// Client-chosen names reach the program as one argument each and are never read by a shell.
TEST_F(EventDispatch, ProgramGetsEachWordAsOneArgumentWithoutShell) {
    const std::string output = Path("args.txt");
    tag_event record;
    record.Enable_Execute = true;
    record.Execute_FileName = ArgumentRecorder(output);
    // Three words in the template give three arguments, whatever the expanded values hold. The
    // quoted pair counts as one word and loses its quotes.
    record.Param_String = "%FileName \"fixed two\" %Name";
    Events().SetFTPEvent(10, record);
    // The name has no slash, since %FileName is the part after the last one, and no backslash,
    // which the echo of some shells would rewrite in the recorder's output.
    const std::string name = "a b; touch pwned $(id) `id` 'q\"";
    Session().LastFile = "/up/" + name;
    Events().DoFTPEvent(10, kSession);
    // The program is started by a queued action, so its output may not exist yet when DoFTPEvent
    // returns.
    ASSERT_TRUE(WaitForActions());
    EXPECT_EQ(InstallationFiles::ReadFile(output), "3\n" + name + "\nfixed two\nalice\n");
    EXPECT_FALSE(fs::exists(Path("pwned")));
}

TEST_F(EventDispatch, ProgramThatCannotStartIsLogged) {
    tag_event record;
    record.Enable_Execute = true;
    record.Execute_FileName = Path("missing-program");
    Events().SetFTPEvent(3, record);
    // The start fails inside the queued action, so the outcome is looked up in the domain log once
    // the pool is idle. FTP event 3 appears there as OnDirCreated.
    Events().DoFTPEvent(3, kSession);
    ASSERT_TRUE(WaitForActions());
    EXPECT_NE(DomainLogText().find("Failed to start the program of event OnDirCreated."),
              std::string::npos)
        << DomainLogText();
}

// Actions of the same kind wait their turn instead of each taking a thread of its own, and a
// full queue drops the action rather than growing without bound.
TEST(ActionPool, BoundedQueueRefusesWhenFull) {
    // One thread and two places in the queue, so three actions can be pending at once.
    CActionPool pool("test", 1, 2);
    std::mutex gate;
    // Locked before the first Post, so the action taken by the thread cannot finish until hold is
    // released.
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<int> started{0};
    auto blocked = [&] {
        // Counted before the lock is tried, so started shows that the thread has taken the action
        // although it is stuck.
        ++started;
        std::lock_guard<std::mutex> wait(gate);
    };
    ASSERT_TRUE(pool.Post(blocked));
    // Without this wait the first action might still occupy a place in the queue, and the third
    // Post would be refused instead of the fourth.
    ASSERT_TRUE(InstallationFiles::WaitFor([&] { return started.load() == 1; },
                                           std::chrono::seconds(30)));
    // The one thread is held by the first action: two more wait in the queue, a fourth is
    // refused.
    EXPECT_TRUE(pool.Post(blocked));
    EXPECT_TRUE(pool.Post(blocked));
    EXPECT_FALSE(pool.Post(blocked));
    // The three accepted actions now run one after another. The refused one does not run later
    // either, so started ends at 3.
    hold.unlock();
    EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(started.load(), 3);
}

// The sink is shared by the whole process: registering installs it, and unregistering makes
// g_GetFtpEventSink return null again, so no later test finds it.
TEST(FtpEventBridge, RoutesToTheDomainsManager) {
    g_RegisterFtpEventBridge();
    IFtpEventSink* sink = g_GetFtpEventSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_FALSE(sink->HasEventManager("no-such-domain"));
    // Starts as true to show that the call itself sets it to false when the domain has no manager.
    bool self = true;
    EXPECT_FALSE(sink->BeforeFTPLoginEvent("no-such-domain", self, 1, "u", "p"));
    EXPECT_FALSE(self);
    g_UnregisterFtpEventBridge();
    EXPECT_EQ(g_GetFtpEventSink(), nullptr);
}
