/*
 * Words a quota reply from two byte counts, each rounded down in its own unit: 1023 reads "1023
 * bytes", 2047 reads "1 KB".
 */
#include "ftp/quota_line.h"

namespace {

constexpr int64_t kKilobyte = 1024;

CStdStr QuotaSize(int64_t bytes) {
    CStdStr text;
    if (bytes >= 0 && bytes < kKilobyte) {
        text.Format("%lld bytes", static_cast<long long>(bytes));
    } else {
        text.Format("%lld KB", static_cast<long long>(bytes / kKilobyte));
    }
    return text;
}

}  // namespace

CStdStr g_QuotaLine(const char* prefix, int64_t maximum, int64_t used) {
    return CStdStr(prefix) + "Maximum disk quota limited to " + QuotaSize(maximum) +
           ", already used " + QuotaSize(used) + ".";
}
