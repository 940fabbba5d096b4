#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/std_string.h"

// Cuts the bytes of an FTP control connection into command lines. A CR or LF ends a line and
// empty lines are skipped; Telnet IAC sequences are taken out (an urgent ABOR arrives wrapped in
// them); a line shorter than kMaxLineLength is handed on up to its first NUL byte, a longer one
// is reported as too long and its text is not handed on. A line that has not ended yet waits for
// the next read.
class CFtpLineAssembler {
public:
    // The shortest command line refused as too long.
    static constexpr size_t kMaxLineLength = 768;

    // Called for each complete line in order; too_long lines carry no text. Returning false
    // stops the read after that line.
    using LineHandler = std::function<bool(const CStdStr& line, bool too_long)>;

    // The number of bytes taken: all of them, or, when the handler stopped, those up to the end
    // of its line. The caller drops the rest or hands it in again later.
    size_t ParseBuffer(const char* data, size_t length, const LineHandler& handler);

    // Forgets a partial line and any Telnet sequence in progress.
    void Clear();

private:
    enum class TelnetState { Data, Command, Option, Subnegotiation, SubnegotiationCommand };

    // The byte that belongs to the line, or -1 when it is part of a Telnet sequence.
    int FilterTelnet(unsigned char byte);

    std::string m_line;
    size_t m_length = 0;
    TelnetState m_telnet = TelnetState::Data;
};
