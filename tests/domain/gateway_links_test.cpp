#include "domain/gateway_links.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "config/global_option_manager.h"
#include "config/server_record_lists.h"
#include "domain/gateway_fixture.h"

namespace {

class GatewayLinksTest : public GatewayTest {
protected:
    // Runs work on the process's service, whose only worker is the fixture's thread.
    template <typename Work>
    static auto OnTheWorker(Work work) {
        // The posted lambda refers to this local task, so the function must block in get() until
        // the work has run; returning earlier would leave it with a dangling reference. Call it
        // from the test's thread only: on the worker it would wait for itself. An exception thrown
        // by the work comes out of get().
        std::packaged_task<decltype(work())()> task(work);
        auto result = task.get_future();
        boost::asio::post(g_io_service(), [&task] { task(); });
        return result.get();
    }

    // Fills a new record on each call, so a WaitFor around it sees changes that the worker has
    // made in the meantime.
    static CGateway Stored(const std::string& host) {
        CGateway record;
        CServerRecordLists().GetGateway(host, record);
        return record;
    }

    // Reads the file from disk, so the tests see what was really saved and not what the store
    // holds in memory.
    static std::string Settings() { return ReadFile(CGlobalOptionManager::SettingsPath()); }
};

TEST_F(GatewayLinksTest, TheTrialRunsOnTheOnlyWorkerAndLeavesNothingBehind) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::string password;
        // "{pin}" stands for the stand-in's own fingerprint.
        std::string pin;
        bool usable;
    };
    const std::vector<Row> rows = {
        {"right password", {}, "secret", "{pin}", true},
        {"wrong password", {}, "guess", "{pin}", false},
        // As the link would, the trial takes the first certificate of a record that pins none.
        {"nothing pinned, certificate the system does not trust", {}, "secret", "", true},
        {"certificate other than the pinned one", {}, "secret", std::string(64, 'a'), false},
        {"no answer", {"--silent", "TEST"}, "secret", "{pin}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto gateway = StartGateway(row.options);
        CGateway record = Record(*gateway);
        record.PassWord = row.password;
        record.CertFingerprint = row.pin == "{pin}" ? Pin(*gateway) : row.pin;
        const bool pinned = row.pin == "{pin}";
        // A links object of the row's own is asked directly, so no record enters the store and no
        // running link follows the trial.
        CGatewayLinks links(g_io_service(), FastTimings());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(OnTheWorker([&] { return links.CheckCanUse(record); }), row.usable);
        // The limit leaves a second above the 1500 ms trial time, so the silent gateway must end
        // in a refusal by timeout and not in a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
        // The trial link is closed by the time the answer comes back.
        EXPECT_TRUE(WaitFor([&] { return CountLinks(*gateway, "CLOSED") == 1; }));
        if (!pinned && !row.usable) {
            EXPECT_TRUE(AllMessages(*gateway).empty() ||
                        AllMessages(*gateway) == std::vector<std::string>{"HANDSHAKE-FAILED"});
        }
    }
}

