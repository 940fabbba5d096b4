/*
 * Drives ssh_sftp_process with hand-built packets and checks the reply bytes, the domain log and
 * the last command kept for the connection. The helpers build requests, and the fixture registers
 * a connection and hands its id to the process. Process returns how many bytes it consumed, 0 when
 * the first packet is incomplete or -1 on malformed input; the caller drops the consumed bytes and
 * hands over the rest again. The last test needs no session and calls the path rules directly.
 */
#include "sftp/sftp_process.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/connection.h"
#include "sftp/sftp_domain_fixture.h"
#include "sftp/sftp_packet.h"

namespace {

CStdStr RawBytes(std::initializer_list<int> values) {
    CStdStr text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// A request: length, type, request id, then the body.
CStdStr Request(uint8_t type, uint32_t id, const CStdStr& body = CStdStr()) {
    // The length counts type, id and body but not its own four bytes, so the inner part is built
    // first: a request without a body has length 5 and takes 9 bytes in all.
    CStdStr inner;
    ssh_sftp_packet::byte2b(type, inner);
    ssh_sftp_packet::uint322b(id, inner);
    inner += body;
    CStdStr packet;
    ssh_sftp_packet::uint322b(static_cast<uint32_t>(inner.size()), packet);
    return packet + inner;
}

// INIT has no request id: its length 5 covers the type byte and the four-byte version.
CStdStr Init(uint32_t version) {
    CStdStr packet;
    ssh_sftp_packet::uint322b(5, packet);
    ssh_sftp_packet::byte2b(1, packet);
    ssh_sftp_packet::uint322b(version, packet);
    return packet;
}

CStdStr PathBody(const CStdStr& path) {
    CStdStr body;
    ssh_sftp_packet::string2b(path, body);
    return body;
}

// The fields of a STATUS reply.
struct Status {
    uint8_t type = 0;
    uint32_t id = 0;
    uint32_t code = 0;
    CStdStr message;
    // False when the reply ends right after the code, without message and language tag.
    bool has_texts = false;
};

// Reads one STATUS reply and leaves the position behind it, so a caller can walk several replies
// in one buffer. The two texts are read only if the length reaches beyond the code.
Status ReadStatus(const CStdStr& reply, uint32_t& position) {
    Status status;
    bool ok = false;
    const uint32_t length = ssh_sftp_packet::b2uint32(reply, position, ok);
    const uint32_t end = position + length;
    status.type = ssh_sftp_packet::b2byte(reply, position, ok);
    status.id = ssh_sftp_packet::b2uint32(reply, position, ok);
    status.code = ssh_sftp_packet::b2uint32(reply, position, ok);
    if (position < end) {
        status.message = ssh_sftp_packet::b2string(reply, position, ok);
        ssh_sftp_packet::b2string(reply, position, ok);
        status.has_texts = true;
    }
    return status;
}

class SftpProcessTest : public SftpDomainTest {
protected:
    void SetUp() override {
        SftpDomainTest::SetUp();
        AddHomeUser("alice");
        MakeDirs(Home("docs"));
        CConnection record;
        record.m_strUser = "alice";
        record.m_nProtocol = 32;
        id_ = Connections().AddConnection(record);
        // Needs the id from AddConnection, under which the tests later look up the last command.
        process_.Init("alice", kDomain, id_);
    }

    void TearDown() override {
        Connections().DelConnection(id_);
        SftpDomainTest::TearDown();
    }

    // Runs the input and expects it consumed whole.
    CStdStr Answer(const CStdStr& input) {
        CStdStr out;
        EXPECT_EQ(process_.Process(input, out), static_cast<int>(input.size()));
        return out;
    }

    long id_ = 0;
    ssh_sftp_process process_;
};

TEST_F(SftpProcessTest, InitIsAnsweredWithVersionThree) {
    EXPECT_EQ(Answer(Init(3)), RawBytes({0, 0, 0, 5, 2, 0, 0, 0, 3}));
    EXPECT_EQ(process_.GetClientVersion(), 3u);
    // Any version and a second INIT get version 3 as well; extension data is ignored.
    EXPECT_EQ(Answer(Init(6) + CStdStr()), RawBytes({0, 0, 0, 5, 2, 0, 0, 0, 3}));
    EXPECT_EQ(Connections().GetLastCommand(id_), "SSH_FXP_INIT");
    EXPECT_NE(DomainLogText().find("SSH_FXP_INIT: client SSH version 6"), std::string::npos);
    EXPECT_NE(DomainLogText().find("SSH_FXP_VERSION: server SSH version 3"), std::string::npos);
}

TEST_F(SftpProcessTest, UnknownTypeGetsStatusEightWithTextsOnlyAfterInit) {
    uint32_t position = 0;
    CStdStr before = Answer(Request(200, 7));
    // Four bytes each of length, id and code and one of type: the reply ends without texts.
    EXPECT_EQ(before.size(), 13u);
    Status status = ReadStatus(before, position);
    EXPECT_EQ(status.type, 101);
    EXPECT_EQ(status.id, 7u);
    EXPECT_EQ(status.code, SSH_FX_OP_UNSUPPORTED);
    EXPECT_FALSE(status.has_texts);

    Answer(Init(3));
    const CStdStr after = Answer(Request(200, 7));
    position = 0;
    status = ReadStatus(after, position);
    EXPECT_EQ(status.code, SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(status.message, "packet unsupported.");
    EXPECT_EQ(position, after.size());  // the language tag is there and empty
    EXPECT_EQ(Connections().GetLastCommand(id_), "SSH_FXP_UNSPORT");
}

TEST_F(SftpProcessTest, EveryRequestIsRecordedAsTheSessionsLastCommand) {
    struct Row {
        const char* name;
        uint8_t type;
        const char* last_command;
    };
    // Types 7, 8 and 17 share one name, and type 21, just past the symlink request, falls to the
    // name for unknown types.
    const Row rows[] = {
        {"open", 3, "SSH_FXP_OPEN"},          {"read", 5, "SSH_FXP_READ"},
        {"lstat", 7, "SSH_FXP_STAT"},         {"fstat", 8, "SSH_FXP_STAT"},
        {"stat", 17, "SSH_FXP_STAT"},         {"opendir", 11, "SSH_FXP_OPENDIR"},
        {"rename", 18, "SSH_FXP_RENAME"},     {"symlink", 20, "SSH_FXP_SYMLINK"},
        {"realpath", 16, "SSH_FXP_REALPATH"}, {"unknown", 21, "SSH_FXP_UNSPORT"},
    };
    Answer(Init(3));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out;
        // The result is not checked: a lone path is less than an open or a rename needs, and the
        // command is expected to be recorded regardless.
        process_.Process(Request(row.type, 9, PathBody("/docs")), out);
        EXPECT_EQ(Connections().GetLastCommand(id_), row.last_command);
    }
}

TEST_F(SftpProcessTest, TypesWithoutARequestAreAnsweredUnsupported) {
    Answer(Init(3));
    // 2 and 101 are types the server itself sends, as VERSION and STATUS, and are refused as
    // requests.
    for (const uint8_t type : {0, 2, 21, 101, 255}) {
        SCOPED_TRACE(static_cast<int>(type));
        uint32_t position = 0;
        const Status status = ReadStatus(Answer(Request(type, 9, PathBody("/docs"))), position);
        EXPECT_EQ(status.id, 9u);
        EXPECT_EQ(status.code, SSH_FX_OP_UNSUPPORTED);
        EXPECT_EQ(status.message, "packet unsupported.");
    }
    EXPECT_NE(DomainLogText().find("SSH_FXP_UNSUPPORTED_PACKET: packet unsupported."),
              std::string::npos);
}

TEST_F(SftpProcessTest, RealpathResolvesAgainstTheRoot) {
    Answer(Init(3));
    struct Row {
        const char* name;
        const char* path;
        const char* resolved;
    };
    const Row rows[] = {
        {"dot", ".", "/"},
        {"empty", "", "/"},
        {"relative directory", "docs", "/docs"},
        {"parent steps stop at the root", "/docs/../..", "/"},
        {"backslashes", "\\docs", "/docs"},
        // What a client asks before it creates the entry (sftp put -r, scp -r, paramiko).
        {"a new entry in an existing folder", "docs/new.txt", "/docs/new.txt"},
        {"a new entry at the root", "/fresh", "/fresh"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CStdStr reply = Answer(Request(16, 4, PathBody(row.path)));
        uint32_t position = 0;
        bool ok = false;
        const uint32_t length = ssh_sftp_packet::b2uint32(reply, position, ok);
        EXPECT_EQ(length + 4, reply.size());
        EXPECT_EQ(ssh_sftp_packet::b2byte(reply, position, ok), 104);
        EXPECT_EQ(ssh_sftp_packet::b2uint32(reply, position, ok), 4u);
        EXPECT_EQ(ssh_sftp_packet::b2uint32(reply, position, ok), 1u);
        EXPECT_EQ(ssh_sftp_packet::b2string(reply, position, ok), row.resolved);
        EXPECT_EQ(ssh_sftp_packet::b2string(reply, position, ok), row.resolved);
        EXPECT_EQ(ssh_sftp_packet::b2uint32(reply, position, ok), 0u);  // attribute flags
        EXPECT_TRUE(ok);
        // Nothing may follow the flags: with flags 0 the entry has no attribute fields.
        EXPECT_EQ(position, reply.size());
    }
}

TEST_F(SftpProcessTest, RealpathOfAMissingPathAnswersNoSuchFile) {
    Answer(Init(3));
    uint32_t position = 0;
    const Status status = ReadStatus(Answer(Request(16, 5, PathBody("/nothing/here"))), position);
    EXPECT_EQ(status.code, SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(status.message, "'/nothing/here': No such file.");
    EXPECT_NE(DomainLogText().find("SSH_FXP_STATUS: '/nothing/here': No such file."),
              std::string::npos);
    // Only the last component may be missing, and only below a folder.
    WriteFile(Home("docs/plain.txt"), "p");
    // The first path goes below a plain file and the second lacks its parent folder as well, so
    // neither counts as an entry about to be created.
    for (const char* path : {"docs/plain.txt/below", "/nothing/here/deeper"}) {
        SCOPED_TRACE(path);
        position = 0;
        EXPECT_EQ(ReadStatus(Answer(Request(16, 6, PathBody(path))), position).code,
                  SSH_FX_NO_SUCH_FILE);
    }
}

TEST_F(SftpProcessTest, PipelinedRequestsAreAnsweredInBoundedBatches) {
    WriteFile(Home("docs/big.bin"), std::string(64 * 1024, 'b'));
    Answer(Init(3));
    CStdStr out;
    process_.Process(Request(3, 1, PathBody("/docs/big.bin") + RawBytes({0, 0, 0, 1, 0, 0, 0, 0})),
                     out);
    uint32_t position = 0;
    bool ok = false;
    ssh_sftp_packet::b2uint32(out, position, ok);
    ASSERT_EQ(ssh_sftp_packet::b2byte(out, position, ok), 102);
    ssh_sftp_packet::b2uint32(out, position, ok);
    const CStdStr handle = ssh_sftp_packet::b2string(out, position, ok);
    ASSERT_TRUE(ok);

    // A client that sends a thousand reads of 32 KiB without reading a reply.
    CStdStr read;
    // Every read asks for the same first 32 KiB, so the 64 KiB file can satisfy them all in full.
    ssh_sftp_packet::string2b(handle, read);
    ssh_sftp_packet::uint642b(0, read);
    ssh_sftp_packet::uint322b(32 * 1024, read);
    CStdStr input;
    for (uint32_t id = 0; id < 1000; ++id) {
        input += Request(5, id, read);
    }
    const int consumed = process_.Process(input, out);
    ASSERT_GT(consumed, 0);
    EXPECT_LT(static_cast<size_t>(consumed), input.size());
    EXPECT_GE(out.size(), ssh_sftp_process::kReplyBatchBytes);
    // The batch may pass its size by its last reply only: 32 KiB of data with its headers stays
    // below 33 KiB.
    EXPECT_LT(out.size(), ssh_sftp_process::kReplyBatchBytes + 33 * 1024);
    // The rest is answered by the next calls, in order.
    size_t answered = 0;
    // Starts over from the whole input, including the reads answered above, so the ids are
    // expected from 0 again and add up to 1000.
    for (CStdStr rest = input; !rest.empty();) {
        const int step = process_.Process(rest, out);
        // A result of 0 would repeat the loop forever, and -1 would turn into a huge erase count.
        ASSERT_GT(step, 0);
        rest.erase(0, static_cast<size_t>(step));
        for (uint32_t at = 0; at < out.size();) {
            const uint32_t length = ssh_sftp_packet::b2uint32(out, at, ok);
            EXPECT_EQ(ssh_sftp_packet::b2byte(out, at, ok), 103);
            EXPECT_EQ(ssh_sftp_packet::b2uint32(out, at, ok), answered);
            // Type and id, five of the bytes the length counts, are already read. A full reply has
            // length 1 + 4 + 4 + 32768 = 32777, so 32772 more are skipped.
            at += length - 5;
            ++answered;
        }
    }
    EXPECT_EQ(answered, 1000u);
}

TEST_F(SftpProcessTest, PacketsAreAnsweredInOrderAndPartialOnesWait) {
    const CStdStr third = Request(16, 3, PathBody("docs"));
    const CStdStr input = Init(3) + Request(16, 2, PathBody(".")) + third.Left(6);
    CStdStr out;
    const int consumed = process_.Process(input, out);
    EXPECT_EQ(consumed, static_cast<int>(input.size() - 6));
    EXPECT_EQ(out.Left(9), RawBytes({0, 0, 0, 5, 2, 0, 0, 0, 3}));
    EXPECT_GT(out.size(), 9u);

    // Fewer than four bytes of a length wait as well.
    EXPECT_EQ(process_.Process(third.Left(3), out), 0);
    EXPECT_TRUE(out.empty());
    // The whole packet is handed over again, as Process kept none of the bytes it did not count as
    // consumed.
    const CStdStr rest = Answer(third);
    EXPECT_NE(rest.find("/docs"), std::string::npos);
}

TEST_F(SftpProcessTest, RequestsAfterACloseInALargeInputAreAllAnswered) {
    Answer(Init(3));
    CStdStr input = Request(4, 1, PathBody("0 /a"));
    // Enough pipelined requests to pass a megabyte of input.
    const CStdStr realpath = Request(16, 2, PathBody("/missing/" + CStdStr(4000, 'x')));
    int requests = 0;
    // Each request is 4022 bytes: 13 for length, type, id and string length, and a path of 4009.
    // After the 17 bytes of the close, 274 of them pass the limit.
    while (input.size() < 1100000) {
        input += realpath;
        ++requests;
    }
    // Answered batch by batch, as the session hands the rest over again.
    CStdStr out;
    for (CStdStr rest = input; !rest.empty();) {
        // A separate buffer, because each call replaces what its output held; the replies are
        // gathered in out.
        CStdStr batch;
        const int consumed = process_.Process(rest, batch);
        ASSERT_GT(consumed, 0);
        rest.erase(0, static_cast<size_t>(consumed));
        out += batch;
    }
    uint32_t position = 0;
    int replies = 0;
    while (position < out.size()) {
        // The folder in the path is missing too, so each realpath fails with a STATUS, which
        // ReadStatus can parse.
        const Status status = ReadStatus(out, position);
        EXPECT_EQ(status.type, 101);
        ++replies;
    }
    EXPECT_EQ(replies, requests + 1);
}

TEST_F(SftpProcessTest, MalformedFramingEndsTheSession) {
    struct Row {
        const char* name;
        CStdStr input;
        const char* log_line;
    };
    // All rows go to the same process, so a result of -1 must not keep it from judging the next
    // input. Length 0xFFFFFFFF plus its own four bytes would wrap to 3 in 32 bits and seem to have
    // arrived. The packet with only a type is followed by an INIT whose bytes must not be taken
    // for the missing id.
    const Row rows[] = {
        {"length zero", RawBytes({0, 0, 0, 0, 1, 2, 3}), "SFTP packet length 0 is out of range"},
        {"length that wraps", RawBytes({0xFF, 0xFF, 0xFF, 0xFF, 1}),
         "SFTP packet length 4294967295 is out of range"},
        {"length past the largest packet", RawBytes({0, 0x10, 0, 1, 3}),
         "SFTP packet length 1048577 is out of range"},
        {"type only, no request id", RawBytes({0, 0, 0, 1, 16}) + Init(3),
         "can't read SFTP packet [ 16 ] id"},
        {"realpath without its path", Request(16, 1), "can't process SFTP packet [ 16 ]"},
        {"init without a version", RawBytes({0, 0, 0, 1, 1}), "can't process SFTP packet [ 1 ]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out;
        EXPECT_EQ(process_.Process(row.input, out), -1);
        EXPECT_NE(DomainLogText().find(row.log_line), std::string::npos);
    }
    // The largest length itself is accepted and waits for its bytes.
    CStdStr out;
    // 0x00100000 is 1048576, one less than the refused 1048577.
    EXPECT_EQ(process_.Process(RawBytes({0, 0x10, 0, 0, 3}), out), 0);
}

TEST_F(SftpProcessTest, NameReplyCountsEveryEntry) {
    ssh_sftp_process::s_SSH_FXP_NAME name;
    name.request_id = 11;
    FILE_ATTRS first;
    first.file_name = "a";
    first.long_name = "-rw-r--r--   1 u g 1 Jan 01 00:00 a";
    first.attrs = ATTRS{};
    // 0xF marks size, owner ids, permissions and times: with the flags themselves 4 + 8 + 8 + 4 +
    // 8 = 32 bytes. The 0x4 below marks permissions alone, which gives 8.
    first.attrs.flags = 0xF;
    FILE_ATTRS second;
    second.file_name = "bb";
    second.long_name = "bb";
    second.attrs = ATTRS{};
    second.attrs.flags = 0x4;
    name.files = {first, second};
    CStdStr out;
    process_.fxp_name_tobuffer(name, out);
    // The test never sets count or length; writing the reply fills in both.
    EXPECT_EQ(name.count, 2u);
    // 9 is type, id and count, and the 8 that opens each entry is its two string lengths. The long
    // name has 35 characters, so this is 9 + 76 + 20 = 105, and 109 with the length field.
    const uint32_t expected =
        9 + (8 + 1 + static_cast<uint32_t>(first.long_name.size()) + 32) + (8 + 2 + 2 + 8);
    EXPECT_EQ(name.length, expected);
    EXPECT_EQ(out.size(), expected + 4);
    EXPECT_EQ(ssh_sftp_process::get_file_attrs_len(first.attrs), 32u);
}

TEST(SftpPaths, NormalizePathFollowsTheDriveAndSlashRules) {
    struct Row {
        const char* name;
        const char* path;
        const char* normalized;
    };
    // A path restarts at the character before its last colon, so a:b:c becomes b:c. Without a
    // forward slash, backslashes stay, so a caller can still get them back. A double slash drops
    // what stands before it along with one slash, but a drive is kept.
    const Row rows[] = {
        {"leading slash dropped", "/pub/docs", "pub/docs"},
        {"backslashes around the first slash", "pub\\sub/x", "pub/sub/x"},
        {"no slash stays as it is", "dir\\sub", "dir\\sub"},
        {"drive further in restarts there", "/home/C:/x", "C:/x"},
        {"last colon wins", "a:b:c", "b:c"},
        {"trailing only slash kept", "dir/", "dir/"},
        {"double slash after a drive", "C://x", "C:/x"},
        {"double slash without a drive", "ab//x", "/x"},
        {"single character", "/", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ssh_sftp_process::normalize_path(row.path), row.normalized);
    }
}

}  // namespace
