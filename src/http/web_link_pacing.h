#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Spaces the password checks of a link (a web link or an upload link) from one address once a
// wrong password was given for it from there; an IPv6 client counts by its /64. A check is
// delayed, never refused, and guesses from one address never delay another's check: whoever
// knows the password still gets in, so guessing cannot be turned into a lock on the link.
class CWebLinkPacing {
public:
    using Clock = std::chrono::steady_clock;

    // Checks of a link that failed within kMemory are kSpacing apart; no check waits longer
    // than kLongestWait, so a crowd of guesses cannot delay the right one without bound.
    static constexpr auto kSpacing = std::chrono::seconds(1);
    static constexpr auto kLongestWait = std::chrono::seconds(10);
    static constexpr auto kMemory = std::chrono::seconds(60);
    // Links and addresses remembered at once; the least recently failed goes first.
    static constexpr size_t kMaxLinks = 4096;

    static CWebLinkPacing& Instance();

    // How long the password check of the link that arrives now from the address must wait;
    // the check's slot is taken, so the next one from there waits kSpacing longer. link names
    // the link and its kind: a web link and an upload link may share an id.
    std::chrono::milliseconds ReserveCheck(const std::string& link, const std::string& address,
                                           Clock::time_point now);
    // A wrong password was given for the link from the address.
    void CountFailure(const std::string& link, const std::string& address, Clock::time_point now);

    size_t LinkCount() const;

private:
    struct LinkRecord {
        Clock::time_point last_failure;
        Clock::time_point next_slot;
    };
    void Forget(Clock::time_point now);
    static std::string KeyOf(const std::string& link, const std::string& address);

    mutable std::mutex m_mutex;
    std::map<std::string, LinkRecord> m_mapLinks;
};
