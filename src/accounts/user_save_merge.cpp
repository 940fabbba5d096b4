#include "accounts/user_save_merge.h"

namespace {

// Whether the record starts the volume-limit period again against the current one.
bool restarts_limit_period(const CUser& record, const CUser& current) {
    return record.CurLimitUploadSize != current.CurLimitUploadSize ||
           record.CurLimitDownloadLimit != current.CurLimitDownloadLimit ||
           record.LimitResetType != current.LimitResetType;
}

}  // namespace

std::vector<CStdStr> merge_shown_save(const std::vector<SavedField>& fields, const CUser& shown,
                                      const CUser& current, CUser& user) {
    CUser merged = user;
    std::vector<CStdStr> conflicts;
    for (const SavedField& field : fields) {
        // Where the server shows what the person entered, its exact value stays.
        if (field.same(user, shown) || field.same(user, current)) {
            field.take(current, merged);
        } else if (!field.same(current, shown)) {
            conflicts.push_back(field.key);
        }
    }
    // Pages never see digests and pass none; a script that read one is told of a change.
    if (user.Password.empty()) {
        merged.Password = current.Password;
    } else if (!shown.Password.empty() && current.Password != shown.Password &&
               current.Password != user.Password) {
        conflicts.insert(conflicts.begin(), "password");
    }
    if (!restarts_limit_period(merged, current)) {
        merged.LimitResetTime = current.LimitResetTime;
    }
    merged.RatioUnlimitFile = current.RatioUnlimitFile;
    if (conflicts.empty()) {
        user = std::move(merged);
    }
    return conflicts;
}
