#pragma once

#include <cstddef>
#include <list>
#include <map>

#include "core/std_string.h"

// Last component of a path; a trailing slash stays with it ("a/b/" gives "b/").
const char* base_name(const char* path);
// Copies the last component of the path into the buffer, which must hold the whole path.
char* base_filename(char* destination, const char* path);

namespace SMailer {

// One MIME part of a multipart/mixed message. Parts belong to the code that creates them.
class MimeContent {
public:
    explicit MimeContent(const CStdStr& content);
    virtual ~MimeContent() = default;

    virtual CStdStr getType() const = 0;
    // An empty text means the part has no Content-Disposition header.
    virtual CStdStr getDisposition() const;
    virtual CStdStr getTransEncoding() const = 0;
    virtual CStdStr getContent() = 0;

protected:
    CStdStr m_content;
};

class TextPlainContent : public MimeContent {
public:
    TextPlainContent(const CStdStr& text, const CStdStr& charset);

    CStdStr getType() const override;
    CStdStr getTransEncoding() const override;
    CStdStr getContent() override;

private:
    CStdStr m_charset;
};

class TextHtmlContent : public MimeContent {
public:
    TextHtmlContent(const CStdStr& text, const CStdStr& charset);

    CStdStr getType() const override;
    CStdStr getTransEncoding() const override;
    CStdStr getContent() override;

private:
    CStdStr m_charset;
};

// A file attachment; the file is read anew at each getContent.
class AppOctStrmContent : public MimeContent {
public:
    explicit AppOctStrmContent(const CStdStr& filePath);

    CStdStr getType() const override;
    CStdStr getDisposition() const override;
    CStdStr getTransEncoding() const override;
    CStdStr getContent() override;

    static constexpr long long kMaxAttachmentBytes = 10485760;

private:
    CStdStr m_filePath;
    CStdStr m_baseName;
};

struct Priority {
    static const CStdStr important;
    static const CStdStr normal;
    static const CStdStr trivial;
};

class MailInfo {
public:
    // Receiver name to address, in byte order of the names; equal names keep their order.
    using Receivers = std::multimap<CStdStr, CStdStr>;
    using MimeContents = std::list<MimeContent*>;

    static constexpr std::size_t kMaxSubjectBytes = 256;
    static constexpr std::size_t kEncodedWordBytes = 40;

    void setSenderName(CStdStr name) { m_senderName = std::move(name); }
    CStdStr getSenderName() const { return m_senderName; }
    void setSenderAddress(CStdStr address) { m_senderAddress = std::move(address); }
    CStdStr getSenderAddress() const { return m_senderAddress; }
    void setReplyTo(CStdStr address) { m_replyTo = std::move(address); }
    CStdStr getReplyTo() const { return m_replyTo; }

    void addReceiver(const CStdStr& name, const CStdStr& address);
    void setReceiver(const CStdStr& name, const CStdStr& address);
    const Receivers& getReceivers() const { return m_receivers; }

    void setPriority(CStdStr priority) { m_priority = std::move(priority); }
    CStdStr getPriority() const { return m_priority; }

    void setSubject(CStdStr subject) { m_subject = std::move(subject); }
    // The subject as it goes into the header; cuts the stored subject to kMaxSubjectBytes.
    CStdStr getSubject();

    void addMimeContent(MimeContent* content) { m_contents.push_back(content); }
    void clearMimeContents() { m_contents.clear(); }
    const MimeContents& getMimeContents() const { return m_contents; }

    static bool HasMultiBytes(const char* bytes, std::size_t length);

private:
    CStdStr m_senderName;
    CStdStr m_senderAddress;
    CStdStr m_replyTo;
    Receivers m_receivers;
    CStdStr m_priority = Priority::normal;
    CStdStr m_subject;
    MimeContents m_contents;
};

// Renders one MailInfo into the texts the SMTP client sends. The MailInfo must outlive it.
class MailWrapper {
public:
    explicit MailWrapper(MailInfo* mail);

    CStdStr getSenderAddress() const;
    CStdStr prepareName(const CStdStr& name) const;
    CStdStr prepareFrom() const;
    // Uses the receiver cursor: restarts it and leaves it past the last receiver.
    CStdStr prepareTo();
    CStdStr prepareDate() const;
    CStdStr getHeader();

    void traverseReceiver();
    bool hasMoreReceiver() const;
    CStdStr nextReceiverAddress();
    CStdStr getFirstReceiverAddress() const;

    void traverseContent();
    bool hasMoreContent() const;
    CStdStr nextContent();

    CStdStr getEnd() const;

    static const CStdStr _mailer_name;
    static const CStdStr _boundary;

private:
    MailInfo* m_mail;
    MailInfo::Receivers::const_iterator m_receiverCursor;
    CStdStr m_content;
    MailInfo::MimeContents::const_iterator m_contentCursor;
};

}  // namespace SMailer
