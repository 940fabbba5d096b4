#pragma once

#include <string>

#include "core/fair_share.h"
#include "core/std_string.h"

// Passive listeners waiting for their client, shared out among the accounts of each domain
// through the one share, and counted per client address, so that neither one account nor one
// address can hold the whole passive port range (every other client would get 425 until the
// listeners time out): an account holding listeners takes at most half of what the others leave
// outside an eighth of the range, which stays for accounts holding none, and keeps an eighth of
// that for its own addresses holding none.
class CPassivePortBudget {
public:
    // One waiting listener; gives its place back when released or destroyed.
    class Claim {
    public:
        Claim() = default;
        ~Claim();
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool Held() const { return m_bHeld; }
        void Release();

    private:
        friend class CPassivePortBudget;

        bool m_bHeld = false;
        std::string m_strDomain;
        CShareOwner m_owner;
    };

    // An address may hold half of the range's ports; small ranges still allow a few.
    static int AddressShare(int range_size);

    // A held claim, or an empty one when the user or the address already holds its share of a
    // range of range_size ports; refused then names the level that was full.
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
