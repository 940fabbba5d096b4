#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "accounts/account_records.h"
#include "core/std_string.h"

// A field of the user record as someone who saved a copy of it sees it: whether two records show
// the same value (a size in the units that person was shown, a list as it reads back), and how
// the value goes from one record to another. The key names the field in a refusal.
struct SavedField {
    const char* key;
    std::function<bool(const CUser&, const CUser&)> same;
    std::function<void(const CUser&, CUser&)> take;
};

template <typename Value>
SavedField member_field(const char* key, Value CUser::*member) {
    return {key, [member](const CUser& a, const CUser& b) { return a.*member == b.*member; },
            [member](const CUser& from, CUser& to) { to.*member = from.*member; }};
}

// A size shown in whole units (KB, MB): a value the person left as shown keeps the server's
// exact bytes, even where the server counted on within the unit.
inline SavedField size_field(const char* key, int64_t CUser::*member, int64_t unit) {
    return {key,
            [member, unit](const CUser& a, const CUser& b) {
                return a.*member / unit == b.*member / unit;
            },
            [member](const CUser& from, CUser& to) { to.*member = from.*member; }};
}

// A list compared by what each entry shows.
template <typename Item, typename Shown>
SavedField list_field(const char* key, std::vector<Item> CUser::*member, Shown shown) {
    return {key,
            [member, shown](const CUser& a, const CUser& b) {
                return shown(a.*member) == shown(b.*member);
            },
            [member](const CUser& from, CUser& to) { to.*member = from.*member; }};
}

// Makes the record a save on behalf of someone who saw an older copy stores. current is the
// user as the server holds it now, shown the copy that person saw, user what was submitted. Of
// each of the fields, the submitted value where the person changed it from shown, else the
// server's exact value; a field the person changed that changed on the server as well since is a
// conflict. With no password submitted the server's stays; a submitted one replaces it, unless
// shown carried one and the server's changed since to a third. The ratio-exempt names are the
// server's. The volume-limit period starts again (the submitted LimitResetTime) only when the
// record stored has other counters or another kind of period than the server's. Answers the keys
// of the conflicts, "password" first, then in the order of fields; with any, user stays as
// submitted, as nothing may be stored.
std::vector<CStdStr> merge_shown_save(const std::vector<SavedField>& fields, const CUser& shown,
                                      const CUser& current, CUser& user);
