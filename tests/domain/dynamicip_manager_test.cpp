/*
 * Runs CDynamicipManager against a scripted HTTP service on the loopback address and checks which
 * server address it publishes. A test hands the service its answers; StartManager then writes the
 * domain's options, creates the domain, shortens the manager's periods and starts it. Lookups run
 * in the background, so results are polled with WaitFor through Address(), Passive() and
 * Requests(). Checks that nothing changed sleep for a fixed time instead, so those sleeps and the
 * refresh period belong together.
 */
#include "domain/dynamicip_manager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "domain/server_install_fixture.h"
#include "domain/standin_process.h"

namespace {

constexpr const char* kDomain = "example";

class DynamicipManagerTest : public ServerInstallTest {
protected:
    void SetUp() override {
        ServerInstallTest::SetUp();
        Manager()->LoadDomains();
    }

    // The answers are a JSON array whose entries are served in order, one per request. EXPECT is
    // used because gtest's ASSERT macros need a function returning void.
    static std::unique_ptr<StandinProcess> StartService(const std::string& answers) {
        auto service = std::make_unique<StandinProcess>(
            "address_service_standin.py", std::vector<std::string>{"--answers", answers});
        EXPECT_TRUE(service->ready()) << "the stand-in address service did not start";
        return service;
    }

    static std::string Url(const StandinProcess& service) {
        return "http://127.0.0.1:" + std::to_string(service.port()) + "/w/getIP.php";
    }

    // Loads the domain with these option elements and starts its manager with short periods.
    void StartManager(const std::string& options,
                      std::chrono::milliseconds period = std::chrono::milliseconds(400)) {
        WriteDomain(kDomain, options);
        std::vector<CPortListener> none;
        ASSERT_EQ(Manager()->CreateDomain(kDomain, none), 1);
        CMultiBase<CDynamicipManager>::PTR manager(
            CMultiBase<CDynamicipManager>::getinstance(kDomain));
        ASSERT_TRUE(manager.valid());
        // The periods are set before start() so that the first lookup, 20 ms later, already runs
        // under them. An exchange may take 700 ms, longer than the default refresh period of 400
        // ms.
        CDynamicipManager::Timing timing;
        timing.FirstRefresh = std::chrono::milliseconds(20);
        timing.RefreshPeriod = period;
        timing.Exchange = std::chrono::milliseconds(700);
        manager->SetTiming(timing);
        manager->start();
    }

    // Gives an empty text both when the domain has no manager and when no address is known, and
    // copies the address while the manager is still held.
    static std::string Address() {
        CMultiBase<CDynamicipManager>::PTR manager(
            CMultiBase<CDynamicipManager>::getinstance(kDomain));
        return manager.valid() ? std::string(manager->GetServerIpAddress()) : std::string();
    }
    static std::string Passive() {
        CMultiBase<CDynamicipManager>::PTR manager(
            CMultiBase<CDynamicipManager>::getinstance(kDomain));
        return manager.valid() ? std::string(manager->GetPassiveAddress()) : std::string();
    }
    static int Requests(const StandinProcess& service) { return Count(service.Log(), "--- "); }

