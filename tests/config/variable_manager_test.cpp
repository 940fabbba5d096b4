/*
 * Tests how variables such as %Name are replaced in text, using a fake server whose domains,
 * sessions and users live in plain maps. The fixture registers that server as the source of
 * variables and of domain names, then creates the manager for one domain. Tests change the maps,
 * expand a text by session id, by user name or with server-wide variables only, and compare the
 * result. The quoting tests go further and feed the expanded text to a real SQLite database and a
 * real shell.
 */
#include "config/variable_manager.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>

#include "config/server_version.h"
#include "config/variable_sources.h"
#include "core/domain_names.h"

namespace {

constexpr const char* kDomain = "example";

// The defaults describe a plain session: ProtocolNames expects protocol 1 to print as FTP, and
// without HasTransfer the query for transfer figures reports failure.
struct FakeSession {
    CStdStr UserName, IP, Dir, LastDir, LastFile, OldFilePath, NewFilePath, ClientVersion;
    int Protocol = 1;
    bool HasTransfer = false;
    CVariableTransfer Transfer;
};

struct FakeDomain {
    // False stands for a domain that is still listed by name but has no session registry:
    // OpenDomain gives null, GetConStatistic fails and GetSessionID returns -1.
    bool HasRegistry = true;
    std::map<int32_t, FakeSession> Sessions;
    std::map<CStdStr, CVariableUser> Users;
    CVariableStatistic Statistic;
};

class FakeDomainSource : public IDomainVariableSource {
public:
    // Keeps a reference to the domain inside the server's map, so later changes by a test are seen
    // at once. The source must not outlive that map entry.
    explicit FakeDomainSource(FakeDomain& domain) : m_domain(domain) {}

    CStdStr GetUserName(int32_t id) override { return Session(id).UserName; }
    CStdStr GetIP(int32_t id) override { return Session(id).IP; }
    CStdStr GetDir(int32_t id) override { return Session(id).Dir; }
    CStdStr GetLastDir(int32_t id) override { return Session(id).LastDir; }
    CStdStr GetLastFile(int32_t id) override { return Session(id).LastFile; }
    CStdStr GetOldFilePath(int32_t id) override { return Session(id).OldFilePath; }
    CStdStr GetNewFilePath(int32_t id) override { return Session(id).NewFilePath; }
    CStdStr GetClientVersion(int32_t id) override { return Session(id).ClientVersion; }
    int GetProtocolType(int32_t id) override {
        // An unknown id gives 0 here, not the default of 1 that an empty FakeSession would report.
        return m_domain.Sessions.count(id) ? Session(id).Protocol : 0;
    }
    bool GetSessionTransfStatis(int32_t id, CVariableTransfer& transfer) override {
        if (!m_domain.Sessions.count(id) || !Session(id).HasTransfer) {
            // The output is spoiled on purpose before failure is reported, so a caller that uses
            // it despite the false result would print 999.
            transfer.LastTransferBytes = 999;  // a careless implementer's leftovers
            return false;
        }
        transfer = Session(id).Transfer;
        return true;
    }
    void GetConStatistic(CVariableStatistic& statistic) override { statistic = m_domain.Statistic; }
    bool GetUserCopy(const CStdStr& name, CVariableUser& user) override {
        const auto found = m_domain.Users.find(name);
        if (found == m_domain.Users.end()) {
            return false;
        }
        user = found->second;
        return true;
    }

private:
    FakeSession Session(int32_t id) {
        // Uses find, not operator[], so that asking for an unknown id does not add a session. The
        // caller gets a copy, or an empty session if there is none.
        const auto found = m_domain.Sessions.find(id);
        return found == m_domain.Sessions.end() ? FakeSession() : found->second;
    }

    FakeDomain& m_domain;
};

// The session registries, account managers and domain manager of a small server.
class FakeServer : public IVariableSources, public IDomainNames {
public:
    std::map<CStdStr, FakeDomain> Domains;
    int MaxOnline = 0;

