/*
 * Turns integers and strings into the bytes of SFTP fields and back. The writers append to a
 * caller's buffer, while the readers share one bounds check and move a caller's position forward,
 * so a packet is decoded by calling them in field order and testing ok after each.
 */
#include "sftp/sftp_packet.h"

namespace {

// Whether count bytes from position lie inside the input, without overflowing the sum.
bool fits(const CStdStr& input, uint32_t position, size_t count) {
    return position <= input.size() && input.size() - position >= count;
}

uint64_t read_big_endian(const CStdStr& input, uint32_t position, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed,
        // which would set all the higher bits. The bytes 00 00 01 02 give 258.
        value = (value << 8) | static_cast<unsigned char>(input[position + i]);
    }
    return value;
}

template <typename T>
T read_fixed(const CStdStr& input, uint32_t& position, bool& ok) {
    if (!fits(input, position, sizeof(T))) {
        ok = false;
        return 0;
    }
    const T value = static_cast<T>(read_big_endian(input, position, sizeof(T)));
    position += sizeof(T);
    ok = true;
    return value;
}

void append_big_endian(uint64_t value, int count, CStdStr& out) {
    // The highest byte goes first: a count of 4 shifts by 24, 16, 8 and 0.
    for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

}  // namespace

void ssh_sftp_packet::byte2b(uint8_t value, CStdStr& out) { out += static_cast<char>(value); }

void ssh_sftp_packet::uint322b(uint32_t value, CStdStr& out) { append_big_endian(value, 4, out); }

void ssh_sftp_packet::uint642b(int64_t value, CStdStr& out) {
    append_big_endian(static_cast<uint64_t>(value), 8, out);
}

void ssh_sftp_packet::string2b(const CStdStr& text, CStdStr& out) {
    uint322b(static_cast<uint32_t>(text.size()), out);
    out.append(text);
}

void ssh_sftp_packet::raw2b(const CStdStr& text, CStdStr& out) { out.append(text); }

uint8_t ssh_sftp_packet::b2byte(const CStdStr& input, uint32_t& position, bool& ok) {
    return read_fixed<uint8_t>(input, position, ok);
}

uint32_t ssh_sftp_packet::b2uint32(const CStdStr& input, uint32_t& position, bool& ok) {
    return read_fixed<uint32_t>(input, position, ok);
}

uint64_t ssh_sftp_packet::b2uint64(const CStdStr& input, uint32_t& position, bool& ok) {
    return read_fixed<uint64_t>(input, position, ok);
}

CStdStr ssh_sftp_packet::b2string(const CStdStr& input, uint32_t& position, bool& ok) {
    const uint32_t length = b2uint32(input, position, ok);
    if (!ok) {
        return CStdStr();
    }
    // A declared length beyond the packet is refused before anything is copied.
    if (!fits(input, position, length)) {
        // The position has already passed the length field here, so it moves to the end and no
        // later read can take the cut string's bytes for a field.
        position = static_cast<uint32_t>(input.size());
        ok = false;
        return CStdStr();
    }
    CStdStr text(input.substr(position, length));
    position += length;
    return text;
}
