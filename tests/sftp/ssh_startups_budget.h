#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/ssh_startups.h"

// The budget of SSH connections logging in as the tests drive it: its early-drop roll and clock
// set by the test, and a record of the connections asked to go.

using std::chrono::milliseconds;
using GiveWay = CSshStartups::GiveWay;
using StartupRefusal = CSshStartups::Refusal;

constexpr milliseconds kNeverStale{3600 * 1000};
constexpr milliseconds kAlwaysStale{0};

// A budget whose early-drop roll and clock the test sets, recording which connections were asked
// to go.
struct Budget {
    Budget(CSshStartups::Limits limits, milliseconds stale_age)
        : startups(
              limits, [roll = roll] { return *roll; }, [now = now] { return *now; }) {
        startups.SetStaleAge(stale_age);
    }

    // A connection of the domain's port (the default's unless given) named name.
    bool Admit(const std::string& address, const std::string& name,
               CSshStartups::BacklogProbe backlog = {}, const CSshArrival& arrival = {},
               CSshStartups::Turn* turn = nullptr) {
        CSshStartups::Ticket ticket = startups.Admit(
            address,
            [dropped = dropped, reasons = reasons, name](GiveWay why) {
                dropped->push_back(name);
                reasons->push_back(why);
            },
            refused, std::move(backlog), turn, arrival);
        EXPECT_EQ(static_cast<bool>(ticket), refused == StartupRefusal::None);
        if (!ticket) {
            return false;
        }
        held.push_back(std::move(ticket));
        return true;
    }

    // A connection from the address that ends at once; excused when it logged in.
    void End(const std::string& address, bool excused) {
        CSshStartups::Ticket ticket = startups.Admit(address, {}, refused);
        ASSERT_TRUE(ticket);
        if (excused) {
            ticket.Excuse();
        }
    }

    void Advance(milliseconds time) { *now += time; }

    // The highest roll passes every early drop, so filling never meets one.
    std::shared_ptr<int> roll = std::make_shared<int>(99);
    std::shared_ptr<CSshStartups::Clock::time_point> now =
        std::make_shared<CSshStartups::Clock::time_point>();
    std::shared_ptr<std::vector<std::string>> dropped =
        std::make_shared<std::vector<std::string>>();
    // Why each of them went.
    std::shared_ptr<std::vector<GiveWay>> reasons = std::make_shared<std::vector<GiveWay>>();
    // Why the last newcomer was refused.
    StartupRefusal refused = StartupRefusal::None;
    CSshStartups startups;
    std::vector<CSshStartups::Ticket> held;
};
