#pragma once

#include "core/std_string.h"

// Reads the first MPEG audio frame header and the ID3v1 tag of a file and formats them as the
// "[MP3 Info]" box.
class CMP3Tag {
public:
    // True when a frame header was found; the tag's fields stay empty without an ID3v1 tag.
    bool ReadMP3Tag(const CStdStr& path);
    // header holds four bytes.
    static bool isHeader(const CStdStr& header);
    CStdStr CreateFormatString() const;

    CStdStr m_title;
    CStdStr m_artist;
    CStdStr m_album;
    CStdStr m_genre;
    CStdStr m_version;
    CStdStr m_bitrate;
    CStdStr m_frequency;
    CStdStr m_mode;
    CStdStr m_year;
    CStdStr m_comment;

private:
    void Clear();
    void DecodeHeader(const CStdStr& header);
};
