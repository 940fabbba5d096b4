#pragma once

#include <string>

#include "core/std_string.h"

// Passive listeners waiting for their client, counted per user and per client address of each
// domain, so that one account or one address cannot hold the whole passive port range (every
// other client would get 425 until the listeners time out).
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
        std::string m_strUserKey;
        std::string m_strAddressKey;
    };

    // A user may hold a quarter of the range's ports, an address half of them; small ranges
    // still allow a few.
    static int UserShare(int range_size);
    static int AddressShare(int range_size);

    // A held claim, or an empty one when the user or the address already holds its share of a
    // range of range_size ports.
    static Claim Take(const CStdStr& domain, const CStdStr& user, const CStdStr& address,
                      int range_size);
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
