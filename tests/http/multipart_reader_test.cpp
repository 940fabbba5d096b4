#include "http/multipart_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(MultipartReaderTest, BoundaryAndNamesComeFromTheHeaderValues) {
    struct BoundaryRow {
        std::string content_type;
        const char* boundary;  // nullptr: refused
    };
    const BoundaryRow boundaries[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=\"q\"", "q"},
        {"multipart/form-data; boundary=\"\"", nullptr},
        {"multipart/form-data; boundary=\"unterminated", nullptr},
        {"multipart/mixed; boundary=abc", nullptr},
        {"multipart/form-data", nullptr},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), nullptr},
    };
    for (const BoundaryRow& row : boundaries) {
        SCOPED_TRACE(row.content_type);
        CStdStr boundary;
        EXPECT_EQ(CMultipartReader::BoundaryOf(row.content_type, boundary),
                  row.boundary != nullptr);
        if (row.boundary) {
            EXPECT_EQ(boundary, row.boundary);
        }
    }
    struct NameRow {
        const char* disposition;
        const char* name;
        bool has_file;
    };
    const NameRow names[] = {
        {"form-data; name=\"f\"; filename=\"a.txt\"", "a.txt", true},
        {"form-data; name=\"f\"; filename=\"C:\\Users\\ann\\a.txt\"", "a.txt", true},
        {"form-data; name=\"f\"; filename=\"dir/sub/a.txt\"", "a.txt", true},
        // A slash after the last backslash still ends a folder: the name is never a path.
        {"form-data; name=\"f\"; filename=\"C:\\x\\sub/../a.txt\"", "a.txt", true},
        {"form-data; name=\"f\"; filename=\"dir/\"", "", true},
        {"form-data; name=\"f\"; filename=\"\"", "", true},
        {"form-data; name=\"rpath\"", "", false},
        // The escapes browsers use inside the quoted name; other percent signs stay.
        {"form-data; name=\"f\"; filename=\"say %22hi%22.txt\"", "say \"hi\".txt", true},
        {"form-data; name=\"f\"; filename=\"a%0D%0Ab\"", "a\r\nb", true},
        {"form-data; name=\"f\"; filename=\"100%25 %2F.txt\"", "100%25 %2F.txt", true},
        // A raw line break ended the line inside the quotes: a file whose name keeps the break.
        {"form-data; name=\"f\"; filename=\"a", "a\r\n", true},
        {"form-data; name=\"f\"; filename=\"C:\\x\\..\\b/c", "c\r\n", true},
        {"form-data; name=\"f", "", false},
    };
    for (const NameRow& row : names) {
        SCOPED_TRACE(row.disposition);
        bool has_file = false;
        EXPECT_EQ(CMultipartReader::FileNameOf(row.disposition, has_file), row.name);
        EXPECT_EQ(has_file, row.has_file);
    }
    EXPECT_EQ(CMultipartReader::FieldNameOf("form-data; name=\"rpath\""), "rpath");
}

// What the reader told its sink, as text: B[name] at a file's start, its bytes, E at its end.
class EventSink : public IMultipartSink {
public:
    bool OnFileBegin(const CStdStr& file_name, const CStdStr&) override {
        events += "B[" + file_name + "]";
        return true;
    }
    bool OnFileData(const char* data, size_t length) override {
        events.append(data, length);
        return true;
    }
    bool OnFileEnd() override {
        events += "E";
        return true;
    }
    std::string events;
};

// Bodies that are no well-formed multipart body fail with a reason for the reply, whatever the
// chunking, and a file part is ended only by a whole delimiter line.
TEST(MultipartReaderTest, MalformedBodiesFailWithTheirReason) {
    const std::string part = "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"";
    struct Row {
        const char* name;
        std::string body;
        const char* malformed;  // nullptr: the body is read whole
        std::string events;
        bool in_file;
    };
    const std::vector<Row> rows = {
        {"well formed, with padding after a delimiter",
         "--xYz \t\r\n" + part + "\r\n\r\nabc\r\n--xYz--\r\n", nullptr, "B[a.txt]abcE", false},
        {"lines ending with LF alone", "--xYz\n" + part + "\n\nabc\n--xYz--\n",
         "its lines end with LF alone instead of CR LF", "", false},
        {"a data line beginning with the boundary",
         "--xYz\r\n" + part + "\r\n\r\nabc\r\n--xYzNOT\r\ndef\r\n--xYz--\r\n",
         "a line in it begins with the boundary but is no boundary line", "B[a.txt]abc", true},
        {"a part header without end",
         "--xYz\r\n" + part + "\r\n" + std::string(CMultipartReader::kMaxPartHeader, 'h'),
         "the header of a part in it is too long", "", false},
        {"form fields beyond what is kept",
         "--xYz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + std::string(300, 'n') +
             "\r\n--xYz--\r\n",
         "its form fields are larger than the server keeps", "", false},
    };
    for (const Row& row : rows) {
        for (const size_t chunk : {row.body.size(), size_t(1), size_t(5)}) {
            SCOPED_TRACE(std::string(row.name) + ", chunk " + std::to_string(chunk));
            EventSink sink;
            CMultipartReader reader("xYz", sink, 256);
            for (size_t at = 0; at < row.body.size() && !reader.Failed(); at += chunk) {
                reader.Feed(row.body.data() + at, std::min(chunk, row.body.size() - at));
            }
            EXPECT_EQ(reader.Failed(), row.malformed != nullptr);
            EXPECT_EQ(reader.Done(), row.malformed == nullptr);
            EXPECT_STREQ(reader.Malformed() ? reader.Malformed() : "",
                         row.malformed ? row.malformed : "");
            EXPECT_EQ(sink.events, row.events);
            EXPECT_EQ(reader.InFile(), row.in_file);
        }
    }
}

}  // namespace
