/*
 * Turns bytes into Base64 text three at a time; a short last group is filled up with padding.
 */
#include "core/base64_helper.h"

namespace MUtils {

const char Base64Helper::m_Base64_Table[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Helper::encode(const std::string& bytes) {
    constexpr size_t kLineLength = 76;
    const size_t groups = (bytes.size() + 2) / 3;
    std::string out;
    // 57 bytes make 19 groups, so 76 characters and one line break: 78 are reserved.
    out.reserve(groups * 4 + (groups * 4 / kLineLength) * 2);

    size_t line = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = left > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const unsigned b2 = left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        out += m_Base64_Table[b0 >> 2];
        out += m_Base64_Table[((b0 & 0x03) << 4) | (b1 >> 4)];
        out += left > 1 ? m_Base64_Table[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
        out += left > 2 ? m_Base64_Table[b2 & 0x3f] : '=';
        line += 4;
        // 76 is a multiple of 4, so the break falls between groups, also when the text ends right
        // there.
        if (line >= kLineLength) {
            out += "\r\n";
            line = 0;
        }
    }
    return out;
}

}  // namespace MUtils
