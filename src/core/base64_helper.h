#pragma once

#include <string>

namespace MUtils {

// Base64 for mail: standard alphabet, "=" padding, CR LF after every 76 characters.
class Base64Helper {
public:
    static std::string encode(const std::string& bytes);

private:
    static const char m_Base64_Table[65];
};

}  // namespace MUtils
