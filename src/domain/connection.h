#pragma once

#include <cstdint>
#include <ctime>
#include <map>

#include "accounts/account_codes.h"
#include "core/std_string.h"

class FTP_Command_Service_Interface;
class SFTP_Session_Interface;
class Web_Server;

enum ConTransferState : int {
    CON_TRANSFER_IDLE = 0,
    CON_TRANSFER_UPLOAD = 1,
    CON_TRANSFER_DOWNLOAD = 2,
};

// What a record stands for; decided by CConnection::GetKind, never by m_nProtocol.
enum class ConnectionKind { Unknown, Web, Ftp, Sftp };

// Session ids run from 1 to this and then start again at 1.
constexpr long kMaxSessionId = 9999999;

// "(%07d) ", the session's tag in log lines; always ten characters for a valid id.
CStdStr g_SessionIdTag(long id);

// One live session of a domain, stored by value in the session registry. Copies share the two
// session pointers without owning them.
class CConnection {
public:
    CConnection();

    ConnectionKind GetKind() const;

    CStdStr m_strUser;
    CStdStr m_strIP;
    // "ZIP", "UNZIP" and "COPY" mark a running archive or copy job.
    CStdStr m_strLastCommand;
    CStdStr m_strDir;
    CStdStr m_strLastFile;
    CStdStr m_strLastDir;
    CStdStr m_strSiteMsg;
    CStdStr m_strClientVersion;
    int m_nProtocol = 0;
    FTP_Command_Service_Interface* m_pFtpSession = nullptr;
    SFTP_Session_Interface* m_pSftpSession = nullptr;
    // Latest registration: the session's start for FTP and SFTP, the latest request for a web
    // session (idle web sessions expire by it).
    std::time_t m_tRegisterTime;
    CStdStr m_strWebSessionId;
    // A web session keeps the value of its first registration.
    std::time_t m_tStartTime;
    int m_nTransferState = CON_TRANSFER_IDLE;
    // Bytes the transfer in progress is to carry, -1 when not known; a new state forgets it.
    int64_t m_llTransferSize = -1;
    bool m_bWebUploading = false;
    CStdStr m_strOldFilePath;
    CStdStr m_strNewFilePath;
};

// Per-account figures. The two first members stay 0 in the stored entry and are filled only in
// the copy handed out.
struct CUserStatInfo {
    int m_nOnlineSeconds = 0;
    int m_nSessionCount = 0;
    int m_nUploadFiles = 0;
    int64_t m_nUploadBytes = 0;
    double m_dUploadSeconds = 0;
    int m_nDownloadFiles = 0;
    int64_t m_nDownloadBytes = 0;
    double m_dDownloadSeconds = 0;
};

// The figures of one domain. Speeds in KB/s (1 KB = 1024 bytes).
struct CStatistic {
    void Clear() { *this = CStatistic(); }

    int m_nCurSessions = 0;
    int m_nPeakSessions = 0;
    int m_nLast24hSessions = 0;
    int m_nAvgSessionSeconds = 0;
    int m_nMaxSessionSeconds = 0;
    int m_nTotalSessions = 0;
    double m_dDownloadSpeed = 0;
    double m_dDownloadAvgSpeed = 0;
    int64_t m_llDownloadBytes = 0;
    int m_nDownloadFiles = 0;
    double m_dUploadSpeed = 0;
    double m_dUploadAvgSpeed = 0;
    int64_t m_llUploadBytes = 0;
    int m_nUploadFiles = 0;
};

// The transfer figures of one session. Speeds in KB/s. The three overall members describe the
// transfer in progress and are reset when it ends.
struct CSessionTransferStatistic {
    double m_dUploadSpeed = 0;
    double m_dDownloadSpeed = 0;
    double m_dUploadAvgSpeed = 0;
    int64_t m_llUploadFiles = 0;
    double m_dDownloadAvgSpeed = 0;
    int64_t m_llDownloadFiles = 0;
    int64_t m_llUploadBytes = 0;
    double m_dUploadSeconds = 0;
    int64_t m_llDownloadBytes = 0;
    double m_dDownloadSeconds = 0;
    double m_dAvgSpeed = 0;
    int64_t m_llTotalBytes = 0;
    double m_dTotalSeconds = 0;
    // Current speed of each parallel HTTP transfer of the session; the pointers are only keys.
    std::map<const Web_Server*, double> m_mapUploadSpeed;
    std::map<const Web_Server*, double> m_mapDownloadSpeed;
};
