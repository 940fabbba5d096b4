/*
 * Tests the base handler's chunk sizing and its compressed sending, without files or sockets.
 * PieceHandler supplies the input from a list of strings, while the base deflates it and passes
 * the output to the fixture's service, which records chunks and replies. The position, end flag,
 * byte count and completion flag live in the handler, so repeated calls of Next continue one
 * stream. InitZLib has to succeed before the first Next, otherwise sending fails with a 450 reply.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_data_handler.h"
#include "handler_fixture.h"

namespace {

// The base's compressed sending over input pieces the test chooses.
class PieceHandler : public FTP_DATA_Event_Hander_Interface {
public:
    using FTP_DATA_Event_Hander_Interface::FTP_DATA_Event_Hander_Interface;

    ~PieceHandler() override {
        // A handler may be destroyed without InitZLib having run, and then there is no deflate
        // state to release.
        if (m_bZlib) {
            deflateEnd(&m_zstream);
        }
    }

    bool InitZLib(int level) override {
        if (deflateInit2(&m_zstream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return false;
        }
        // deflateInit2 leaves the output fields to the caller, so the stream is given the whole
        // buffer as free space here.
        m_zstream.next_out = reinterpret_cast<Bytef*>(m_pOutBuffer.data());
        m_zstream.avail_out = static_cast<uInt>(m_nBufferSize);
        m_bZlib = true;
        return true;
    }

    int Next(bool first) {
        return SendCompressedChunk(out_pos, end_of_input, sent, first, complete);
    }
    int BufferSize() const { return m_nBufferSize; }

    std::vector<std::string> pieces;
    // Pieces handed out after the list ran dry, each empty and never the last.
    int empty_refills = 0;
    int out_pos = 0;
    bool end_of_input = false;
    int64_t sent = 0;
    bool complete = false;

protected:
    // Returns the piece's length and reports through last whether more input follows. Pieces must
    // fit into m_pInBuffer, as the copy checks no bound.
    int NextInputPiece(bool& last) override {
        if (pieces.empty()) {
            ++empty_refills;
            last = false;
            return 0;
        }
        const std::string piece = pieces.front();
        pieces.erase(pieces.begin());
        piece.copy(m_pInBuffer.data(), piece.size());
        // The piece that empties the list is the last one, unless never_last asks for input
        // without an end.
        last = pieces.empty() && !never_last;
        return static_cast<int>(piece.size());
    }

public:
    bool never_last = false;
};

using DataHandlerTest = HandlerTest;

TEST_F(DataHandlerTest, BufferSizeFollowsTheDomainOption) {
    struct Row {
        const char* name;
        int option;
        int size;
    };
    // Sizes under 4096 are raised to it: 4095 gives 4096, while 65535 is taken as it is.
    const Row rows[] = {{"zero", 0, 4096},
                        {"below the least", 4095, 4096},
                        {"the least", 4096, 4096},
                        {"default", 65535, 65535}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::Transfer_Buffer_Size, row.option);
        PieceHandler handler(&NewService());
        EXPECT_EQ(handler.GetChunkSize(), row.size);
        EXPECT_EQ(handler.BufferSize(), row.size);
    }
    EXPECT_EQ(g_TransferBufferSize("no-such-domain"), 4096);
}

TEST_F(DataHandlerTest, ChunkAdaptation) {
    SetOption(DomainOption::Transfer_Buffer_Size, 65535);
    PieceHandler handler(&NewService());
    // A measured 20 over a limit of 10 takes off a tenth of the buffer size, 65535 / 10 = 6553.
    handler.DynamicAdjustBuffer(20, 10);
    EXPECT_EQ(handler.GetChunkSize(), 65535 - 6553);
    handler.DynamicAdjustBuffer(10, 10);  // equal to the limit grows
    EXPECT_EQ(handler.GetChunkSize(), 65535);
    // Ten steps of 6553 already use up the 65535, so the remaining ones show that the chunk stays
    // at 100.
    for (int step = 0; step < 20; ++step) {
        handler.DynamicAdjustBuffer(20, 10);
    }
    EXPECT_EQ(handler.GetChunkSize(), 100);
    handler.DynamicAdjustBuffer(5, 10);
    // Growth is a fifth of the buffer, 65535 / 5 = 13107, and not a fifth of the current chunk.
    EXPECT_EQ(handler.GetChunkSize(), 100 + 13107);
}

TEST_F(DataHandlerTest, CompressedSendingEndsWhereTheStreamEnds) {
    PieceHandler handler(&NewService());
    ASSERT_TRUE(handler.InitZLib(0));
    // Stored, one piece of 4085 bytes fills the 4096-byte buffer exactly.
    const std::string text = Pattern(4085) + Pattern(3000);
    handler.pieces = {text.substr(0, 4085), text.substr(4085)};
    bool first = true;
    // The bound turns a stream that never completes into a failed assertion instead of a hang.
    for (int round = 0; round < 50 && !handler.complete; ++round) {
        ASSERT_EQ(handler.Next(first), 1);
        first = false;
    }
    ASSERT_TRUE(handler.complete);
    EXPECT_TRUE(service_->chunks.front().first);
    EXPECT_EQ(service_->DataLength(), handler.sent);
    EXPECT_EQ(Inflate(service_->Sent()), text);
    // Asked again after the end, it fails instead of producing empty chunks for ever.
    EXPECT_EQ(handler.Next(false), -1);
    EXPECT_EQ(Replies(), std::vector<std::string>{"450 zlib error"});
}

TEST_F(DataHandlerTest, InputThatNeverEndsNorYieldsFails) {
    PieceHandler handler(&NewService());
    ASSERT_TRUE(handler.InitZLib(6));
    handler.never_last = true;
    handler.pieces = {"abc"};
    int result = 0;
    // "abc" is the only real input; after it, one empty piece that isn't the last must be enough
    // to fail, which empty_refills checks.
    for (int round = 0; round < 5 && result != -1; ++round) {
        result = handler.Next(round == 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_LE(handler.empty_refills, 1);
    EXPECT_EQ(Replies(), std::vector<std::string>{"450 zlib error"});
    EXPECT_TRUE(handler.TransferFailed());
}

TEST_F(DataHandlerTest, CompressionWithoutAStreamFails) {
    PieceHandler handler(&NewService());
    EXPECT_EQ(handler.Next(true), -1);
    EXPECT_EQ(Replies(), std::vector<std::string>{"450 zlib error"});
}

}  // namespace
