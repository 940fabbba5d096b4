/*
 * Runs a table of save scenarios through merge_shown_save, a three-way merge between the record a
 * person was shown, the record as it stands now and the record submitted. Each row starts from the
 * same stored user, applies optional edits to those three copies, then compares the returned
 * conflict names and inspects the submitted record. That record is both input and output: an
 * accepted merge leaves the record to store in it, while the refused save inspected here leaves it
 * as submitted.
 */
#include "accounts/user_save_merge.h"

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

// Named, so that these helpers cannot clash with another test's in a unity batch.
namespace user_save_merge_test {
namespace {

constexpr int64_t kMB = 1024 * 1024;

// Drops empty names and keeps the rest in order. As the reading function of the usergroups field,
// it makes {"", "crew"} and {"crew"} compare as the same list.
std::vector<CStdStr> named(const std::vector<CStdStr>& names) {
    std::vector<CStdStr> shown;
    for (const CStdStr& name : names) {
        if (!name.empty()) {
            shown.push_back(name);
        }
    }
    return shown;
}

// The fields a small form shows, the counter and its limit in whole MB.
const std::vector<SavedField>& form_fields() {
    // The order here matters, because conflicts are expected in this order whichever field was
    // edited first. LimitResetTime and RatioUnlimitFile are left out, so the rows that check them
    // cover what the merge does beyond the listed fields.
    static const std::vector<SavedField> fields = {
        member_field("max_connection", &CUser::MaxConnection),
        size_field("cur_upload_size", &CUser::CurLimitUploadSize, kMB),
        member_field("limit_reset_type", &CUser::LimitResetType),
        size_field("max_upload_size", &CUser::MaxLimitUploadSize, kMB),
        list_field("usergroups", &CUser::Group, named),
        member_field("note_memo", &CUser::NotesMemo),
    };
    return fields;
}

CUser stored_user() {
    CUser user;
    user.UserName = "ann";
    user.Password = "old-digest";
    user.MaxConnection = 2;
    user.EnableUploadLimit = true;
    // One and a half MB, deliberately not a whole number, so that a form's 1 MB differs from the
    // stored bytes and any rounding written back would be noticed.
    user.CurLimitUploadSize = 3 * kMB / 2;
    user.MaxLimitUploadSize = 100 * kMB;
    user.LimitResetType = 2;
    user.LimitResetTime = 1000;
    user.Group = {"crew"};
    user.RatioUnlimitFile = {"*.txt"};
    return user;
}

TEST(UserSaveMerge, TakesWhatThePersonChangedAndKeepsWhatTheServerChanged) {
    using Change = std::function<void(CUser&)>;
    struct Row {
        const char* name;
        Change shown;   // the copy the person saw, besides the stored record without its digest
        Change server;  // the server's change since
        Change person;  // what the person changed on the form
        // Expected field names, compared in order; an empty list means the save is accepted.
        std::vector<CStdStr> conflicts;
        std::function<void(const CUser&)> check;  // the record to store, or the submitted one
    };
    // A nullptr edit leaves that copy as prepared by the loop, and a nullptr check means only the
    // conflict list is compared.
    const std::vector<Row> rows = {
        {"changed by the person only: written",
         nullptr,
         nullptr,
         [](CUser& user) { user.MaxConnection = 5; },
         {},
         [](const CUser& user) {
             EXPECT_EQ(user.MaxConnection, 5);
             // The submitted password was empty, so the digest here must have come from the
             // current record.
             EXPECT_EQ(user.Password, "old-digest");
         }},
        {"changed by the server only: kept",
         nullptr,
         [](CUser& user) { user.MaxConnection = 7; },
         [](CUser& user) { user.NotesMemo = "memo"; },
         {},
         [](const CUser& user) {
             EXPECT_EQ(user.MaxConnection, 7);
             EXPECT_EQ(user.NotesMemo, "memo");
         }},
        {"changed by both: refused, naming the field",
         nullptr,
         [](CUser& user) { user.MaxConnection = 7; },
         [](CUser& user) { user.MaxConnection = 5; },
         {"max_connection"},
         [](const CUser& user) {
             // A refused save must not be half merged: the submitted 5, the empty password and the
             // submitted time 5000 are all still there.
             EXPECT_EQ(user.MaxConnection, 5);
             EXPECT_TRUE(user.Password.empty());
             EXPECT_EQ(user.LimitResetTime, 5000);
         }},
        {"changed by both to the same value: written",
         nullptr,
         [](CUser& user) { user.MaxConnection = 5; },
         [](CUser& user) { user.MaxConnection = 5; },
         {},
         [](const CUser& user) { EXPECT_EQ(user.MaxConnection, 5); }},
        {"several changed by both: named in the order of the fields",
         nullptr,
         [](CUser& user) {
             // Both sides edit the memo before the connection limit, so the expected order cannot
             // come from the order of the edits.
             user.NotesMemo = "theirs";
             user.MaxConnection = 7;
         },
         [](CUser& user) {
             user.NotesMemo = "mine";
             user.MaxConnection = 5;
         },
         {"max_connection", "note_memo"},
         nullptr},
        {"a save without change keeps the counter's exact bytes",
         nullptr,
         nullptr,
         nullptr,
         {},
         [](const CUser& user) {
             // The form submits 1 MB, or 1048576 bytes, for a stored 1572864. Both read as 1 MB,
             // so the counter is unedited and the exact bytes return.
             EXPECT_EQ(user.CurLimitUploadSize, 3 * kMB / 2);
             EXPECT_EQ(user.LimitResetTime, 1000);
         }},
        {"a counter the server moved within the MB shown is kept",
         nullptr,
         [](CUser& user) { user.CurLimitUploadSize = 2 * kMB - 1; },
         [](CUser& user) { user.NotesMemo = "memo"; },
         {},
         [](const CUser& user) {
             // 2 * kMB - 1 still divides down to 1 MB, the same as the shown and submitted values,
             // so neither a conflict nor a new period results.
             EXPECT_EQ(user.CurLimitUploadSize, 2 * kMB - 1);
             EXPECT_EQ(user.LimitResetTime, 1000);
         }},
        {"a counter the server moved past the MB shown is kept",
         nullptr,
         [](CUser& user) { user.CurLimitUploadSize = 5 * kMB; },
         [](CUser& user) { user.MaxConnection = 5; },
         {},
         [](const CUser& user) {
             // The submitted 1 MB matches what was shown, so it counts as unedited even though the
             // server is now at 5 MB.
             EXPECT_EQ(user.CurLimitUploadSize, 5 * kMB);
             EXPECT_EQ(user.LimitResetTime, 1000);
         }},
        {"a counter the person set after an upload: refused",
         nullptr,
         [](CUser& user) { user.CurLimitUploadSize = 5 * kMB; },
         [](CUser& user) { user.CurLimitUploadSize = 0; },
         {"cur_upload_size"},
         nullptr},
        {"a counter the person set starts the period again",
         nullptr,
         nullptr,
         [](CUser& user) { user.CurLimitUploadSize = 0; },
         {},
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 0);
             // Shown and current both read 1 MB and the person gave 0, so the edit is accepted and
             // the submitted time 5000 is kept instead of the stored 1000.
             EXPECT_EQ(user.LimitResetTime, 5000);
         }},
        {"another kind of period starts it again",
         nullptr,
         nullptr,
         [](CUser& user) { user.LimitResetType = 3; },
         {},
         [](const CUser& user) {
             EXPECT_EQ(user.LimitResetType, 3);
             EXPECT_EQ(user.LimitResetTime, 5000);
         }},
        {"another limit keeps the period",
         nullptr,
         nullptr,
         [](CUser& user) { user.MaxLimitUploadSize = 200 * kMB; },
         {},
         [](const CUser& user) {
             EXPECT_EQ(user.MaxLimitUploadSize, 200 * kMB);
             // The submitted time is 5000 here too, but neither the counter nor the reset type was
             // edited, so the stored 1000 replaces it.
             EXPECT_EQ(user.LimitResetTime, 1000);
         }},
        {"a list the server changed is kept",
         nullptr,
         [](CUser& user) {
             user.Group = {"crew", "night"};
         },
         [](CUser& user) { user.NotesMemo = "memo"; },
         {},
         [](const CUser& user) {
             EXPECT_EQ(user.Group, (std::vector<CStdStr>{"crew", "night"}));
         }},
        {"a list both changed: refused",
         nullptr,
         [](CUser& user) {
             user.Group = {"crew", "night"};
         },
         [](CUser& user) { user.Group.clear(); },
         {"usergroups"},
         nullptr},
        {"a list as it reads back is unchanged",
         nullptr,
         nullptr,
         [](CUser& user) {
             // The empty entry vanishes when the field is read, so this is no edit and the stored
             // list is what remains.
             user.Group = {"", "crew"};
         },
         {},
         [](const CUser& user) { EXPECT_EQ(user.Group, std::vector<CStdStr>{"crew"}); }},
        {"no password typed keeps the one the user set",
         nullptr,
         [](CUser& user) { user.Password = "user-set"; },
         [](CUser& user) { user.NotesMemo = "memo"; },
         {},
         [](const CUser& user) { EXPECT_EQ(user.Password, "user-set"); }},
        {"the password typed wins over the one the user set",
         nullptr,
         [](CUser& user) { user.Password = "user-set"; },
         [](CUser& user) { user.Password = "typed"; },
         {},
         [](const CUser& user) { EXPECT_EQ(user.Password, "typed"); }},
        {"a caller that saw the digest is told the password changed",
         [](CUser& user) { user.Password = "old-digest"; },
         [](CUser& user) {
             // With the digest in the shown copy, a password changed since then can be detected.
             // The conflict is named "password" and comes before those from form_fields.
             user.Password = "user-set";
             user.MaxConnection = 7;
         },
         [](CUser& user) {
             user.Password = "typed";
             user.MaxConnection = 5;
         },
         {"password", "max_connection"},
         nullptr},
        {"a caller that saw the digest and gives the server's",
         [](CUser& user) { user.Password = "old-digest"; },
         [](CUser& user) { user.Password = "user-set"; },
         [](CUser& user) { user.Password = "user-set"; },
         {},
         [](const CUser& user) { EXPECT_EQ(user.Password, "user-set"); }},
        {"the ratio-exempt names are the server's",
         nullptr,
         [](CUser& user) { user.RatioUnlimitFile = {"*.log"}; },
         [](CUser& user) { user.RatioUnlimitFile.clear(); },
         {},
         [](const CUser& user) {
             // Clearing the list on the submitted side neither conflicts nor takes effect, since
             // the current record's value is used regardless.
             EXPECT_EQ(user.RatioUnlimitFile, std::vector<CStdStr>{"*.log"});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CUser shown = stored_user();
        // By default the shown copy has no digest, so an empty submitted password means none was
        // typed. Rows for callers that saw it put it back through row.shown.
        shown.Password.clear();
        if (row.shown) {
            row.shown(shown);
        }
        CUser current = stored_user();
        if (row.server) {
            row.server(current);
        }
        // A form gives back sizes in whole MB, and the time of the save for a new period.
        CUser user = shown;
        // Integer division drops the part below a MB: 1572864 / kMB is 1, giving 1048576. This and
        // the time are set before row.person runs, so that the person's own edits are not
        // overwritten.
        user.CurLimitUploadSize = user.CurLimitUploadSize / kMB * kMB;
        user.LimitResetTime = 5000;
        if (row.person) {
            row.person(user);
        }
        // The merge has to run before the check, which reads the record it changed. EXPECT_EQ does
        // not stop the test on a mismatch, so the check and the remaining rows still run.
        EXPECT_EQ(merge_shown_save(form_fields(), shown, current, user), row.conflicts);
        if (row.check) {
            row.check(user);
        }
    }
}

}  // namespace
}  // namespace user_save_merge_test