    std::unique_ptr<IDomainVariableSource> OpenDomain(const CStdStr& name) override {
        const auto found = Domains.find(name);
        if (found == Domains.end() || !found->second.HasRegistry) {
            return nullptr;
        }
        // Each call hands the caller a new source that it owns, while the domain data stays with
        // the server.
        return std::make_unique<FakeDomainSource>(found->second);
    }
    bool GetConStatistic(const CStdStr& name, CVariableStatistic& statistic) override {
        const auto found = Domains.find(name);
        if (found == Domains.end() || !found->second.HasRegistry) {
            return false;
        }
        statistic = found->second.Statistic;
        return true;
    }
    int32_t GetSessionID(const CStdStr& name, const CStdStr& user) override {
        const auto found = Domains.find(name);
        if (found == Domains.end() || !found->second.HasRegistry) {
            return -1;
        }
        // Sessions are visited in ascending id, so a user with several sessions gets the lowest
        // one.
        for (const auto& [id, session] : found->second.Sessions) {
            if (session.UserName == user) {
                return id;
            }
        }
        return -1;
    }
    int GetServerMaxOnlineSessions() override { return MaxOnline; }
    std::vector<CStdStr> LoadedDomainNames() const override {
        std::vector<CStdStr> names;
        // Domains without a registry are listed too, which is why they count in the divisor of the
        // server-wide averages.
        for (const auto& entry : Domains) {
            names.push_back(entry.first);
        }
        return names;
    }
};

// Gives each test one domain with session 42, logged in as alice, and a real file on disk as that
// session's last file. Tests reach this data through Session(), Alice() or server_ and may change
// it before they expand a text.
class VariableManagerTest : public ::testing::Test {
protected:
    static constexpr int32_t kSession = 42;

    void SetUp() override {
        namespace fs = boost::filesystem;
        // The random part of the name keeps test runs that happen at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() / fs::unique_path("tulf-variables-%%%%-%%%%");
        fs::create_directories(dir_);
        file_ = (dir_ / "report.txt").string();
        // The temporary stream is closed at the end of this statement, so the 1234 bytes are on
        // disk before a test asks for %FileSize.
        std::ofstream(file_, std::ios::binary) << std::string(1234, 'x');

        FakeDomain& domain = server_.Domains[kDomain];
        FakeSession& session = domain.Sessions[kSession];
        session.UserName = "alice";
        session.IP = "192.0.2.7";
        session.Dir = "/pub";
        session.LastDir = "/pub/old";
        session.LastFile = file_;
        session.OldFilePath = "/pub/a.txt";
        session.NewFilePath = "/pub/b.txt";
        session.ClientVersion = "lftp/4.9";
        session.Protocol = 2;
        CVariableUser& alice = domain.Users["alice"];
        alice.NotesName = "Alice Liddell";
        alice.NotesEmail = "alice@example.org";
        alice.NotesMemo = "note";
        // Too large for 32 bits, so a narrowing on the way to %UserMaxQuota would show.
        alice.MaxQuota = 5000000000;
        alice.CurrentQuota = 17;

        g_SetVariableSources(&server_);
        g_SetDomainNames(&server_);
        CMultiBase<CVariableManager>::createinstance(kDomain);
    }