TEST_F(GatewayLinksTest, TheStoreRunsOneLinkPerEnabledRecordAndKeepsThePin) {
    auto gateway = StartGateway();
    CGateway record = Record(*gateway);
    ASSERT_TRUE(
        OnTheWorker([&] { return CServerRecordLists().AddUpdateGateway("127.0.0.1", record); }));
    // The add writes the started link back into the record passed in, which lets the later steps
    // compare link objects by pointer.
    ASSERT_TRUE(record.Client);
    EXPECT_TRUE(LoggedIn(record.Client));
    EXPECT_NE(Settings().find("<CertFingerprint>" + Pin(*gateway) + "</CertFingerprint>"),
              std::string::npos);

    // A trial with the wrong password changes nothing.
    CGateway wrong = Record(*gateway);
    wrong.PassWord = "guess";
    EXPECT_FALSE(
        OnTheWorker([&] { return CServerRecordLists().AddUpdateGateway("127.0.0.1", wrong); }));
    // The same pointer shows that the refused update neither replaced nor restarted the running
    // link.
    EXPECT_EQ(Stored("127.0.0.1").Client, record.Client);

    // Another pin is another link.
    CGateway repinned = Record(*gateway);
    // The fingerprint is the same value in capitals, "ab12" becoming "AB12". It still fits the
    // certificate, so the login works, yet as a changed text it makes the store replace the link.
    repinned.CertFingerprint = Pin(*gateway);
    for (char& c : repinned.CertFingerprint) {
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(
        OnTheWorker([&] { return CServerRecordLists().AddUpdateGateway("127.0.0.1", repinned); }));
    EXPECT_NE(repinned.Client, record.Client);
    EXPECT_TRUE(LoggedIn(repinned.Client));
    // The old link closes on the worker some time after the update has returned, so its socket is
    // polled.
    EXPECT_TRUE(WaitFor([&] { return !record.Client->IsSocketOpened(); }));
}

TEST_F(GatewayLinksTest, ARecordWithoutAPinPinsTheFirstCertificateAndRefusesAnother) {
    auto gateway = StartGateway();
    CGateway record = Record(*gateway);
    record.CertFingerprint.clear();
    ASSERT_TRUE(
        OnTheWorker([&] { return CServerRecordLists().AddUpdateGateway("127.0.0.1", record); }));
    ASSERT_TRUE(record.Client);
    EXPECT_TRUE(LoggedIn(record.Client));
    const std::string pin = Pin(*gateway);
    // The pin is written to the record by the worker and may arrive after the login is seen; the
    // file and the log are looked at only once it is there.
    ASSERT_TRUE(WaitFor([&] { return Stored("127.0.0.1").CertFingerprint == pin; }));
    EXPECT_NE(Settings().find("<CertFingerprint>" + pin + "</CertFingerprint>"), std::string::npos);
    // Both the trial and the running link meet the unpinned certificate, yet the log must carry
    // the message once.
    EXPECT_EQ(Count(SystemLog(),
                    "Gateway 127.0.0.1 had no pinned certificate; the one it showed "
                    "is pinned now: SHA-256 " +
                        pin + "."),
              1);

    // The gateway's address answers with another certificate: its links are refused, which is
    // said once in the log and shown with the gateway's row.
    auto impostor = StartGateway();
    // The port is changed in the file and reloaded because AddUpdateGateway would run a trial, and
    // that trial refuses a certificate other than the pinned one. This way the record keeps its
    // pin and points at the impostor.
    std::string text = Settings();
    const std::string port = "<Port>" + std::to_string(gateway->port()) + "</Port>";
    ASSERT_NE(text.find(port), std::string::npos);
    text.replace(text.find(port), port.size(),
                 "<Port>" + std::to_string(impostor->port()) + "</Port>");
    WriteFile(CGlobalOptionManager::SettingsPath(), text);
    ASSERT_TRUE(CSingletonBase<CGlobalOptionManager>::instance()->LoadOptXML());
    // Each listing with true starts a link when none is running. Waiting for the close before the
    // next round makes sure that two separate links are refused, which the single log line below
    // needs as its proof.
    for (int round = 1; round <= 2; ++round) {
        std::vector<CGatewayGloballist> rows;
        CServerRecordLists().GetGatewayList(rows, true);
        ASSERT_TRUE(WaitFor([&] { return CountLinks(*impostor, "CLOSED") == round; }));
    }
    ASSERT_TRUE(WaitFor([&] { return !Stored("127.0.0.1").RefusedCertificate.empty(); }));
    std::vector<CGatewayGloballist> rows;
    CServerRecordLists().GetGatewayList(rows, false);
    ASSERT_EQ(rows.size(), 1u);
    // The refused fingerprint is shown beside the pin and does not replace it.
    EXPECT_EQ(rows[0].RefusedCertificate, Pin(*impostor));
    EXPECT_EQ(Stored("127.0.0.1").CertFingerprint, pin);
    EXPECT_EQ(Count(SystemLog(),
                    "Gateway 127.0.0.1 showed a certificate that is not the pinned "
                    "one (SHA-256 " +
                        Pin(*impostor) + "); its link is refused."),
              1);
    // Nothing went to the impostor but the handshake.
    EXPECT_TRUE(Messages(*impostor, 1).empty() ||
                Messages(*impostor, 1) == std::vector<std::string>{"HANDSHAKE-FAILED"});
}

TEST_F(GatewayLinksTest, AReloadKeepsAnUnchangedLinkAndClosesAChangedOne) {
    auto gateway = StartGateway();
    CGateway record = Record(*gateway);
    ASSERT_TRUE(
        OnTheWorker([&] { return CServerRecordLists().AddUpdateGateway("127.0.0.1", record); }));
    ASSERT_TRUE(LoggedIn(record.Client));
    // One trial link, one running link.
    EXPECT_EQ(CountLinks(*gateway, "OPEN"), 2);
    CGlobalOptionManager* store = CSingletonBase<CGlobalOptionManager>::instance();

    // The description has no part in the connection, so this edit must leave the link object as it
    // is.
    std::string text = Settings();
    const std::string description = "<Description></Description>";
    ASSERT_NE(text.find(description), std::string::npos);
    text.replace(text.find(description), description.size(),
                 "<Description>edited outside</Description>");
    WriteFile(CGlobalOptionManager::SettingsPath(), text);
    ASSERT_TRUE(store->LoadOptXML());
    EXPECT_EQ(Stored("127.0.0.1").Description, "edited outside");
    EXPECT_EQ(Stored("127.0.0.1").Client, record.Client);
    std::vector<CGatewayGloballist> rows;
    // Asking with true would start a missing link; the "OPEN" count staying at 2 shows that the
    // kept link was recognised as running.
    CServerRecordLists().GetGatewayList(rows, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].Running);
    EXPECT_EQ(CountLinks(*gateway, "OPEN"), 2);

    // The password belongs to the link, so the reload drops the old one. The two "CLOSED" marks
    // are the finished trial and the link that was running.
    const std::string password = "<PassWord>secret</PassWord>";
    text = Settings();
    ASSERT_NE(text.find(password), std::string::npos);
    text.replace(text.find(password), password.size(), "<PassWord>changed</PassWord>");
    WriteFile(CGlobalOptionManager::SettingsPath(), text);
    ASSERT_TRUE(store->LoadOptXML());
    EXPECT_FALSE(Stored("127.0.0.1").Client);
    EXPECT_TRUE(WaitFor([&] { return CountLinks(*gateway, "CLOSED") == 2; }));
    rows.clear();
    CServerRecordLists().GetGatewayList(rows, true);
    // The row still says not running, since the listing only sets the new link going; with the
    // wrong password it cannot log in anyway.
    EXPECT_FALSE(rows[0].Running);
    ASSERT_TRUE(WaitFor([&] { return CountLinks(*gateway, "OPEN") == 3; }));
    // Gives an unwanted fourth link time to appear, and the third one time to send its password.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CountLinks(*gateway, "OPEN"), 3);
    // Index 2 is the third message on link 3. It carries the new password, so the link was built
    // from the reloaded record.
    EXPECT_EQ(Messages(*gateway, 3).at(2), "PASS changed");
}

// The record is disabled and its host is an address reserved for documentation, so loading it
// needs no gateway to answer.
TEST_F(GatewayLinksTest, ASettingsFileWithoutAPinLoadsItsGatewayWithNone) {
    WriteFile(CGlobalOptionManager::SettingsPath(),
              "<?xml version=\"1.0\" ?>\n<TulmFtpServer><Gateway><Host>192.0.2.1</Host>"
              "<Port>9000</Port><PassWord>p</PassWord><EnableGateway>0</EnableGateway>"
              "</Gateway></TulmFtpServer>\n");
    ASSERT_TRUE(CSingletonBase<CGlobalOptionManager>::instance()->LoadOptXML());
    const CGateway record = Stored("192.0.2.1");
    EXPECT_EQ(record.Port, "9000");
    EXPECT_EQ(record.CertFingerprint, "");
    CServerRecordLists().DeleteGateway("192.0.2.1");
    // The deleted record was the only one in the file, so the saved settings must not hold a
    // fingerprint element at all.
    EXPECT_EQ(Settings().find("CertFingerprint"), std::string::npos);
}

}  // namespace
