#pragma once

#include "core/std_string.h"

// Requests the server-wide options switch off by default. A client asking for one is told in the
// same words at every door, and the domain log names the option that decides, once a session.
enum class SwitchedOff : unsigned {
    FileTimes = 1,  // EnableMFMT
    FileModes = 2,  // EnableChmod
};

// Whether the server-wide option allows it now.
bool g_IsSwitchedOff(SwitchedOff what);
// The sentence for the client, e.g. "Setting file times is turned off on this server."
const char* g_SwitchedOffReply(SwitchedOff what);
// The line for the domain log, naming the option and how to change it.
CStdStr g_SwitchedOffLogLine(SwitchedOff what, const CStdStr& user);

// Remembers which refusals a session has logged.
class CSwitchedOffNotes {
public:
    // True the first time the session meets this refusal: log it then.
    bool First(SwitchedOff what) {
        const unsigned bit = static_cast<unsigned>(what);
        const bool first = (m_nNoted & bit) == 0;
        m_nNoted |= bit;
        return first;
    }

private:
    unsigned m_nNoted = 0;
};
