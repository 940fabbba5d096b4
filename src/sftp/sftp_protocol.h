#pragma once

#include <cstdint>

#include "core/std_string.h"
#include "sftp/sftp_packet.h"

// Packet types, attribute flags and open flags of SFTP version 3, and the request head that
// every request handler reads first.

enum SftpPacketType : uint8_t {
    SSH_FXP_INIT = 1,
    SSH_FXP_VERSION = 2,
    SSH_FXP_OPEN = 3,
    SSH_FXP_CLOSE = 4,
    SSH_FXP_READ = 5,
    SSH_FXP_WRITE = 6,
    SSH_FXP_LSTAT = 7,
    SSH_FXP_FSTAT = 8,
    SSH_FXP_SETSTAT = 9,
    SSH_FXP_FSETSTAT = 10,
    SSH_FXP_OPENDIR = 11,
    SSH_FXP_READDIR = 12,
    SSH_FXP_REMOVE = 13,
    SSH_FXP_MKDIR = 14,
    SSH_FXP_RMDIR = 15,
    SSH_FXP_REALPATH = 16,
    SSH_FXP_STAT = 17,
    SSH_FXP_RENAME = 18,
    SSH_FXP_READLINK = 19,
    SSH_FXP_SYMLINK = 20,
    SSH_FXP_STATUS = 101,
    SSH_FXP_HANDLE = 102,
    SSH_FXP_DATA = 103,
    SSH_FXP_NAME = 104,
    SSH_FXP_ATTRS = 105,
};

enum SftpAttrFlag : uint32_t {
    SSH_FILEXFER_ATTR_SIZE = 0x1,
    SSH_FILEXFER_ATTR_UIDGID = 0x2,
    SSH_FILEXFER_ATTR_PERMISSIONS = 0x4,
    SSH_FILEXFER_ATTR_ACMODTIME = 0x8,
    SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

enum SftpOpenFlag : uint32_t {
    SSH_FXF_READ = 0x1,
    SSH_FXF_WRITE = 0x2,
    SSH_FXF_APPEND = 0x4,
    SSH_FXF_CREAT = 0x8,
    SSH_FXF_TRUNC = 0x10,
    SSH_FXF_EXCL = 0x20,
};

// The fields every request starts with: length, type and, except for INIT, the request id.
struct RequestHead {
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t request_id = 0;
};

// False when a field is missing or the type is not the expected one (any type when expected
// is 0).
inline bool read_head(const CStdStr& packet, uint8_t expected_type, bool with_id,
                      uint32_t& position, RequestHead& head) {
    bool ok = false;
    head.length = ssh_sftp_packet::b2uint32(packet, position, ok);
    if (!ok) {
        return false;
    }
    head.type = ssh_sftp_packet::b2byte(packet, position, ok);
    if (!ok || (expected_type != 0 && head.type != expected_type)) {
        return false;
    }
    if (with_id) {
        head.request_id = ssh_sftp_packet::b2uint32(packet, position, ok);
    }
    return ok;
}
