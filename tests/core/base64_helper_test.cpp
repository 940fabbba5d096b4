/*
 * Checks the Base64 encoder in two ways: against known input and output pairs, and by the layout
 * of long output, which is broken with CR LF after every 76 characters. The layout test builds its
 * input with Bytes, measures the lines it gets back and then decodes the text with OpenSSL, so
 * that correct line lengths cannot hide wrong content.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64_helper.h"

using MUtils::Base64Helper;

namespace {

std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) {
        // Counts down from 255 to 0 and starts again, so inputs of 256 bytes or more hold every
        // byte value, including those that are negative as signed char.
        bytes[i] = static_cast<char>(255 - i % 256);
    }
    return bytes;
}

// OpenSSL's decoder, as an independent check of what the lines carry.
std::string Decode(std::string text) {
    std::string joined;
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            joined += c;
        }
    }
    std::string out(joined.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(joined.data()),
                                       static_cast<int>(joined.size()));
    // A failed decode returns a negative length and becomes an empty string, which then fails the
    // comparison with the input.
    out.resize(length < 0 ? 0 : static_cast<size_t>(length));
    // EVP_DecodeBlock keeps the zero bytes that stand for the "=" fill.
    const size_t fill = joined.size() - joined.find_last_not_of('=') - 1;
    out.resize(out.size() - std::min(fill, out.size()));
    return out;
}

}  // namespace

TEST(Base64Helper, EncodesTheRfc4648Vectors) {
    struct Case {
        const char* input;
        const char* output;
    };
    const std::vector<Case> cases = {{"", ""},
                                     {"f", "Zg=="},
                                     {"fo", "Zm8="},
                                     {"foo", "Zm9v"},
                                     {"foob", "Zm9vYg=="},
                                     {"fooba", "Zm9vYmE="},
                                     {"foobar", "Zm9vYmFy"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(Base64Helper::encode(row.input), row.output);
    }
    // The length is given because the input ends in a zero byte. These bits also reach the
    // characters + and /.
    EXPECT_EQ(Base64Helper::encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(Base64Helper, BreaksLinesAfterEvery76Characters) {
    struct Case {
        const char* name;
        size_t input_length;
        std::vector<size_t> line_lengths;  // every line but the last ends with CR LF
        bool ends_with_break;
    };
    // 57 bytes fill one line of 76 characters, and a full line gets its break even when nothing
    // follows. 500 bytes make 8 full lines from 456 bytes, and the remaining 44 give 60
    // characters.
    const std::vector<Case> cases = {
        {"one byte", 1, {4}, false},
        {"one short of a line", 54, {72}, false},
        {"exactly one line", 57, {76}, true},
        {"one byte over a line", 58, {76, 4}, false},
        {"two lines", 114, {76, 76}, true},
        {"two lines and a bit", 116, {76, 76, 4}, false},
        {"three lines", 171, {76, 76, 76}, true},
        {"many lines", 500, {76, 76, 76, 76, 76, 76, 76, 76, 60}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string input = Bytes(row.input_length);
        const std::string text = Base64Helper::encode(input);

        std::vector<size_t> lines;
        size_t start = 0;
        size_t end = 0;
        while ((end = text.find("\r\n", start)) != std::string::npos) {
            lines.push_back(end - start);
            start = end + 2;
        }
        // Text that ends with a break leaves nothing here, so no empty line is counted.
        if (start < text.size()) {
            lines.push_back(text.size() - start);
        }
        EXPECT_EQ(lines, row.line_lengths);
        EXPECT_EQ(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0,
                  row.ends_with_break);
        EXPECT_EQ(Decode(text), input);
    }
}
