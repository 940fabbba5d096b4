#include "http/multipart_reader.h"

#include <string>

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
    };
    for (const NameRow& row : names) {
        SCOPED_TRACE(row.disposition);
        bool has_file = false;
        EXPECT_EQ(CMultipartReader::FileNameOf(row.disposition, has_file), row.name);
        EXPECT_EQ(has_file, row.has_file);
    }
    EXPECT_EQ(CMultipartReader::FieldNameOf("form-data; name=\"rpath\""), "rpath");
}

}  // namespace
