/*
 * Pins the default state of the server record types, what happens to a gateway record's shared
 * link when the record is copied, assigned or moved, and the conversion of expiration dates to
 * text and back. The tests share no state: each builds its own records.
 */
#include "config/server_records.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(ServerRecords, Defaults) {
    const CSMTPServer smtp;
    EXPECT_TRUE(smtp.NeedAuthentication);
    EXPECT_EQ(smtp.SMTPServerPort, 25);
    EXPECT_FALSE(smtp.SMTPUserSsl);
    EXPECT_FALSE(smtp.CanUse);

    const CSSLCertificate certificate;
    EXPECT_EQ(certificate.ExpirationDate, 0);
    EXPECT_FALSE(certificate.CanUse);
    EXPECT_TRUE(certificate.Name.empty());

    const CSSHKey key;
    EXPECT_FALSE(key.CanUse);

    const CGateway gateway;
    EXPECT_FALSE(gateway.EnableGateway || gateway.IsFailover || gateway.ListenOnSingleIP);
    EXPECT_EQ(gateway.Client, nullptr);

    const CGatewayGloballist row;
    EXPECT_FALSE(row.Enable || row.Running);
    EXPECT_FALSE(CSSLGloballist().CanUse);
}

TEST(ServerRecords, GatewayLinkTravelsByAssignmentOnly) {
    // The link is never used here, so any address stands for it.
    const auto owner = std::make_shared<int>(0);
    // This shared_ptr shares ownership of the int but points at its address under another type.
    // Only the int is ever deleted, so no GatewayClient has to exist, and the assertions below
    // compare addresses only.
    const std::shared_ptr<GatewayClient> link(owner, reinterpret_cast<GatewayClient*>(owner.get()));

    CGateway stored;
    stored.Host = "10.0.0.1";
    stored.Port = "9000";
    stored.EnableGateway = true;
    stored.Client = link;

    const CGateway copy(stored);
    EXPECT_EQ(copy.Host, "10.0.0.1");
    EXPECT_EQ(copy.Port, "9000");
    EXPECT_TRUE(copy.EnableGateway);
    // Copy construction carries the plain fields but leaves Client null, whereas assignment and
    // move construction hand the link on.
    EXPECT_EQ(copy.Client, nullptr);

    CGateway assigned;
    assigned = stored;
    EXPECT_EQ(assigned.Client, link);
    EXPECT_EQ(assigned.Host, "10.0.0.1");

    const CGateway moved(std::move(assigned));
    EXPECT_EQ(moved.Client, link);
}

TEST(ServerRecords, ExpirationDateKeepsAllSixtyFourBits) {
    // 4102444800 lies above 2147483647, so a signed 32-bit step would turn it into -192522496. The
    // last two values are the ends of the 64-bit range.
    const int64_t cases[] = {0,
                             -1,
                             4102444800,
                             int64_t{1} << 40,
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min()};
    for (const int64_t date : cases) {
        SCOPED_TRACE(date);
        EXPECT_EQ(g_StrToExpirationDate(g_ExpirationDateToStr(date)), date);
    }
    EXPECT_EQ(g_ExpirationDateToStr(4102444800), "4102444800");
}

TEST(ServerRecords, ExpirationDateReadsOldAndBadTexts) {
    struct Case {
        const char* text;
        int64_t date;
    };
    // Text that is not a complete number gives 0, as do values one past either end of int64_t;
    // nothing is clamped or read in part.
    const Case cases[] = {
        {"-192522496", -192522496},  // a 32-bit file's text reads as before
        {"+5", 5},
        {"", 0},
        {"12x", 0},
        {" 5", 0},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(g_StrToExpirationDate(row.text), row.date);
    }
    EXPECT_EQ(g_StrToExpirationDate(nullptr), 0);
}

}  // namespace
