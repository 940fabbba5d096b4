#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "domain/connection.h"
#include "sftp/sftp_domain_fixture.h"
#include "sftp/sftp_packet.h"
#include "sftp/sftp_process.h"
#include "sftp/sftp_protocol.h"

// Request packets in, parsed replies out, through one processor of a registered session.

inline CStdStr SftpString(const CStdStr& text) {
    CStdStr out;
    ssh_sftp_packet::string2b(text, out);
    return out;
}

inline CStdStr SftpU32(uint32_t value) {
    CStdStr out;
    ssh_sftp_packet::uint322b(value, out);
    return out;
}

inline CStdStr SftpU64(uint64_t value) {
    CStdStr out;
    ssh_sftp_packet::uint642b(static_cast<int64_t>(value), out);
    return out;
}

// A whole request: length, type, request id, then the body.
inline CStdStr SftpRequest(uint8_t type, uint32_t id, const CStdStr& body = CStdStr()) {
    CStdStr inner;
    ssh_sftp_packet::byte2b(type, inner);
    ssh_sftp_packet::uint322b(id, inner);
    inner += body;
    return SftpU32(static_cast<uint32_t>(inner.size())) + inner;
}

// INIT of a version 3 client.
inline CStdStr SftpInit() {
    CStdStr packet = SftpU32(5);
    ssh_sftp_packet::byte2b(SSH_FXP_INIT, packet);
    return packet + SftpU32(3);
}

// An attribute block with the given fields.
struct SftpAttrs {
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t permissions = 0;
    uint32_t atime = 0;
    uint32_t mtime = 0;

    CStdStr Encode() const {
        CStdStr out = SftpU32(flags);
        if (flags & SSH_FILEXFER_ATTR_SIZE) {
            out += SftpU64(size);
        }
        if (flags & SSH_FILEXFER_ATTR_UIDGID) {
            out += SftpU32(uid) + SftpU32(gid);
        }
        if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
            out += SftpU32(permissions);
        }
        if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
            out += SftpU32(atime) + SftpU32(mtime);
        }
        return out;
    }
};

// One reply, whatever its type; the fields of other types stay empty.
struct SftpReply {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t code = 0;
    CStdStr message;
    CStdStr handle;  // HANDLE
    CStdStr data;    // DATA
    std::vector<FILE_ATTRS> names;
    ATTRS attrs{};
    bool whole = false;  // every byte of the packet was read

    bool IsStatus(uint32_t status) const { return type == SSH_FXP_STATUS && code == status; }
};

inline ATTRS ReadSftpAttrs(const CStdStr& reply, uint32_t& position, bool& ok) {
    ATTRS attrs{};
    attrs.flags = ssh_sftp_packet::b2uint32(reply, position, ok);
    if (attrs.flags & SSH_FILEXFER_ATTR_SIZE) {
        attrs.size = ssh_sftp_packet::b2uint64(reply, position, ok);
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_UIDGID) {
        attrs.uid = ssh_sftp_packet::b2uint32(reply, position, ok);
        attrs.gid = ssh_sftp_packet::b2uint32(reply, position, ok);
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        attrs.permissions = ssh_sftp_packet::b2uint32(reply, position, ok);
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        attrs.atime = ssh_sftp_packet::b2uint32(reply, position, ok);
        attrs.mtime = ssh_sftp_packet::b2uint32(reply, position, ok);
    }
    return attrs;
}

inline SftpReply ParseSftpReply(const CStdStr& bytes, uint32_t& position) {
    SftpReply reply;
    bool ok = false;
    const uint32_t length = ssh_sftp_packet::b2uint32(bytes, position, ok);
    const uint32_t end = position + length;
    reply.type = ssh_sftp_packet::b2byte(bytes, position, ok);
    reply.id = ssh_sftp_packet::b2uint32(bytes, position, ok);
    switch (reply.type) {
        case SSH_FXP_STATUS:
            reply.code = ssh_sftp_packet::b2uint32(bytes, position, ok);
            if (position < end) {
                reply.message = ssh_sftp_packet::b2string(bytes, position, ok);
                ssh_sftp_packet::b2string(bytes, position, ok);
            }
            break;
        case SSH_FXP_HANDLE:
            reply.handle = ssh_sftp_packet::b2string(bytes, position, ok);
            break;
        case SSH_FXP_DATA:
            reply.data = ssh_sftp_packet::b2string(bytes, position, ok);
            break;
        case SSH_FXP_NAME: {
            const uint32_t count = ssh_sftp_packet::b2uint32(bytes, position, ok);
            for (uint32_t i = 0; ok && i < count; ++i) {
                FILE_ATTRS entry;
                entry.file_name = ssh_sftp_packet::b2string(bytes, position, ok);
                entry.long_name = ssh_sftp_packet::b2string(bytes, position, ok);
                entry.attrs = ReadSftpAttrs(bytes, position, ok);
                reply.names.push_back(entry);
            }
            break;
        }
        case SSH_FXP_ATTRS:
            reply.attrs = ReadSftpAttrs(bytes, position, ok);
            break;
        default:
            break;
    }
    reply.whole = ok && position == end;
    position = end;
    return reply;
}

