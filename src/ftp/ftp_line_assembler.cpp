/*
 * Turns control-connection bytes into command lines, one byte at a time. ParseBuffer passes each
 * byte through FilterTelnet and gathers what is left until a CR or LF, then calls the handler.
 * Both the partial line and the Telnet state outlive a call, so either may be split across reads.
 */
#include "ftp/ftp_line_assembler.h"

namespace {

constexpr unsigned char kIac = 255;
constexpr unsigned char kDont = 254;
constexpr unsigned char kWill = 251;
constexpr unsigned char kSubnegotiationBegin = 250;
constexpr unsigned char kSubnegotiationEnd = 240;

}  // namespace

int CFtpLineAssembler::FilterTelnet(unsigned char byte) {
    switch (m_telnet) {
        case TelnetState::Data:
            if (byte == kIac) {
                m_telnet = TelnetState::Command;
                return -1;
            }
            return byte;
        case TelnetState::Command:
            m_telnet = TelnetState::Data;
            if (byte == kIac) {
                return byte;  // a doubled IAC stands for the byte itself
            }
            // These four commands carry one option byte: 255 253 6 is dropped whole, the 6 in
            // state Option.
            if (byte >= kWill && byte <= kDont) {
                m_telnet = TelnetState::Option;
            } else if (byte == kSubnegotiationBegin) {
                m_telnet = TelnetState::Subnegotiation;
            }
            return -1;
        case TelnetState::Option:
            m_telnet = TelnetState::Data;
            return -1;
        case TelnetState::Subnegotiation:
            if (byte == kIac) {
                m_telnet = TelnetState::SubnegotiationCommand;
            }
            return -1;
        case TelnetState::SubnegotiationCommand:
            // Only 255 240 ends a subnegotiation; a doubled 255 inside it is dropped as content.
            m_telnet = byte == kSubnegotiationEnd ? TelnetState::Data : TelnetState::Subnegotiation;
            return -1;
    }
    return -1;
}

size_t CFtpLineAssembler::ParseBuffer(const char* data, size_t length,
                                      const LineHandler& handler) {
    for (size_t i = 0; i < length; ++i) {
        const int byte = FilterTelnet(static_cast<unsigned char>(data[i]));
        if (byte < 0) {
            continue;
        }
        if (byte == '\r' || byte == '\n') {
            if (m_length == 0) {
                // The LF of a CR LF pair lands here, so the pair ends one line.
                continue;
            }
            // The count stops at the limit, so 767 bytes is the longest line accepted.
            const bool too_long = m_length >= kMaxLineLength;
            // Up to the first NUL byte, as the line has always been read.
            const CStdStr line = too_long ? CStdStr() : CStdStr(m_line.c_str());
            m_line.clear();
            m_length = 0;
            if (!handler(line, too_long)) {
                Clear();
                // For "QUIT\r\n" stopped at the CR this returns 5; the LF, if handed in again, is
                // skipped as an empty line.
                return i + 1;
            }
            continue;
        }
        // Past the limit the line is only known to be too long.
        if (m_length < kMaxLineLength) {
            m_line += static_cast<char>(byte);
            ++m_length;
        }
    }
    return length;
}

void CFtpLineAssembler::Clear() {
    m_line.clear();
    m_length = 0;
    m_telnet = TelnetState::Data;
}
