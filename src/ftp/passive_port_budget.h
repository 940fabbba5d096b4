#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/fair_share.h"
#include "core/std_string.h"

// Passive listeners waiting for their client, shared out among the accounts of each domain and
// their clients' addresses through the one share. A listener that has waited some seconds can
// be taken back, so no room is kept: an account alone may hold the whole range, and where the
// range is full a PASV of an account (then an address) holding less than an equal part takes
// the place of the listener that has waited longest of the account (then address) holding the
// most, which closes as at its time-out. A data connection, once its client came, is no longer
// counted.
class CPassivePortBudget {
public:
    using Clock = std::chrono::steady_clock;

    // How long a listener keeps its place, whoever else asks: a client, also over a slow link,
    // connects well within it.
    static constexpr std::chrono::seconds kGivesWayAfter{5};

    // One waiting listener; gives its place back when released or destroyed.
    class Claim {
    public:
        Claim() = default;
        ~Claim();
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // False too once its place went to another's listener.
        bool Held() const;
        void Release();

    private:
        friend class CPassivePortBudget;

        uint64_t m_nId = 0;
        std::string m_strDomain;
    };

    struct Waiting {
        // Since when the session has waited for a client: a session asking again for a listener
        // that no client came to keeps the time of the first.
        Clock::time_point since = Clock::now();
        // Runs, on the thread of the PASV it went to, when the listener's place was taken back.
        std::function<void()> give_way;
    };

    // A held claim, or an empty one when the range is full and no listener may give way to
    // this one; refused then names the level: the account when it holds an equal part of the
    // range already, else the domain's range.
    static Claim Take(const CStdStr& domain, const CStdStr& user, const CStdStr& address,
                      int range_size, CShareLevel* refused, Waiting waiting);
    // The same for a listener that begins to wait now.
    static Claim Take(const CStdStr& domain, const CStdStr& user, const CStdStr& address,
                      int range_size, CShareLevel* refused = nullptr);
};

// The ports low..high in a random order, each once: a random start and a random step prime to
// the range's size. A client cannot guess the next session's port from its own. A range whose
// high end lies below its low end is the one port low.
class CPassivePortSequence {
public:
    CPassivePortSequence(int low, int high);

    int Size() const { return m_nSize; }
    // The next port; false once every port was given.
    bool Next(int& port);

private:
    int m_nLow;
    int m_nSize;
    int m_nStart = 0;
    int m_nStep = 1;
    int m_nGiven = 0;
};
