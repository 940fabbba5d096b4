/*
 * Formats session tags, "(0000042) " for id 42, and derives what a record stands for from the
 * identifiers it holds.
 */
#include "domain/connection.h"

CStdStr g_SessionIdTag(long id) {
    CStdStr tag;
    tag.Format("(%07d) ", static_cast<int>(id));
    return tag;
}

CConnection::CConnection()
    : m_tRegisterTime(std::time(nullptr)), m_tStartTime(std::time(nullptr)) {}

// A web session id takes precedence over both pointers.
ConnectionKind CConnection::GetKind() const {
    if (!m_strWebSessionId.empty()) {
        return ConnectionKind::Web;
    }
    if (m_pFtpSession) {
        return ConnectionKind::Ftp;
    }
    if (m_pSftpSession) {
        return ConnectionKind::Sftp;
    }
    return ConnectionKind::Unknown;
}
