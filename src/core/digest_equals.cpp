#include "core/digest_equals.h"

#include <openssl/crypto.h>

bool g_DigestEquals(const std::string& a, const std::string& b) {
    // The length of a stored digest only tells its form, which is no secret.
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
