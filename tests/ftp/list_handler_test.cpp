/*
 * Drives the handler that sends a directory listing over a data connection, with the fixture's
 * service standing in for the connection and recording the chunks. A test begins a transfer, lets
 * Carry run it until everything is written, and compares the recorded bytes with the text. Replies
 * takes the control lines sent so far, so a later call shows only what came after. The listing
 * comes either as a ready string or from a source that makes it piece by piece.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_list_handler.h"
#include "handler_fixture.h"
#include "vfs/listing_stream.h"

namespace {

using ListHandlerTest = HandlerTest;

// The option is only a lower bound away from the real piece size: 100 still gives pieces of 4096,
// so 10000 bytes go out as 4096 + 4096 + 1808. A text of exactly 65535 bytes is not followed by an
// empty piece, while an empty listing is one piece of length 0.
TEST_F(ListHandlerTest, SendsTheTextInPiecesOfTheBufferSize) {
    struct Row {
        const char* name;
        int buffer_option;
        size_t length;
        std::vector<size_t> pieces;
    };
    const Row rows[] = {
        {"longer than the buffer", 65535, 70000, {65535, 4465}},
        {"exactly the buffer", 65535, 65535, {65535}},
        {"small buffer option", 100, 10000, {4096, 4096, 1808}},
        {"empty listing", 4096, 0, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::Transfer_Buffer_Size, row.buffer_option);
        NewService();
        const std::string text(row.length, 'l');
        FTP_LIST_DATA_Event_Hander handler(&NewService());
        ASSERT_EQ(handler.OnTransferBegin(text, 0, 0), 1);
        EXPECT_EQ(Replies(),
                  std::vector<std::string>{"150 Opening data channel for directory list."});
        if (row.length > 0) {
            // Nothing more while the first piece is still being written.
            EXPECT_EQ(handler.OnTransfered(), 0);
        }
        ASSERT_TRUE(Carry(handler));
        std::vector<size_t> pieces;
        for (const auto& chunk : service_->chunks) {
            pieces.push_back(chunk.bytes.size());
            EXPECT_FALSE(chunk.first);
        }
        EXPECT_EQ(pieces, row.pieces);
        EXPECT_EQ(service_->Sent(), text);
        EXPECT_EQ(service_->DataLength(), static_cast<int64_t>(row.length));
        handler.OnTransferEnd();
        EXPECT_EQ(Replies(), std::vector<std::string>{"226 Transfer ok."});
    }
}

// The data length counts the compressed bytes that were sent, not the text. An empty listing must
// also give a stream that inflates, to nothing.
TEST_F(ListHandlerTest, CompressedListingEndsAfterTheLastCompressedByte) {
    for (size_t length : {size_t{0}, size_t{300}, size_t{200000}}) {
        SCOPED_TRACE(length);
        NewService();
        std::string text;
        // Whole lines are added, so the text may run a little past the length; for 0 the loop adds
        // nothing.
        while (text.size() < length) {
            text += "-rw-r--r-- 1 user group " + std::to_string(text.size()) + " file\r\n";
        }
        FTP_LIST_DATA_Event_Hander handler(&NewService());
        ASSERT_TRUE(handler.InitZLib(6));
        ASSERT_EQ(handler.OnTransferBegin(text, 0, 0), 1);
        ASSERT_TRUE(Carry(handler));
        EXPECT_EQ(Inflate(service_->Sent()), text);
        EXPECT_EQ(service_->DataLength(), static_cast<int64_t>(service_->Sent().size()));
    }
}

// A listing of three pieces, each "piece N" and its line end, that counts what was taken.
class CountingListing : public ListingSource {
public:
    explicit CountingListing(int* taken) : taken_(taken) {}
    // The false that ends the listing comes together with the last piece, on the third call, so a
    // caller must still send what that call appended.
    bool Next(CStdStr& out, size_t) override {
        ++*taken_;
        out += "piece " + std::to_string(*taken_) + "\r\n";
        return *taken_ < 3;
    }

private:
    // Points at the test's own counter, because the service owns the listing once it is handed
    // over; the counter has to outlive it.
    int* taken_;
};

// A listing handed to the data connection goes out a piece at a time: the next piece is taken
// only once the one before is written, and the length is known with the last.
TEST_F(ListHandlerTest, AHandedOverListingIsTakenPieceByPiece) {
    const std::string whole = "piece 1\r\npiece 2\r\npiece 3\r\n";
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "MODE Z" : "MODE S");
        int taken = 0;
        NewService().SetListingSource(std::make_unique<CountingListing>(&taken));
        FTP_LIST_DATA_Event_Hander handler(service_.get());
        if (compressed) {
            ASSERT_TRUE(handler.InitZLib(6));
        }
        // With a source set, the text argument must not reach the client.
        ASSERT_EQ(handler.OnTransferBegin("not this text", 0, 0), 1);
        if (!compressed) {
            EXPECT_EQ(taken, 1);
            EXPECT_EQ(service_->Sent(), "piece 1\r\n");
            EXPECT_FALSE(service_->Complete());
        }
        ASSERT_TRUE(Carry(handler));
        EXPECT_EQ(taken, 3);
        EXPECT_EQ(compressed ? Inflate(service_->Sent()) : service_->Sent(), whole);
        EXPECT_EQ(service_->DataLength(), static_cast<int64_t>(service_->Sent().size()));
    }
}

// Quota figures are shown in whole KB, rounded down: 2048 bytes read as 2 KB and 1500 as 1 KB. The
// extra lines carry "226-" and only the last one "226 ", which ends a multi-line FTP reply.
TEST_F(ListHandlerTest, CreditAndQuotaLinesPrecedeTheFinalReply) {
    CUser user = Copy();
    user.EnableRatio = true;
    user.RatioCountMethod = 1;
    user.EnableQuota = true;
    user.MaxQuota = 2048;
    user.CurrentQuota = 1500;
    Users().AddUser(user);
    SetOption(DomainOption::Message_Dir_List, CStdStr("Listed."));
    FTP_LIST_DATA_Event_Hander handler(&NewService());
    handler.OnTransferBegin("a\r\n", 0, 0);
    ASSERT_TRUE(Carry(handler));
    // Takes the opening reply away, so that the three lines counted below all come from the end of
    // the transfer.
    Replies();
    handler.OnTransferEnd();
    const std::vector<std::string> end = Replies();
    ASSERT_EQ(end.size(), 3u);
    EXPECT_EQ(end[0].rfind("226-Using U/D Ratio", 0), 0u);
    EXPECT_EQ(end[1], "226-Maximum disk quota limited to 2 KB, already used 1 KB.");
    EXPECT_EQ(end[2], "226 Listed.");
    // A failed listing gets no reply from the handler.
    handler.OnTransferError();
    EXPECT_TRUE(Replies().empty());
}

}  // namespace
