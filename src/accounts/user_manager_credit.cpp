/*
 * Keeps the transfer statistics of users and their groups, and the upload/download credit that
 * decides whether a user may download. Credit is counted either in bytes or in files, as the user
 * record says; uploads earn it at the ratio D/U and downloads spend it. In file mode, pending
 * downloads are also held against the credit before they are charged. The update methods work on
 * cached records under the account mutex and do nothing for a user who is not cached. They write
 * nothing to the store themselves but set StatisticsChanged on the user.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"

namespace {

// Compared with the plain int in the user record, so the numbers must keep their meaning.
enum RatioCountMethod : int {
    RATIO_COUNT_FILES = 0,
    RATIO_COUNT_BYTES = 1,
};

// "*" any run and "?" one character; every other character that means something in an
// expression is taken literally.
CStdStr PatternToExpression(const CStdStr& pattern) {
    // The dot must be escaped first, because the replacements for "*" and "?" bring in dots of
    // their own. "*.tm?" becomes "*\.tm?", then ".*\.tm?", and finally ".*\.tm.".
    static const char* const kReplacements[][2] = {
        {".", "\\."}, {"*", ".*"},  {"?", "."},   {"+", "\\+"}, {"$", "\\$"}, {"^", "\\^"},
        {"[", "\\["}, {"]", "\\]"}, {"(", "\\("}, {")", "\\)"}, {"{", "\\{"}, {"}", "\\}"},
    };
    CStdStr expression = pattern;
    for (const auto& replacement : kReplacements) {
        expression.Replace(replacement[0], replacement[1]);
    }
    // The file name is lowered as well before matching, so patterns ignore case.
    expression.MakeLower();
    return expression;
}

// A file whose name matches one of the user's patterns neither earns nor spends credit.
bool IsRatioExempt(const CUser& user, const CStdStr& path) {
    if (user.RatioUnlimitFile.empty()) {
        return false;
    }
    CStdStr name = path;
    name.MakeLower();
    // Only the last part of the path is matched: "/Music/Demo.MP3" is tested as "demo.mp3". A path
    // without a slash is used whole.
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.Mid(static_cast<int>(slash) + 1);
    }
    return std::any_of(
        user.RatioUnlimitFile.begin(), user.RatioUnlimitFile.end(),
        [&](const CStdStr& pattern) { return g_CheckRegex(name, PatternToExpression(pattern)); });
}

// Decides whether a transfer touches the credit at all. Each update method passes the counting
// method it serves, so byte and file updates for the same transfer cannot both change the credit.
bool CountsRatio(const CUser& user, int method, const CStdStr& path) {
    return user.EnableRatio && user.RatioCountMethod == method && !IsRatioExempt(user, path);
}

// A ratio stored as 0 or below counts as 1, and the cached record keeps the repair.
void RepairRatio(CUser& user) {
    // The upload side is used as a divisor, so this has to run before any credit is worked out
    // from the ratio.
    user.RatioUpload = std::max(user.RatioUpload, 1);
    user.RatioDownload = std::max(user.RatioDownload, 1);
}

int64_t SaturatingAdd(int64_t value, int64_t amount) {
    int64_t sum = 0;
    if (__builtin_add_overflow(value, amount, &sum)) {
        // An addition can overflow only when both operands have the same sign, so the sign of the
        // amount tells which limit was passed. Adding 10 to the maximum less 5 gives the maximum.
        return amount > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

}  // namespace

// Bytes need a credit of at least the size. Files need at least one credit that is not reserved:
// with credit 3 and 2 pending one more download may start, with 3 pending none.
bool CUserManager::HasSufficientCredit(const CStdStr& user_name, int64_t size) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    if (const CUser* user = GetUserExist(user_name)) {
        if (!user->EnableRatio) {
            return true;
        }
        if (user->RatioCountMethod != RATIO_COUNT_FILES) {
            return user->CurrentCredit >= size;
        }
        return user->CurrentCredit - user->PendingDownloadFiles > 0;
    }
    // A user without a cached record is let through only if the domain has LDAP enabled; without
    // valid options the answer is false.
    OptionsPtr options = Options();
    return options.valid() && options->GetOptionVal(DomainOption::LDAP_Enable) == 1;
}

// The text stays empty for an unknown user or one without a ratio. In file mode the pending
// downloads are deducted, so the figure agrees with what HasSufficientCredit tests.
void CUserManager::GetCurrentCredit(const CStdStr& user_name, CStdStr& text) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    text.clear();
    const CUser* user = GetUserExist(user_name);
    if (!user || !user->EnableRatio) {
        return;
    }
    if (user->RatioCountMethod == RATIO_COUNT_FILES) {
        text.Format("Using U/D Ratio %d/%d. Current credit %lld, counting files over all sessions.",
                    user->RatioUpload, user->RatioDownload,
                    static_cast<long long>(user->CurrentCredit - user->PendingDownloadFiles));
    } else {
        text.Format(
            "Using U/D Ratio %d/%d. Current credit %lld bytes, counting bytes over all sessions.",
            user->RatioUpload, user->RatioDownload, static_cast<long long>(user->CurrentCredit));
    }
}

void CUserManager::UpdateTotalReceiveByte(const CStdStr& user_name, int64_t bytes,
                                          const CStdStr& path) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    // The totals count every reported byte, including files exempt from the ratio; the exemption
    // concerns the credit alone.
    user->TotalReceivedBytes = SaturatingAdd(user->TotalReceivedBytes, bytes);
    for (CGroup* group : CachedGroups(*user)) {
        group->Total_Receive_Bytes = SaturatingAdd(group->Total_Receive_Bytes, bytes);
    }
    if (CountsRatio(*user, RATIO_COUNT_BYTES, path)) {
        RepairRatio(*user);
        // Multiplying before dividing keeps the precision, and 128 bits keep the product from
        // overflowing. At U/D 3/1, 1000 bytes earn 333; the fraction is dropped on each call. The
        // sum is then clamped to the 64-bit range.
        const __int128 earned =
            static_cast<__int128>(bytes) * user->RatioDownload / user->RatioUpload;
        const __int128 credit = static_cast<__int128>(user->CurrentCredit) + earned;
        user->CurrentCredit = static_cast<int64_t>(std::clamp<__int128>(
            credit, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
    }
    user->StatisticsChanged = true;
}

void CUserManager::UpdateTotalSendByte(const CStdStr& user_name, int64_t bytes,
                                       const CStdStr& path) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    user->TotalSentBytes = SaturatingAdd(user->TotalSentBytes, bytes);
    for (CGroup* group : CachedGroups(*user)) {
        group->Total_Send_Bytes = SaturatingAdd(group->Total_Send_Bytes, bytes);
    }
    if (CountsRatio(*user, RATIO_COUNT_BYTES, path)) {
        // Credit stops at 0 instead of becoming a debt: from 500, sending 200 leaves 300 and
        // sending 700 leaves 0. A negative byte count is charged as nothing.
        user->CurrentCredit =
            bytes >= user->CurrentCredit ? 0 : user->CurrentCredit - std::max<int64_t>(bytes, 0);
    }
    user->StatisticsChanged = true;
}

void CUserManager::UpdateReceiveFile(const CStdStr& user_name, int count, const CStdStr& path) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    user->FileUpload += count;
    for (CGroup* group : CachedGroups(*user)) {
        group->File_Upload += count;
    }
    if (CountsRatio(*user, RATIO_COUNT_FILES, path)) {
        RepairRatio(*user);
        const int upload = user->RatioUpload;
        const int download = user->RatioDownload;
        ++user->UncreditedUploadFiles;
        // Integer division gives the whole part at once. At U/D 3/7 each upload earns 2, and the
        // third adds the remaining 1, which makes 7. At 2/1 the first earns 0 and the second 1.
        user->CurrentCredit = SaturatingAdd(user->CurrentCredit, download / upload);
        // Testing for "at least" also closes the round if the upload side of the ratio was lowered
        // while uploads were being counted.
        if (user->UncreditedUploadFiles >= upload) {
            // Every upload earned the whole part of D / U; the remainder is due once per U
            // uploads, so that U uploads earn exactly D.
            user->CurrentCredit =
                SaturatingAdd(user->CurrentCredit, download - upload * (download / upload));
            user->UncreditedUploadFiles = 0;
        }
    }
    user->StatisticsChanged = true;
}

void CUserManager::UpdataSendFile(const CStdStr& user_name, int count, const CStdStr& path) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    user->FileDownload += count;
    for (CGroup* group : CachedGroups(*user)) {
        group->File_Download += count;
    }
    if (CountsRatio(*user, RATIO_COUNT_FILES, path)) {
        // Each call costs one file of credit, down to 0. The reservation is separate and is
        // released through UpdataSendTempFile.
        user->CurrentCredit = std::max<int64_t>(user->CurrentCredit - 1, 0);
    }
    user->StatisticsChanged = true;
}

// Moves the reservation by step, positive to reserve and negative to release, and leaves
// CurrentCredit alone. Both calls for one download need the same path: if the exemption applied to
// only one of them, the reservation would not balance.
void CUserManager::UpdataSendTempFile(const CStdStr& user_name, int step, const CStdStr& path) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    if (CountsRatio(*user, RATIO_COUNT_FILES, path)) {
        // An end reported twice must not leave credit reserved below nothing.
        user->PendingDownloadFiles = std::max(user->PendingDownloadFiles + step, 0);
    }
    user->StatisticsChanged = true;
}

// Failed transfers only count in the statistics; neither this method nor its download counterpart
// changes the credit.
void CUserManager::UpdateReceiveFailedFile(const CStdStr& user_name, int step) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    user->FailedUpload += step;
    for (CGroup* group : CachedGroups(*user)) {
        group->Failed_Upload += step;
    }
    user->StatisticsChanged = true;
}

void CUserManager::UpdataSendFailedFile(const CStdStr& user_name, int step) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    user->FailedDownload += step;
    for (CGroup* group : CachedGroups(*user)) {
        group->Failed_Download += step;
    }
    user->StatisticsChanged = true;
}
