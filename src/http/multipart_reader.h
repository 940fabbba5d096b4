#pragma once

#include <cstddef>
#include <string>

#include "core/std_string.h"

// Where a multipart/form-data body goes, part by part. A false answer stops the body: the reader
// fails and takes no more bytes.
class IMultipartSink {
public:
    virtual ~IMultipartSink() = default;
    // A file part with a non-empty file name begins. The name has the client's folder cut off;
    // relative_path is the value of the "rpath" field that came before the part, if any.
    virtual bool OnFileBegin(const CStdStr& file_name, const CStdStr& relative_path) = 0;
    // The next bytes of that file, in order, never any byte of a delimiter.
    virtual bool OnFileData(const char* data, size_t length) = 0;
    // The file part's closing delimiter arrived.
    virtual bool OnFileEnd() = 0;
};

// Streams a multipart/form-data body (RFC 7578, RFC 2046) as it arrives in chunks of any size.
// File data goes to the sink without being kept; the kept text is the body with the file data
// cut out, so the page still sees every form field and part header. Only a delimiter's length
// of bytes is held back between chunks, to find a delimiter that straddles two of them.
class CMultipartReader {
public:
    // Longest header block of one part.
    static constexpr size_t kMaxPartHeader = 16 * 1024;
    // Longest "rpath" value taken.
    static constexpr size_t kMaxRelativePath = 2048;

    // The boundary parameter of a Content-Type value, its quotes removed; false when the type is
    // not multipart/form-data or the boundary is missing, empty or longer than 70 characters.
    static bool BoundaryOf(const CStdStr& content_type, CStdStr& boundary);
    // The file name of a Content-Disposition value: the filename parameter, unquoted, cut after
    // the last "\\" or "/". Sets has_file when the parameter is there (even empty). A name whose
    // quotes a raw line break left open ends with that break.
    static CStdStr FileNameOf(const CStdStr& disposition, bool& has_file);
    // The name parameter of a Content-Disposition value.
    static CStdStr FieldNameOf(const CStdStr& disposition);

    CMultipartReader(const CStdStr& boundary, IMultipartSink& sink, size_t max_kept);

    // Takes the next bytes of the body; false once the reader has failed (sink refusal, a part
    // header too long, a malformed delimiter line, or the kept text beyond max_kept).
    bool Feed(const char* data, size_t length);

    bool Done() const { return m_state == State::Done; }
    bool Failed() const { return m_state == State::Failed; }
    // Why the body is malformed, as a clause for a reply ("its lines end ..."); nullptr while it
    // is not, and when the sink refused.
    const char* Malformed() const { return m_pMalformed; }
    // A file part has begun and has not been ended by a valid delimiter line.
    bool InFile() const { return m_bFile; }
    const CStdStr& Kept() const { return m_strKept; }

private:
    enum class State { Preamble, DelimiterEnd, Headers, Data, Done, Failed };

    bool Step();
    bool StartPart(const std::string& headers);
    // The delimiter line after a part checked out: the part is complete.
    bool EndPart();
    bool EmitData(size_t length);
    bool Keep(const char* data, size_t length);
    bool Fail(const char* malformed = nullptr);
    size_t FindDelimiter() const;

    std::string m_delimiter;  // "\r\n--" + boundary
    IMultipartSink& m_sink;
    size_t m_nMaxKept;
    State m_state = State::Preamble;
    std::string m_buffer;
    CStdStr m_strKept;
    const char* m_pMalformed = nullptr;
    bool m_bFile = false;      // the current part is a file being written
    bool m_bSkipped = false;   // the current part is a file part without a name
    bool m_bRelative = false;  // the current part is the "rpath" field
    std::string m_strField;    // the "rpath" value gathered so far
    CStdStr m_strRelative;     // the last complete "rpath" value, for the next file part
};
