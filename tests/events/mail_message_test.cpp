/*
 * Checks how a mail is rendered, from the values put into a MailInfo to the exact text that
 * MailWrapper hands out: header block, envelope addresses, MIME parts and end mark. The wrapper
 * works on the info through a pointer, so the info and its parts have to outlive it, and a later
 * change to the info shows in what it renders. Receivers and parts are walked with a cursor: a
 * traverse call starts it, a has-more call guards it, and a next call returns one item and moves
 * on. Two fixtures restore the time zone and supply files to attach.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64_helper.h"
#include "events/mail_message.h"

namespace {

using SMailer::AppOctStrmContent;
using SMailer::MailInfo;
using SMailer::MailWrapper;
using SMailer::TextHtmlContent;
using SMailer::TextPlainContent;

// The form of an encoded word in a mail header: the character set, B for Base64, then the data.
std::string encodedWord(const std::string& bytes) {
    return "=?UTF-8?B?" + MUtils::Base64Helper::encode(bytes) + "?=";
}

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Splits a rendered text at CR LF; a bare CR or LF stays inside its line.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The step of 2 skips both CR and LF.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    // The rest after the last break is kept even when it is empty, so "a\r\n" gives "a" and "".
    lines.push_back(text.substr(start));
    return lines;
}

// The header with its Date line replaced, which depends on the clock.
std::string headerWithoutDate(MailWrapper& wrapper) {
    // The pattern stops at the first CR, so only the Date line is replaced and the lines after it
    // stay.
    return std::regex_replace(std::string(wrapper.getHeader()), std::regex("Date: [^\r]*\r\n"),
                              "Date: *\r\n");
}

TEST(MailMessageTest, BaseNameTakesTheLastComponent) {
    struct Row {
        const char* name;
        const char* path;
        const char* expected;
    };
    // A slash at the end belongs to the result, unlike with the POSIX basename: "a/b/" gives "b/"
    // and not "b". A path of slashes alone gives a single one.
    const Row rows[] = {
        {"file in a directory", "dir/file.txt", "file.txt"},
        {"absolute path", "/var/data/report.pdf", "report.pdf"},
        {"doubled slashes", "a//b", "b"},
        {"trailing slash stays", "a/b/", "b/"},
        {"rooted with trailing slash", "/x/", "x/"},
        {"only one slash", "/", "/"},
        {"only slashes", "///", "/"},
        {"no slash", "name", "name"},
        {"empty path", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(base_name(row.path), row.expected);
        // base_filename writes into the caller's buffer. The result is a piece of the path, so the
        // path's length plus one byte for the terminator is enough, also for the empty path.
        std::vector<char> buffer(std::strlen(row.path) + 1);
        EXPECT_STREQ(base_filename(buffer.data(), row.path), row.expected);
    }
}

TEST(MailMessageTest, SubjectIsEncodedAndFoldedAtCharacterBoundaries) {
    const std::string e = "\xC3\xA9";         // é, two bytes
    const std::string euro = "\xE2\x82\xAC";  // €, three bytes
    const std::string ascii300 = repeat("a", 300);
    struct Row {
        const char* name;
        std::string subject;
        std::string expected;
    };
    // An encoded word takes at most 40 bytes of text and ends between characters. 38 letters and
    // the two bytes of é make 40 and fit; 39 letters make 41, so é moves on. After 38 letters the
    // three-byte € does not fit either, and the first word ends at 38. Of 30 € signs, 13 fill 39
    // bytes, which gives words of 13, 13 and 4.
    const Row rows[] = {
        {"ascii is written raw", "Upload done", "Upload done"},
        {"ascii is cut to 256 bytes", ascii300, ascii300.substr(0, 256)},
        {"line breaks in ascii are dropped", "Hi\r\nBcc: victim@example.org",
         "HiBcc: victim@example.org"},
        {"40 bytes with a multi-byte character give one word", repeat("a", 38) + e,
         encodedWord(repeat("a", 38) + e)},
        {"41 bytes give two words on two lines", repeat("a", 39) + e,
         encodedWord(repeat("a", 39)) + "\r\n " + encodedWord(e)},
        {"a character across the 40-byte mark moves whole to the next word",
         repeat("a", 38) + euro + "b",
         encodedWord(repeat("a", 38)) + "\r\n " + encodedWord(euro + "b")},
        {"three words", repeat(euro, 30),
         encodedWord(repeat(euro, 13)) + "\r\n " + encodedWord(repeat(euro, 13)) + "\r\n " +
             encodedWord(repeat(euro, 4))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MailInfo info;
        info.setSubject(row.subject);
        EXPECT_EQ(info.getSubject(), row.expected);
    }
}

TEST(MailMessageTest, LongSubjectIsCutToWholeCharacters) {
    MailInfo info;
    // 201 + 2 * 30 bytes: byte 256 falls inside a character.
    info.setSubject(repeat("a", 201) + repeat("\xC3\xA9", 30));
    const std::string encoded = info.getSubject();
    MailInfo copy;
    // 27 is the number of two-byte characters that fit whole: 201 + 2 * 27 = 255 bytes. The 28th
    // would need a 257th byte, so it is dropped and not cut in half.
    copy.setSubject(repeat("a", 201) + repeat("\xC3\xA9", 27));
    EXPECT_EQ(encoded, copy.getSubject());
}

// TZ belongs to the whole process, so its value is saved before each test and put back afterwards.
// hadZone_ is kept apart from the text because an unset TZ and an empty one mean different things.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        hadZone_ = zone != nullptr;
        if (hadZone_) {
            // Copied into a string, because a later setenv may invalidate the pointer that getenv
            // returned.
            savedZone_ = zone;
        }
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps the zone in its own state, and tzset makes it read TZ again. Without
        // it, later local times might still use the zone of the test.
        tzset();
    }
    static void useZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool hadZone_ = false;
    std::string savedZone_;
};

TEST_F(TimeZoneTest, DateCarriesTheRealOffset) {
    struct Row {
        const char* name;
        const char* zone;
        const char* offset;
    };
    // POSIX zone strings count hours west of Greenwich as positive, so the sign is the opposite of
    // the one in the mail: "NPT-5:45" lies ahead of UTC and gives "+0545", and "NST+3:30" gives
    // "-0330". Such strings carry their own rule, so no zone files are needed and no daylight
    // saving applies.
    const Row rows[] = {
        {"UTC", "UTC0", "+0000"},
        {"quarter hour ahead", "NPT-5:45", "+0545"},
        {"half hour behind", "NST+3:30", "-0330"},
        {"more than twelve hours ahead", "LINT-14", "+1400"},
        {"whole hours behind", "EST+5", "-0500"},
    };
    MailInfo info;
    MailWrapper wrapper(&info);
    // The names of days and months must be the English ones, and a day below 10 still has two
    // digits.
    const std::regex shape(
        R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        useZone(row.zone);
        const std::string date = wrapper.prepareDate();
        EXPECT_TRUE(std::regex_match(date, shape)) << date;
        // The offset is the sign and the four digits at the very end.
        EXPECT_EQ(date.substr(date.size() - 5), row.offset);
    }
}

TEST(MailMessageTest, HeaderBlockHasTheLinesInOrder) {
    MailInfo info;
    info.setSenderName("Tulm Server");
    info.setSenderAddress("server@example.org");
    // Added before adam but expected after him, since the To line is ordered by receiver name.
    info.addReceiver("zoe@example.org", "zoe@example.org");
    info.addReceiver("adam@example.org", "adam@example.org");
    info.setReplyTo("help@example.org");
    info.setSubject("Upload done");
    info.setPriority(SMailer::Priority::important);
    MailWrapper wrapper(&info);
    // The empty line that separates the header from the parts is included in what getHeader
    // returns.
    EXPECT_EQ(headerWithoutDate(wrapper),
              "From: \"Tulm Server\" <server@example.org>\r\n"
              "To: \"adam@example.org\" <adam@example.org>, \"zoe@example.org\" "
              "<zoe@example.org>\r\n"
              "Date: *\r\n"
              "Reply-to: \"help@example.org\" <help@example.org>\r\n"
              "Subject: Upload done\r\n"
              "X-Mailer: TulmFTP Mailer\r\n"
              "X-Priority: 1\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n"
              "\r\n");
}

TEST(MailMessageTest, SparseDescriptionRendersEmptyFields) {
    MailInfo info;
    info.setSenderAddress("server@example.org");
    MailWrapper wrapper(&info);
    // A missing sender name drops the quoted part and a missing reply address drops its whole
    // line, while To and Subject stay as lines without a value. The priority is 3 unless it is
    // set.
    EXPECT_EQ(headerWithoutDate(wrapper),
              "From: <server@example.org>\r\n"
              "To: \r\n"
              "Date: *\r\n"
              "Subject: \r\n"
              "X-Mailer: TulmFTP Mailer\r\n"
              "X-Priority: 3\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n"
              "\r\n");
    // Without receivers the result is an empty string and not an empty pair of angle brackets.
    EXPECT_EQ(wrapper.getFirstReceiverAddress(), "");
    wrapper.traverseReceiver();
    EXPECT_FALSE(wrapper.hasMoreReceiver());
}

// Entries with the same name keep the order in which they were added: b2 comes before b1, although
// the addresses alone would sort the other way.
TEST(MailMessageTest, ReceiversFollowNameOrderAndKeepDuplicates) {
    MailInfo info;
    info.addReceiver("b", "b2@example.org");
    info.addReceiver("a", "a@example.org");
    info.addReceiver("b", "b1@example.org");
    info.addReceiver("\xC3\xA9", "high@example.org");  // bytes above 0x7F sort last
    MailWrapper wrapper(&info);
    std::vector<std::string> envelope;
    for (wrapper.traverseReceiver(); wrapper.hasMoreReceiver();) {
        envelope.push_back(wrapper.nextReceiverAddress());
    }
    EXPECT_EQ(envelope, (std::vector<std::string>{"<a@example.org>", "<b2@example.org>",
                                                  "<b1@example.org>", "<high@example.org>"}));
    // The same receiver as the first one of the walk, but without the angle brackets that
    // nextReceiverAddress puts around it.
    EXPECT_EQ(wrapper.getFirstReceiverAddress(), "a@example.org");

    // Replaces all four receivers with this one instead of adding a fifth.
    info.setReceiver("only", "only@example.org");
    EXPECT_EQ(wrapper.prepareTo(), "\"only\" <only@example.org>");
    // Neither the new list nor the rendering of the To line leaves a receiver pending, so walking
    // the new list needs another traverseReceiver.
    EXPECT_FALSE(wrapper.hasMoreReceiver());
}

TEST(MailMessageTest, LineBreaksCannotAddHeadersOrCommands) {
    struct Row {
        const char* name;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*fill)(MailInfo&);
    };
    const Row rows[] = {
        {"sender name", [](MailInfo& m) { m.setSenderName("Server\r\nInjected: sender-name"); }},
        {"sender address",
         [](MailInfo& m) { m.setSenderAddress("s@example.org>\r\nInjected: sender"); }},
        {"receiver name", [](MailInfo& m) { m.addReceiver("r\nInjected: name", "r@example.org"); }},
        {"receiver address",
         [](MailInfo& m) { m.addReceiver("r", "r@example.org>\r\nInjected: rcpt"); }},
        {"reply-to", [](MailInfo& m) { m.setReplyTo("h@example.org\rInjected: reply"); }},
        {"priority", [](MailInfo& m) { m.setPriority("3\r\nInjected: priority"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MailInfo info;
        // Ordinary values come first, so each case renders a full header; fill then replaces or
        // adds the one field under test.
        info.setSenderAddress("s@example.org");
        info.addReceiver("x", "x@example.org");
        row.fill(info);
        MailWrapper wrapper(&info);
        // Collects the addresses used outside the header, where a line break would end the SMTP
        // command they stand in.
        std::string wire = wrapper.getSenderAddress();
        for (wrapper.traverseReceiver(); wrapper.hasMoreReceiver();) {
            wire += wrapper.nextReceiverAddress();
        }
        wire += wrapper.getFirstReceiverAddress();
        EXPECT_EQ(wire.find_first_of("\r\n"), std::string::npos) << wire;
        const std::string header = wrapper.getHeader();
        // The text is already cut at CR LF, so a break still found inside a line is a bare one.
        // The word "Injected" may remain inside a value, but no line may begin with it.
        for (const std::string& line : crlfLines(header)) {
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            EXPECT_NE(line.rfind("Injected", 0), 0u) << line;
        }
    }
}

// Gives each test a folder of its own under the system's temporary directory. The process id keeps
// test programs running side by side apart, and tests within one process can share the name
// because TearDown removes the folder.
class PartTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("mail_message_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        // Binary mode keeps the bytes as given. The stream is a temporary and closes at the end of
        // the statement, so the file is complete when its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(PartTest, PartTextsCarryTheirHeaders) {
    TextHtmlContent html("<b>done</b>", "utf-8");
    TextPlainContent plain("done", "utf-8");
    AppOctStrmContent attachment(writeFile("report.txt", "hello"));
    MailInfo info;
    info.addMimeContent(&html);
    info.addMimeContent(&plain);
    info.addMimeContent(&attachment);
    MailWrapper wrapper(&info);
    std::vector<std::string> parts;
    // The parts come out in the order in which they were added.
    for (wrapper.traverseContent(); wrapper.hasMoreContent();) {
        parts.push_back(wrapper.nextContent());
    }
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0],
              "--#BOUNDARY#\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n"
              "PGI+ZG9uZTwvYj4=\r\n\r\n");
    EXPECT_EQ(parts[1],
              "--#BOUNDARY#\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n"
              "ZG9uZQ==\r\n\r\n");
    // Only the last component of the path is sent as the name, so the local folder does not appear
    // in the mail.
    EXPECT_EQ(parts[2],
              "--#BOUNDARY#\r\n"
              "Content-Type: application/octet-stream; name=\"report.txt\"\r\n"
              "Content-Disposition: attachment; charset=utf-8; filename=\"report.txt\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n"
              "aGVsbG8=\r\n\r\n");
    // The boundary with two more dashes closes the multipart body. The line with a single dot is
    // the end mark of the message data in SMTP.
    EXPECT_EQ(wrapper.getEnd(), "\r\n--#BOUNDARY#--\r\n.\r\n");
}

TEST_F(PartTest, AttachmentBodyIsEmptyWhenTheFileCannotBeSent) {
    // The test uses the class's own constant, so files of exactly limit and limit + 1 bytes stay
    // on both sides of the border if the constant changes.
    const auto limit = static_cast<std::size_t>(AppOctStrmContent::kMaxAttachmentBytes);
    const std::string atLimit = writeFile("at_limit.bin", std::string(limit, 'x'));
    const std::string overLimit = writeFile("over_limit.bin", std::string(limit + 1, 'x'));
    // On Linux a directory can be opened for reading and fails only at the read, so it needs a
    // case apart from the missing file.
    std::filesystem::create_directories(dir_ / "folder");
    struct Row {
        const char* name;
        std::string path;
        bool sent;
    };
    const Row rows[] = {
        {"exactly 10 MiB is sent", atLimit, true},
        {"one byte more is not", overLimit, false},
        {"missing file", (dir_ / "missing.bin").string(), false},
        {"directory", (dir_ / "folder").string(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppOctStrmContent attachment(row.path);
        const std::string body = attachment.getContent();
        if (row.sent) {
            EXPECT_EQ(body, MUtils::Base64Helper::encode(std::string(limit, 'x')));
        } else {
            EXPECT_EQ(body, "");
        }
        // The file name is still announced when the body is empty, so the receiver can see which
        // attachment did not come along.
        EXPECT_NE(attachment.getDisposition().find("filename=\""), std::string::npos);
    }
}

TEST_F(PartTest, FileNameWithLineBreaksStaysInItsHeader) {
    // Uploaded file names are chosen by clients and may hold CR and LF.
    AppOctStrmContent attachment(writeFile("evil\r\nBcc: victim@example.org.txt", "x"));
    MailInfo info;
    info.addMimeContent(&attachment);
    MailWrapper wrapper(&info);
    // Puts the cursor on the first part; nextContent depends on it.
    wrapper.traverseContent();
    const std::string part = wrapper.nextContent();
    // CR and LF are dropped and the rest of the name is kept, so both pieces join within the
    // quotes.
    EXPECT_NE(part.find("filename=\"evilBcc: victim@example.org.txt\"\r\n"), std::string::npos);
    for (const std::string& line : crlfLines(part)) {
        // A line that begins with "Bcc" would be a header of its own in this part.
        EXPECT_NE(line.rfind("Bcc", 0), 0u) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

}  // namespace