    void TearDown() override {
        // Undoes SetUp in reverse. The manager goes first, then the global pointers are cleared,
        // since they would otherwise point at server_ after the fixture is destroyed.
        CMultiBase<CVariableManager>::uninstance(kDomain);
        g_SetVariableSources(nullptr);
        g_SetDomainNames(nullptr);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    // operator[] adds a missing entry, so these helpers would bring back a session or user that a
    // test had erased.
    FakeSession& Session() { return server_.Domains[kDomain].Sessions[kSession]; }
    CVariableUser& Alice() { return server_.Domains[kDomain].Users["alice"]; }

    // With quote set, inserted values are escaped for use inside an SQL text literal; the text
    // around them is left alone.
    CStdStr Expand(const CStdStr& text, int32_t session = kSession, bool quote = false) {
        CMultiBase<CVariableManager>::PTR expander(
            CMultiBase<CVariableManager>::getinstance(kDomain));
        return expander->ReplaceVariable(text, session, quote);
    }

    // Uses the overload that starts from a user name and has to find that user's session itself.
    CStdStr ExpandFor(const CStdStr& text, const CStdStr& user) {
        CMultiBase<CVariableManager>::PTR expander(
            CMultiBase<CVariableManager>::getinstance(kDomain));
        return expander->ReplaceVariable(text, user, false);
    }

    FakeServer server_;
    boost::filesystem::path dir_;
    std::string file_;
};

// Formats the current local time as the reference for the date variables. The longest format used
// here gives 19 characters, well within the buffer.
std::string LocalText(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

TEST_F(VariableManagerTest, TextWithoutVariablesComesBackUnchanged) {
    const CStdStr text = "File sent ok. 100 percent done";
    EXPECT_EQ(CVariableManager::ReplaceGlobalVariable(text), text);
    EXPECT_EQ(Expand(text), text);
    EXPECT_EQ(ExpandFor(text, "alice"), text);
    // A lone percent sign and an unknown name are ordinary text and stay as written.
    EXPECT_EQ(Expand("100% %unknown %"), "100% %unknown %");
}

TEST_F(VariableManagerTest, DateAndTimeVariables) {
    // Two readings around the expansion: one of them shows the same second.
    const std::string before = LocalText("%Y-%m-%d %H:%M:%S");
    // Letter case matters: %MM is the month and %mm the minute. These forms are padded with zeros,
    // unlike the %Server ones below.
    const CStdStr padded = CVariableManager::ReplaceGlobalVariable("%YYYY-%MM-%DD %HH:%mm:%ss");
    const std::string after = LocalText("%Y-%m-%d %H:%M:%S");
    EXPECT_TRUE(padded == before || padded == after) << padded;

    const CStdStr plain =
        CVariableManager::ReplaceGlobalVariable("%ServerYear %ServerMonth %ServerDay %ServerHour");
    std::smatch parts;
    const std::string plain_text = plain;
    ASSERT_TRUE(std::regex_match(plain_text, parts, std::regex(R"((\d{4}) (\d+) (\d+) (\d+))")))
        << plain;
    // Groups 2 to 4 are month, day and hour. They must not start with a zero, except that the hour
    // may be a bare 0 at midnight.
    for (int i = 2; i <= 4; ++i) {
        EXPECT_TRUE(parts[i].str() == "0" || parts[i].str()[0] != '0') << plain;
    }
    EXPECT_TRUE(
        std::regex_match(std::string(CVariableManager::ReplaceGlobalVariable("%CurrentTime")),
                         std::regex(R"(\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
    EXPECT_EQ(CVariableManager::ReplaceGlobalVariable("%ServerName %ServerVersion"),
              std::string(SERVER_NAME) + " " + SERVER_VERSION);
}

TEST_F(VariableManagerTest, ServerStatisticsCombineEveryDomain) {
    CVariableStatistic& first = server_.Domains[kDomain].Statistic;
    first.OnlineSessions = 3;
    first.Last24HSessions = 10;
    first.AverageSessionLife = 7;
    first.MaxSessionLife = 50;
    first.TotalSessions = 100;
    first.RealtimeDownloadSpeed = 1.25;
    first.AverageDownloadSpeed = 10;
    first.DownloadBytes = 6000000000;
    first.DownloadFiles = 4;
    first.RealtimeUploadSpeed = 2;
    first.AverageUploadSpeed = 3;
    first.UploadBytes = 12;
    first.UploadFiles = 5;
    CVariableStatistic& second = server_.Domains["other"].Statistic;
    // Both names refer to elements of a std::map, which stay in place when entries are added, so
    // first is still valid after "other" was created.
    second = first;
    second.MaxSessionLife = 80;
    second.AverageSessionLife = 8;
    server_.Domains["released"].HasRegistry = false;
    server_.Domains["released"].Statistic = first;  // never read
    server_.MaxOnline = 9;

    struct Row {
        const char* variable;
        const char* value;
    };
    // Counts, bytes and realtime speeds are summed, as in 1.25 + 1.25 = 2.500. The longest session
    // is the maximum, 80. Averages are divided by all three domains, including the one without a
    // registry: (10 + 10 + 0) / 3 = 6.667. The online maximum comes from the server's own figure,
    // not from the domains.
    const Row rows[] = {
        {"%ServOnlineSessions", "6"},
        {"%ServMaxOnlineSessions", "9"},
        {"%ServLast24HSessions", "20"},
        {"%ServAverageSessionLife", "5"},  // (7 + 8 + 0) / 3, cut
        {"%ServMaxSessionLife", "80"},
        {"%ServTotalSessions", "200"},
        {"%ServRealtimeDownloadSpeedKBS", "2.500KB/s"},
        {"%ServAverageDownloadSpeedKBS", "6.667KB/s"},
        {"%ServDownloadBytes", "12000000000Bytes"},
        {"%ServDownloadFiles", "8"},
        {"%ServRealtimeUploadSpeedKBS", "4.000KB/s"},
        {"%ServAverageUploadSpeedKBS", "2.000KB/s"},
        {"%ServUploadBytes", "24Bytes"},
        {"%ServUploadFiles", "10"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        EXPECT_EQ(CVariableManager::ReplaceGlobalVariable(row.variable), row.value);
    }
}

TEST_F(VariableManagerTest, DomainWithoutRegistryCountsAsZero) {
    server_.Domains[kDomain].Statistic.AverageDownloadSpeed = 10;
    server_.Domains["other"].HasRegistry = false;
    // The second domain adds nothing to the sum but still counts in the divisor: (10 + 0) / 2 = 5.
    EXPECT_EQ(CVariableManager::ReplaceGlobalVariable("%ServAverageDownloadSpeedKBS"), "5.000KB/s");

    // With no sources registered, server-wide figures fall back to zero, while %Name stays in the
    // text because no session can be reached.
    g_SetVariableSources(nullptr);
    g_SetDomainNames(nullptr);
    EXPECT_EQ(CVariableManager::ReplaceGlobalVariable("%ServOnlineSessions %ServUploadBytes"),
              "0 0Bytes");
    EXPECT_EQ(Expand("%Name %ServMaxOnlineSessions"), "%Name 0");
}

TEST_F(VariableManagerTest, SessionVariables) {
    struct Row {
        const char* variable;
        std::string value;
    };
    const Row rows[] = {
        {"%Domain", kDomain},
        {"%PathName", file_},
        {"%FileName", "report.txt"},
        {"%FileSize", "1234"},
        {"%IP", "192.0.2.7"},
        {"%Protocol", "FTPES"},
        {"%Name", "alice"},
        {"%UserName", "Alice Liddell"},
        {"%UserEmail", "alice@example.org"},
        {"%UserNote", "note"},
        {"%UserMaxQuota", "5000000000"},
        {"%UserCurrentQuota", "17"},
        {"%LastDir", "/pub/old"},
        {"%Dir", "/pub"},
        {"%ClientVersion", "lftp/4.9"},
        {"%OldFilePath", "/pub/a.txt"},
        {"%NewFilePath", "/pub/b.txt"},
        {"%SessionID", "42"},
        {"%ConnectID", "42"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.variable);
        // The brackets show that the characters on either side of a variable survive. The table
        // also holds names that contain one another, such as %Name and %UserName, or %Dir and
        // %LastDir.
        EXPECT_EQ(Expand(CStdStr("<") + row.variable + ">"), "<" + row.value + ">");
    }
    // The session is found by the name alice, so %IP gives the address of session 42.
    EXPECT_EQ(ExpandFor("%Name@%IP %ServerName", "alice"),
              "alice@192.0.2.7 " + std::string(SERVER_NAME));
}

TEST_F(VariableManagerTest, ProtocolNames) {
    // Each known protocol is a single bit. Values outside the list, here 64 and 0, are shown as
    // FTP.
    const std::pair<int, const char*> rows[] = {{1, "FTP"},  {2, "FTPES"},  {4, "FTPS"},
                                                {8, "HTTP"}, {16, "HTTPS"}, {32, "SFTP"},
                                                {64, "FTP"}, {0, "FTP"}};
    for (const auto& [protocol, name] : rows) {
        SCOPED_TRACE(name);
        Session().Protocol = protocol;
        EXPECT_EQ(Expand("%Protocol"), name);
    }
}

TEST_F(VariableManagerTest, FileNameAndSizeOfTheLastFile) {
    struct Row {
        const char* name;
        std::string path;
        std::string file_name;
        const char* file_size;
    };
    // The file name is what follows the last slash, or the last backslash if there is no slash.
    // For a\b/c.txt that gives c.txt, where a search for the backslash first would give b/c.txt.
    // Without a separator the name is empty. %FileSize stays unexpanded when the path is not an
    // existing regular file, so a directory has a name but no size.
    const Row rows[] = {
        {"slash path", "/pub/a.txt", "a.txt", "%FileSize"},
        {"backslash path", "pub\\b.txt", "b.txt", "%FileSize"},
        {"slash wins over backslash", "a\\b/c.txt", "c.txt", "%FileSize"},
        {"no separator", "plain.txt", "", "%FileSize"},
        {"directory", dir_.string(), dir_.filename().string(), "%FileSize"},
        {"real file", file_, "report.txt", "1234"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Session().LastFile = row.path;
        EXPECT_EQ(Expand("%FileName|%FileSize"), row.file_name + "|" + row.file_size);
    }
}

TEST_F(VariableManagerTest, NameBeforeLoginAndUnknownUserAreEmpty) {
    Session().UserName = "";
    // Before login the session exists but has no user name. The variables are still replaced, by
    // empty text or by 0 for the quota, and are not left standing.
    EXPECT_EQ(Expand("[%Name][%UserName][%UserMaxQuota]"), "[][][0]");
    Session().UserName = "ghost";
    // The session knows the name ghost but no account has it, so only the account fields are
    // empty.
    EXPECT_EQ(Expand("[%Name][%UserEmail]"), "[ghost][]");
}

TEST_F(VariableManagerTest, TransferAndDomainStatistics) {
    const CStdStr transfer_text =
        "%ConRealtimeDownloadSpeedKBS %ConAverageDownloadSpeedKBS %ConDownloadFiles "
        "%ConRealtimeUploadSpeedKBS %ConAverageUploadSpeedKBS %ConUploadFiles "
        "%ConTransferBytes %ConTransferSpeedKBS";
    // The session has no transfer figures, so zeros are expected, even though the fake leaves 999
    // in LastTransferBytes.
    EXPECT_EQ(Expand(transfer_text),
              "0.000KB/s 0.000KB/s 0 0.000KB/s 0.000KB/s 0 0Bytes 0.000KB/s");

    Session().HasTransfer = true;
    CVariableTransfer& transfer = Session().Transfer;
    transfer.RealtimeDownloadSpeed = 1;
    transfer.AverageDownloadSpeed = 2;
    transfer.DownloadFiles = 3;
    transfer.RealtimeUploadSpeed = 4;
    transfer.AverageUploadSpeed = 5;
    transfer.UploadFiles = 6;
    // Needs more than 32 bits, so a cut in the byte count would be visible.
    transfer.LastTransferBytes = 7000000000;
    transfer.LastTransferSpeed = 12.5;
    EXPECT_EQ(Expand(transfer_text),
              "1.000KB/s 2.000KB/s 3 4.000KB/s 5.000KB/s 6 7000000000Bytes 12.500KB/s");

    CVariableStatistic& statistic = server_.Domains[kDomain].Statistic;
    // The values are given in member order and the text below asks for them in that same order, so
    // two swapped fields would break the run from 1 to 14.
    statistic = {1, 2, 3, 4, 5, 6, 7.5, 8.25, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(Expand("%DomOnlineSessions %DomMaxOnlineSessions %DomLast24HSessions "
                     "%DomAverageSessionLife %DomMaxSessionLife %DomTotalSessions "
                     "%DomRealtimeDownloadSpeedKBS %DomAverageDownloadSpeedKBS %DomDownloadBytes "
                     "%DomDownloadFiles %DomRealtimeUploadSpeedKBS %DomAverageUploadSpeedKBS "
                     "%DomUploadBytes %DomUploadFiles"),
              "1 2 3 4 5 6 7.500KB/s 8.250KB/s 9Bytes 10 11.000KB/s 12.000KB/s 13Bytes 14");
}

TEST_F(VariableManagerTest, WithoutSessionOnlyServerVariablesExpand) {
    const CStdStr text = "%Name %IP %DomOnlineSessions %ServerName";
    const std::string expected = "%Name %IP %DomOnlineSessions " + std::string(SERVER_NAME);
    struct Row {
        const char* name;
        std::function<CStdStr()> expand;
    };
    // Three ways to end up without a session: an id of 0, a user for whom the lookup returns -1,
    // and a valid id in a domain whose registry is gone. In each case session and domain variables
    // stay as written and server variables still expand.
    const Row rows[] = {
        {"session id 0", [&] { return Expand(text, 0); }},
        {"user without a session", [&] { return ExpandFor(text, "bob"); }},
        {"domain being released",
         [&] {
             // This row changes the shared fixture, so it comes last; the rows before it need the
             // registry.
             server_.Domains[kDomain].HasRegistry = false;
             return Expand(text);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expand(), expected);
    }
}

TEST_F(VariableManagerTest, InsertedValuesAreNotExpandedAgain) {
    // The file name itself holds variables. If inserted text were scanned again, they would be
    // replaced as well.
    const std::string sneaky = (dir_ / "%ServerName%Name%FileSize%ServerPassword.txt").string();
    std::ofstream(sneaky) << "x";
    Session().LastFile = sneaky;
    // The note names its own variable, so repeated scanning would keep inserting it into itself.
    Alice().NotesMemo = "%IP %ServerVersion %UserNote";
    EXPECT_EQ(Expand("%FileName|%UserNote|%FileSize"),
              "%ServerName%Name%FileSize%ServerPassword.txt|%IP %ServerVersion %UserNote|1");
    // Secrets have no variable.
    EXPECT_EQ(Expand("%ServerPassword %Password"), "%ServerPassword %Password");
}

TEST_F(VariableManagerTest, SqlQuotingCoversEveryTextValue) {
    Session().UserName = "o'neil";
    // The account is looked up by the session's user name, so Alice's record is copied under the
    // new name before its note is changed.
    server_.Domains[kDomain].Users["o'neil"] = Alice();
    server_.Domains[kDomain].Users["o'neil"].NotesMemo = "it's";
    Session().IP = "1'";
    Session().Dir = "/it's";
    Session().ClientVersion = "x'); DROP TABLE t; --";
    Session().LastFile = "/pub/o'clock.txt";
    const CStdStr values = "%Name|%UserNote|%IP|%Dir|%ClientVersion|%PathName|%FileName";
    const std::string raw =
        "o'neil|it's|1'|/it's|x'); DROP TABLE t; --|/pub/o'clock.txt|o'clock.txt";
    // Without quoting, the apostrophes come through exactly as stored.
    EXPECT_EQ(Expand(values, kSession, false), raw);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    // SQLite reads two apostrophes inside a literal as one, so correctly quoted values are stored
    // as the raw text. sqlite3_exec runs every statement it is given: if a value ended the literal
    // early, the DROP TABLE in the client version could run as a statement of its own.
    const CStdStr insert = Expand("INSERT INTO t VALUES ('" + values + "')", kSession, true);
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << insert;
    std::string stored;
    sqlite3_exec(
        db, "SELECT v FROM t",
        [](void* out, int, char** columns, char**) {
            *static_cast<std::string*>(out) = columns[0] ? columns[0] : "";
            return 0;
        },
        &stored, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(stored, raw);
}

TEST_F(VariableManagerTest, ShellQuotingPassesValuesAsOneWordEach) {
    // The values below try to create this file, so its absence at the end proves that the shell
    // ran none of them.
    const std::string marker = (dir_ / "ran").string();
    Session().UserName = "a b'c";
    Session().Dir = "$(touch " + marker + ")";
    // Mixes backticks, an apostrophe and a final backslash, which a quoting that only wraps the
    // value in apostrophes would get wrong.
    Session().LastDir = "`touch " + marker + "`;'\\";
    Session().ClientVersion = "line\nbreak *";
    Session().IP = "";

    CMultiBase<CVariableManager>::PTR expander(CMultiBase<CVariableManager>::getinstance(kDomain));
    // The function is applied to each inserted value, not to the command around it, and %s is no
    // variable, so it reaches printf untouched. printf repeats its format for every argument and
    // thus prints one bracket pair per word. The empty %IP must still become a word of its own, or
    // its pair would be missing.
    const CStdStr command = expander->ReplaceVariableQuoted(
        "printf '<%s>' %Name %Dir %LastDir %ClientVersion %IP %SessionID", kSession,
        g_QuoteShellWord);
    FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string output;
    char buffer[256];
    // Reads until the shell closes its output; the exit status can only be collected by pclose
    // afterwards.
    while (size_t length = fread(buffer, 1, sizeof buffer, shell)) {
        output.append(buffer, length);
    }
    EXPECT_EQ(pclose(shell), 0) << command;
    EXPECT_EQ(output,
              "<a b'c><$(touch " + marker + ")><`touch " + marker + "`;'\\><line\nbreak *><><42>");
    EXPECT_FALSE(boost::filesystem::exists(marker));

    // Variables that need no session take the same quoting function.
    EXPECT_EQ(CVariableManager::ReplaceGlobalVariableQuoted("%ServerName", g_QuoteShellWord),
              "'" + std::string(SERVER_NAME) + "'");
}

}  // namespace
