#pragma once

#include <cstdint>

#include "core/std_string.h"

// What the upload verification knows of one uploaded file. The FTP, SFTP and HTTP upload paths
// hand the file over; the verification fills the record from the local path and keeps its
// working values in it. The initial values are the ones the verification starts from.
struct File_Data {
    CStdStr m_strFileName;
    CStdStr m_strFileDir;
    // With its dot.
    CStdStr m_strExt;
    // The first ".sfv" file of the same directory.
    CStdStr m_strSfvFile;
    CStdStr m_strParentRelease;
    // The directory below the verification root with "/" turned into "-".
    CStdStr m_strReleaseName;
    int m_nWork1 = 0;
    bool m_bWork1 = false;
    int m_nWork2 = 0;
    bool m_bWork2 = false;
    // Index of the matching root in the verification's directory list.
    int m_nRootIndex = -1;
    CStdStr m_strWork1;
    int64_t m_nFileSize = 0;
    int m_nWork3 = 0;
    bool m_bWork3 = false;
    CStdStr m_strWork2;
    // Counters of the progress marker.
    int m_nWork4 = -1;
    int m_nWork5 = -1;
    CStdStr m_strRecordFile;
    // Columns of the result box.
    CStdStr m_strProgress;
    CStdStr m_strPercent;
    CStdStr m_strFiles;
    CStdStr m_strCheckResult;
    // 0 ready, 1 the file does not exist, 3 no ".sfv" file in its directory.
    int m_nStatus = 0;
};
