#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/server_record_lists.h"
#include "core/io_service.h"
#include "domain/gateway_client.h"
#include "domain/gateway_links.h"
#include "domain/server_install_fixture.h"
#include "domain/standin_process.h"

// An installation with the gateway links registered (short periods) and stand-in gateways on
// loopback. TearDown closes every link the store or the test still runs, so the I/O service
// runs out of work.
class GatewayTest : public ServerInstallTest {
protected:
    // The trial test in gateway_links_test.cpp allows 2500 ms for one trial, so Trial must stay
    // well below that; fixed waits of a few hundred milliseconds in the tests also count on
    // periods this short.
    static GatewayTimings FastTimings() {
        GatewayTimings timings;
        timings.FirstKeepAlive = std::chrono::milliseconds(300);
        timings.KeepAlive = std::chrono::milliseconds(200);
        timings.Exchange = std::chrono::milliseconds(1000);
        timings.Trial = std::chrono::milliseconds(1500);
        timings.ClosePoll = std::chrono::milliseconds(50);
        return timings;
    }

    void SetUp() override {
        ServerInstallTest::SetUp();
        g_SetGatewayLinks(std::make_shared<CGatewayLinks>(g_io_service(), FastTimings()));
    }

    void TearDown() override {
        for (const auto& link : links_) {
            link->Close();
        }
        links_.clear();
        // Asking exists() first keeps TearDown from working on the option manager when a test has
        // dropped it or has not made it.
        if (CSingletonBase<CGlobalOptionManager>::exists()) {
            std::vector<CGatewayGloballist> rows;
            // The rows are a local list, so deleting records inside the loop does not disturb the
            // iteration. The flag is false here; the tests pass true where they expect the listing
            // to start a link, which would be wrong while closing down.
            CServerRecordLists().GetGatewayList(rows, false);
            for (const CGatewayGloballist& row : rows) {
                CServerRecordLists().DeleteGateway(row.Host);
            }
        }
        // The records go before the links object is unregistered, so the deletions still find it.
        g_SetGatewayLinks(nullptr);
        ServerInstallTest::TearDown();
    }

    // A stand-in gateway on host with the password "secret"; more stand-in options may follow.
    static std::unique_ptr<StandinProcess> StartGateway(std::vector<std::string> options = {},
                                                        const std::string& host = "127.0.0.1") {
        std::vector<std::string> args = {"--dir", "{dir}", "--host", host, "--san", "IP:" + host};
        args.insert(args.end(), options.begin(), options.end());
        auto gateway = std::make_unique<StandinProcess>("gateway_standin.py", args);
        // A fatal ASSERT needs a void function, so a failed start is only recorded here and the
        // caller still gets the process object.
        EXPECT_TRUE(gateway->ready()) << "the stand-in gateway did not start";
        return gateway;
    }

    // The messages the gateway received on one link (numbered from 1 in order of connection),
    // without the OPEN and CLOSED marks.
    static std::vector<std::string> Messages(const StandinProcess& gateway, int link) {
        std::vector<std::string> messages;
        // The blank belongs to the prefix: "1 " matches "1 PASS secret" but not "10 PASS secret".
        const std::string prefix = std::to_string(link) + " ";
        for (const std::string& line : gateway.LogLines()) {
            // With start position 0, rfind can match only at the beginning of the line, which
            // makes this a starts-with test.
            if (line.rfind(prefix, 0) != 0) {
                continue;
            }
            const std::string text = line.substr(prefix.size());
            if (text != "OPEN" && text != "CLOSED") {
                messages.push_back(text);
            }
        }
        return messages;
    }
    static std::vector<std::string> AllMessages(const StandinProcess& gateway) {
        std::vector<std::string> messages;
        for (const std::string& line : gateway.LogLines()) {
            // Only the first blank separates the link number, so blanks inside a message survive:
            // "2 PASS secret" gives "PASS secret".
            const size_t blank = line.find(' ');
            const std::string text = line.substr(blank + 1);
            if (text != "OPEN" && text != "CLOSED") {
                messages.push_back(text);
            }
        }
        return messages;
    }
    // Compares whole messages, so a text that is only the beginning of a longer message is not
    // counted. Messages of trial links count as well as those of running links.
    static int CountMessages(const StandinProcess& gateway, const std::string& text) {
        const std::vector<std::string> messages = AllMessages(gateway);
        return static_cast<int>(std::count(messages.begin(), messages.end(), text));
    }
    // Counts over the whole log since the gateway started. A record added through the store
    // normally shows two "OPEN" marks, one from its trial and one from its running link.
    static int CountLinks(const StandinProcess& gateway, const std::string& mark) {
        int count = 0;
        for (const std::string& line : gateway.LogLines()) {
            const size_t blank = line.find(' ');
            if (line.substr(blank + 1) == mark) {
                ++count;
            }
        }
        return count;
    }

    // A link on the process's service that the test owns; TearDown closes it.
    std::shared_ptr<GatewayClient> Link(const StandinProcess& gateway, const std::string& pin,
                                        bool test = false, const std::string& password = "secret",
                                        const std::string& host = "127.0.0.1",
                                        const GatewayTimings& timings = FastTimings()) {
        auto link = GatewayClient::Create(g_io_service(), host, std::to_string(gateway.port()),
                                          password, test, pin, timings);
        // The list holds its own reference, so TearDown can close the link even if the test has
        // let go of the returned pointer.
        links_.push_back(link);
        return link;
    }
    static std::string Pin(const StandinProcess& gateway) { return gateway.value("SHA256"); }

    // False means either that the link was still connecting when the wait ran out or that it left
    // that state for something other than a login. The state is read a second time after the wait,
    // so a login that was lost again in between also gives false.
    static bool LoggedIn(const std::shared_ptr<GatewayClient>& link) {
        return WaitFor([&] { return link->GetState() != GATEWAY_LINK_CONNECTING; }) &&
               link->GetState() == GATEWAY_LINK_LOGGED_IN;
    }

    // A gateway record for the stand-in, pinned to its certificate.
    static CGateway Record(const StandinProcess& gateway, const std::string& host = "127.0.0.1") {
        CGateway record;
        record.Host = host;
        record.Port = std::to_string(gateway.port());
        record.PassWord = "secret";
        record.EnableGateway = true;
        record.CertFingerprint = Pin(gateway);
        return record;
    }

    std::vector<std::shared_ptr<GatewayClient>> links_;
};
