#pragma once

#include <string>
#include <vector>

#include "core/std_string.h"

// A mail goes to at most this many receivers.
constexpr size_t kMaxEventMailReceivers = 49;

// The receivers of an event mail: the text split at commas, blanks and line breaks dropped,
// empty pieces skipped, at most kMaxEventMailReceivers kept. A piece that is not a plain
// address (one "@", no quotes, brackets, controls or blanks) goes to rejected instead.
std::vector<std::string> g_EventMailReceivers(const CStdStr& text,
                                              std::vector<std::string>* rejected = nullptr);

// The text with every CR and LF removed: a header value expanded from client text cannot add
// header lines.
CStdStr g_StripLineBreaks(const CStdStr& text);

// Sends one event mail through the SMTP record the domain's SMTP_Name names and writes the
// outcome to the domain's log. Blocks for the whole SMTP dialogue.
void SendMail(CStdStr receivers, CStdStr subject, CStdStr body, CStdStr attachment, int priority,
              const CStdStr& domain);

void SendMailComplete(const CStdStr& receivers, const CStdStr& subject, const CStdStr& body,
                      const CStdStr& attachment, int priority, const CStdStr& sender_address,
                      const CStdStr& sender_name, const CStdStr& host, int port,
                      const CStdStr& user, const CStdStr& password, bool need_auth, bool use_tls,
                      const CStdStr& domain, bool allow_self_signed = false,
                      bool allow_plain_auth = false);
