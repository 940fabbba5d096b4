/*
 * Checks the fixed width of the session id tag and the order in which a connection's fields decide
 * its kind.
 */
#include "domain/connection.h"

#include <vector>

#include <gtest/gtest.h>

TEST(ConnectionTest, SessionIdTagIsTenCharacters) {
    // One bracket, seven digits padded with zeros, one bracket and a space make the ten
    // characters.
    EXPECT_EQ(g_SessionIdTag(1), "(0000001) ");
    EXPECT_EQ(g_SessionIdTag(kMaxSessionId), "(9999999) ");
}

TEST(ConnectionTest, KindFollowsWebIdThenFtpThenSftp) {
    // These addresses point to no object. They only have to differ from null, and nothing the test
    // runs may follow them.
    auto* ftp = reinterpret_cast<FTP_Command_Service_Interface*>(0x10);
    auto* sftp = reinterpret_cast<SFTP_Session_Interface*>(0x20);
    struct Row {
        const char* name;
        const char* web_id;
        FTP_Command_Service_Interface* ftp;
        SFTP_Session_Interface* sftp;
        int protocol;
        ConnectionKind kind;
    };
    // The fourth row pairs both pointers with the SSH protocol, so Ftp can only come from the
    // pointer order.
    const std::vector<Row> rows = {
        {"default record", "", nullptr, nullptr, 0, ConnectionKind::Unknown},
        {"protocol alone decides nothing", "", nullptr, nullptr, CON_PROTOCOL_FTP,
         ConnectionKind::Unknown},
        {"web id wins", "id", ftp, sftp, CON_PROTOCOL_FTP, ConnectionKind::Web},
        {"ftp before sftp", "", ftp, sftp, CON_PROTOCOL_SSH, ConnectionKind::Ftp},
        {"sftp", "", nullptr, sftp, CON_PROTOCOL_SSH, ConnectionKind::Sftp},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CConnection connection;
        connection.m_strWebSessionId = row.web_id;
        connection.m_pFtpSession = row.ftp;
        connection.m_pSftpSession = row.sftp;
        connection.m_nProtocol = row.protocol;
        EXPECT_EQ(connection.GetKind(), row.kind);
    }
}