// SSH events as a session raised them, with before-events that can be told to refuse.
class ScriptedEventSink : public ISshEventSink {
public:
    bool HasEventManager(const CStdStr& /*domain*/) override { return true; }
    void DoSSHEvent(const CStdStr& /*domain*/, int event, long /*session_id*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_.push_back(event);
    }
    bool BeforeSSHEvent(const CStdStr& /*domain*/, int event, long /*session_id*/) override {
        std::function<void()> meanwhile;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(event);
            meanwhile = std::move(meanwhile_[event]);
            meanwhile_.erase(event);
        }
        if (meanwhile) {
            meanwhile();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_.count(event) == 0;
    }
    bool BeforeSSHLoginEvent(const CStdStr& /*domain*/, bool& self_authenticated,
                             long /*session_id*/, const CStdStr& /*user*/,
                             const CStdStr& /*password*/) override {
        self_authenticated = false;
        return true;
    }

    // Runs once while the event is asked about: what happens between a check and its use.
    void Meanwhile(int event, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(mutex_);
        meanwhile_[event] = std::move(action);
    }
    void Refuse(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_.insert(event);
    }
    int Raised(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const int each : raised_) {
            count += each == event ? 1 : 0;
        }
        return count;
    }
    int Asked(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const int each : asked_) {
            count += each == event ? 1 : 0;
        }
        return count;
    }

private:
    std::mutex mutex_;
    std::vector<int> raised_;
    std::vector<int> asked_;
    std::set<int> refused_;
    std::map<int, std::function<void()>> meanwhile_;
};

// A processor for the user "alice" (home Home(), every right) in a registered SFTP session,
// after INIT with version 3, with events going to a sink of the test's own.
class SftpRequestTest : public SftpDomainTest {
protected:
    void SetUp() override {
        SftpDomainTest::SetUp();
        g_SetSshEventSink(&sink_);
        AddHomeUser("alice");
        id_ = Register("alice");
        process_ = std::make_unique<ssh_sftp_process>();
        process_->Init("alice", kDomain, id_);
        Ask(SftpInit());
    }

    void TearDown() override {
        process_.reset();
        Connections().DelConnection(id_);
        g_SetSshEventSink(&events_);
        SftpDomainTest::TearDown();
    }

    // Registers another session of the user; the caller removes it.
    long Register(const std::string& user) {
        CConnection record;
        record.m_strUser = user;
        record.m_nProtocol = 32;
        return Connections().AddConnection(record);
    }

    // The replies to the input, which must be consumed whole.
    std::vector<SftpReply> AskAll(const CStdStr& input) {
        CStdStr out;
        EXPECT_EQ(process_->Process(input, out), static_cast<int>(input.size()));
        std::vector<SftpReply> replies;
        uint32_t position = 0;
        while (position < out.size()) {
            replies.push_back(ParseSftpReply(out, position));
            EXPECT_TRUE(replies.back().whole);
        }
        return replies;
    }

    SftpReply Ask(const CStdStr& input) {
        const std::vector<SftpReply> replies = AskAll(input);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? SftpReply() : replies.front();
    }

    // -1 from the processor: the session ends.
    bool EndsSession(const CStdStr& input) {
        CStdStr out;
        return process_->Process(input, out) == -1 && out.empty();
    }

    SftpReply Open(const CStdStr& path, uint32_t flags, uint32_t id = 1) {
        return Ask(SftpRequest(SSH_FXP_OPEN, id, SftpString(path) + SftpU32(flags) + SftpU32(0)));
    }
    // The handle of a successful OPEN; "" (and a failure) otherwise.
    CStdStr OpenHandle(const CStdStr& path, uint32_t flags) {
        const SftpReply reply = Open(path, flags);
        EXPECT_EQ(reply.type, SSH_FXP_HANDLE) << reply.message;
        return reply.handle;
    }
    SftpReply Read(const CStdStr& handle, uint64_t offset, uint32_t length, uint32_t id = 2) {
        return Ask(
            SftpRequest(SSH_FXP_READ, id, SftpString(handle) + SftpU64(offset) + SftpU32(length)));
    }
    SftpReply Write(const CStdStr& handle, uint64_t offset, const CStdStr& data, uint32_t id = 3) {
        return Ask(SftpRequest(SSH_FXP_WRITE, id,
                               SftpString(handle) + SftpU64(offset) + SftpString(data)));
    }
    SftpReply Close(const CStdStr& handle, uint32_t id = 4) {
        return Ask(SftpRequest(SSH_FXP_CLOSE, id, SftpString(handle)));
    }
    SftpReply PathRequest(uint8_t type, const CStdStr& path, uint32_t id = 5) {
        return Ask(SftpRequest(type, id, SftpString(path)));
    }

    long id_ = 0;
    std::unique_ptr<ssh_sftp_process> process_;
    ScriptedEventSink sink_;
};