    static std::string WebOptions(const std::string& url) {
        return "<Passive_Type>2</Passive_Type><Web_Ip>" + url + "</Web_Ip>";
    }
};

TEST_F(DynamicipManagerTest, TheWebLookupSendsItsRequestAndTakesTheFirstDottedQuad) {
    struct Row {
        const char* name;
        std::string answer;
        std::string address;
    };
    const std::vector<Row> rows = {
        {"plain answer",
         R"({"status": "HTTP/1.1 200 OK", "body": "Current IP Address: 203.0.113.7"})",
         "203.0.113.7"},
        {"address across lines",
         R"({"status": "HTTP/1.0 200 OK", "body": "<b>\n198.51.\n100.23\n</b> 10.0.0.1"})",
         "198.51.100.23"},
        {"redirect", R"({"status": "HTTP/1.1 302 Found", "body": "203.0.113.7"})", ""},
        {"not found", R"({"status": "HTTP/1.1 404 Not Found", "body": "203.0.113.7"})", ""},
        {"no dotted quad", R"({"status": "HTTP/1.1 200 OK", "body": "no address here"})", ""},
        {"dashes are no dots", R"({"status": "HTTP/1.1 200 OK", "body": "build 192-168-1-7"})", ""},
        {"not HTTP", R"({"status": "ICY 200 OK", "body": "203.0.113.7"})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto service = StartService("[" + row.answer + "]");
        StartManager(WebOptions(Url(*service)));
        ASSERT_TRUE(WaitFor([&] { return Requests(*service) >= 1; }));
        const std::string request = service->Log();
        EXPECT_NE(request.find("GET /w/getIP.php HTTP/1.0\r\nHost: 127.0.0.1:" +
                               std::to_string(service->port()) +
                               "\r\nAccept: */*\r\nConnection: close\r\n\r\n"),
                  std::string::npos)
            << request;
        // An empty address is what Address() gives before the answer arrives, so there is nothing
        // to wait for. The 200 ms give a wrongly taken address time to show up.
        if (row.address.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(Address(), "");
        } else {
            EXPECT_TRUE(WaitFor([&] { return Address() == row.address; })) << Address();
            EXPECT_EQ(Passive(), row.address);
        }
        EXPECT_EQ(Manager()->DeleteDomain(kDomain), 1);
    }
}

TEST_F(DynamicipManagerTest, TheLastAddressStaysWhileALaterLookupIsUnderWayOrFails) {
    auto service = StartService(
        R"([{"body": "Current IP Address: 203.0.113.7"},
            {"status": "HTTP/1.1 404 Not Found", "body": "stale 192.0.2.99 bytes"},
            {"body": "198.51.100.8", "delay": 0.3}])");
    StartManager(WebOptions(Url(*service)), std::chrono::milliseconds(800));
    ASSERT_TRUE(WaitFor([] { return Address() == "203.0.113.7"; }));
    ASSERT_TRUE(WaitFor([&] { return Requests(*service) >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Address(), "203.0.113.7");
    ASSERT_TRUE(WaitFor([&] { return Requests(*service) >= 3; }));
    // The third answer is held back for 300 ms, so at this moment its lookup is under way and the
    // old address must still stand.
    EXPECT_EQ(Address(), "203.0.113.7");
    // The refused answer left nothing behind that the next lookup could misread.
    EXPECT_TRUE(
        WaitFor([] { return Address() == "198.51.100.8"; }, std::chrono::milliseconds(700)));
    // The new address came within 700 ms of the third request, before the next refresh is due at
    // 800 ms, so a fourth request would mean an extra lookup.
    EXPECT_EQ(Requests(*service), 3);
}

TEST_F(DynamicipManagerTest, ASilentServiceIsGivenUpAndTheNextRefreshAsksAgain) {
    auto service =
        StartService(R"([{"silent": true}, {"body": "Current IP Address: 203.0.113.7"}])");
    // The period is longer than the 700 ms exchange limit, so the silent lookup is given up before
    // the second request goes out.
    StartManager(WebOptions(Url(*service)), std::chrono::milliseconds(1000));
    ASSERT_TRUE(WaitFor([&] { return Requests(*service) >= 1; }));
    EXPECT_EQ(Address(), "");
    EXPECT_TRUE(WaitFor([] { return Address() == "203.0.113.7"; }, std::chrono::seconds(3)));
    EXPECT_EQ(Requests(*service), 2);
}

TEST_F(DynamicipManagerTest, ReleasingTheDomainEndsALookupUnderWay) {
    auto service = StartService(R"([{"silent": true}])");
    StartManager(WebOptions(Url(*service)));
    ASSERT_TRUE(WaitFor([&] { return Requests(*service) >= 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Manager()->DeleteDomain(kDomain), 1);
    // Waiting out the exchange limit would take about 700 ms, so a release under 500 ms means that
    // the lookup was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    // TearDown fails when a wait of the lookup is still armed.
}

TEST_F(DynamicipManagerTest, AUrlWithoutAPathAfterTheHostGivesNoAddress) {
    auto service = StartService(R"([{"body": "203.0.113.7"}])");
    StartManager(WebOptions("http://127.0.0.1:" + std::to_string(service->port())));
    // The first refresh is due after 20 ms, so 300 ms are enough for a request to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Requests(*service), 0);
    EXPECT_EQ(Address(), "");
}

TEST_F(DynamicipManagerTest, ThePassiveAddressFollowsThePassiveType) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    const std::string localhost =
        resolver.resolve("localhost", "").begin()->endpoint().address().to_string();
    struct Row {
        const char* name;
        std::string options;
        std::string address;
    };
    const std::vector<Row> rows = {
        {"local address", "<Passive_Type>0</Passive_Type><Fixed_Ip>192.0.2.5</Fixed_Ip>", ""},
        {"fixed text", "<Passive_Type>1</Passive_Type><Fixed_Ip>192.0.2.5</Fixed_Ip>", "192.0.2.5"},
        {"resolved name", "<Passive_Type>3</Passive_Type><DNS_Ip>localhost</DNS_Ip>", localhost},
        {"name that does not resolve", "<Passive_Type>3</Passive_Type><DNS_Ip></DNS_Ip>", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartManager(row.options);
        // WaitFor would succeed at once on an empty address, so the first refresh, due after 20
        // ms, gets time to run before the check.
        if (row.address.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_TRUE(WaitFor([&] { return Passive() == row.address; })) << Passive();
        EXPECT_EQ(Manager()->DeleteDomain(kDomain), 1);
    }
}

TEST_F(DynamicipManagerTest, ChangingThePassiveTypeDropsTheAddressOfTheOtherMeans) {
    auto service = StartService(R"([{"body": "Current IP Address: 203.0.113.7"}])");
    StartManager(WebOptions(Url(*service)));
    ASSERT_TRUE(WaitFor([] { return Passive() == "203.0.113.7"; }));
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(DomainOption::Passive_Type, 0);
    }
    // The passive address must be empty as soon as the type has changed, while the stored address
    // may be cleared a little later and is waited for.
    EXPECT_EQ(Passive(), "");
    ASSERT_TRUE(WaitFor([] { return Address().empty(); }));
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(DomainOption::Passive_Type, 3);
        // An address in place of a name resolves to itself, so the result does not hang on a name
        // server.
        options->SetOption(DomainOption::DNS_Ip, CStdStr("127.0.0.1"));
        CMultiBase<CDynamicipManager>::PTR manager(
            CMultiBase<CDynamicipManager>::getinstance(kDomain));
        manager->start();
    }
    EXPECT_TRUE(WaitFor([] { return Passive() == "127.0.0.1"; }));
}

TEST(ParaseUrlTest, SplitsHostAndPath) {
    struct Row {
        const char* url;
        const char* host;
        const char* path;
    };
    // A port stays with the host and a query with the path. Without a slash after the host, both
    // come back empty.
    const std::vector<Row> rows = {
        {"http://getip.example.com/w/getIP.php", "getip.example.com", "/w/getIP.php"},
        {"http://127.0.0.1:8080/w/getIP.php?x=1", "127.0.0.1:8080", "/w/getIP.php?x=1"},
        {"getip.example.com/", "getip.example.com", "/"},
        {"http://getip.example.com", "", ""},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // The old text makes the empty rows meaningful: ParseUrl has to clear both outputs, not
        // leave them as they were.
        CStdStr host = "old";
        CStdStr path = "old";
        CDynamicipManager::ParaseUrl(row.url, host, path);
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(path, row.path);
    }
}

}  // namespace
