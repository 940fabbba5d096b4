#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "accounts/user_manager.h"
#include "config/ip_rule.h"
#include "config/option_table.h"
#include "core/io_service.h"
#include "core/ip_address.h"
#include "core/xml_file.h"

namespace {

// Takes one session of the address off a per-address count; entries below 1 go.
template <typename Map>
void DecreaseAddressCount(Map& counts, const CStdStr& address) {
    const auto found = counts.find(address);
    if (found == counts.end()) {
        return;
    }
    if (--found->second < 1) {
        counts.erase(found);
    }
}

// The options admission reads, taken before the manager's lock.
struct AdmissionOptions {
    bool Whitelisted = false;
    int PerAccountDefault = 0;
    int PerIpDefault = 0;
    bool LdapEnabled = false;
};

}  // namespace

int CUserManager::CheckUserConnection(const CStdStr& user_name, const CStdStr& address,
                                      bool new_session, int& limit) {
    AdmissionOptions settings;
    try {
        CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
        OptionsPtr options = Options();
        if (!sessions || !options.valid()) {
            return ERROR_UNKNOWN;
        }
        std::vector<CWhitelistIp> white_list;
        options->GetWhiteList(white_list);
        settings.Whitelisted = g_IsIpWhitelisted(white_list, address);

        // The session being admitted may not be in the registry's counts yet.
        const int pending = new_session ? 1 : 0;
        const int ip_limit = options->GetOptionVal(DomainOption::Domain_Per_Ip_Max_Session);
        if (ip_limit > 0 && !settings.Whitelisted &&
            sessions->GetIpSessionCount(address) + pending > ip_limit) {
            limit = ip_limit;
            return ERROR_MAX_IP_DOMAIN;
        }
        const int domain_limit = options->GetOptionVal(DomainOption::Domain_Max_Session);
        if (domain_limit > 0 && !settings.Whitelisted &&
            sessions->GetAllSessionCount() + pending > domain_limit) {
            return ERROR_MAX_CONNECT_DOMAIN;
        }
        settings.PerAccountDefault =
            options->GetOptionVal(DomainOption::Max_Number_Sessions_Per_User_Account);
        settings.PerIpDefault =
            options->GetOptionVal(DomainOption::Max_Sessions_Per_Ip_For_User_Account);
        settings.LdapEnabled = options->GetOptionVal(DomainOption::LDAP_Enable) == 1;
    } catch (const std::exception&) {
        return ERROR_UNKNOWN;
    }
    const bool whitelisted = settings.Whitelisted;

    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUser(user_name, "");
    if (!user) {
        // An account that exists only in the LDAP directory is admitted uncounted.
        return settings.LdapEnabled ? OK_CHECK_CONNECTION : ERROR_UNKNOWN;
    }
    const std::vector<CGroup*> groups = CachedGroups(*user);
    const CStdStr address_key = g_ClientAddressKey(address);

    // The user's masks come first; the first matching rule decides.
    std::vector<CBlockedIp> masks = user->Blocked_Ip;
    for (const CGroup* group : groups) {
        masks.insert(masks.end(), group->Blocked_Ip.begin(), group->Blocked_Ip.end());
    }
    CStdStr lowered = address;
    lowered.MakeLower();
    bool allow_rules = false;
    bool allowed = false;
    for (const CBlockedIp& mask : masks) {
        if (!mask.Refuse) {
            allow_rules = true;
        }
        const int match = g_CheckIpMask(mask.Ip, mask.Refuse, lowered);
        if (match == 1) {
            allowed = true;
            break;
        }
        if (match == 2 && !whitelisted) {
            return ERROR_IP_BANNED;
        }
    }
    if (!allowed && allow_rules && !whitelisted) {
        return ERROR_IP_BANNED;
    }

    int max_sessions = user->MaxConnection > 0 ? user->MaxConnection : 0;
    int group_ip_limit = 0;
    if (max_sessions == 0 && !user->Group.empty()) {
        for (const CGroup* group : groups) {
            if (max_sessions == 0 && group->Max_Session_For_User > 0) {
                max_sessions = group->Max_Session_For_User;
            }
            if (group_ip_limit == 0 && group->Max_Session_Per_Ip_For_User > 0) {
                group_ip_limit = group->Max_Session_Per_Ip_For_User;
            }
            if (max_sessions > 0 && group_ip_limit > 0) {
                break;
            }
        }
    }
    if (max_sessions == 0 && settings.PerAccountDefault > 0) {
        max_sessions = settings.PerAccountDefault;
    }
    if (max_sessions > 0 && user->SessionCount + 1 > max_sessions && !whitelisted) {
        return ERROR_MAX_CONNECT_ACCOUNT;
    }

    bool group_limit_seen = false;
    bool group_ip_limit_seen = false;
    for (const CGroup* group : groups) {
        if (!group_limit_seen && group->Group_Max_Session > 0) {
            group_limit_seen = true;
            if (group->SessionCount + 1 > group->Group_Max_Session && !whitelisted) {
                return ERROR_MAX_CONNECT_GROUP;
            }
        }
        if (!group_ip_limit_seen && group->Group_Per_Ip_Max_Session > 0) {
            group_ip_limit_seen = true;
            const auto count = group->SessionsPerIp.find(address_key);
            if (count != group->SessionsPerIp.end() &&
                count->second + 1 > group->Group_Per_Ip_Max_Session && !whitelisted) {
                limit = group->Group_Per_Ip_Max_Session;
                return ERROR_MAX_IP_GROUP;
            }
        }
        if (group_limit_seen && group_ip_limit_seen) {
            break;
        }
    }

    int account_ip_limit = 0;
    if (user->ConnectionPerIp > 0) {
        account_ip_limit = user->ConnectionPerIp;
    } else if (group_ip_limit > 0) {
        account_ip_limit = group_ip_limit;
    } else if (settings.PerIpDefault > 0) {
        account_ip_limit = settings.PerIpDefault;
    }
    const auto own_count = user->SessionsPerIp.find(address_key);
    if (own_count != user->SessionsPerIp.end() && account_ip_limit > 0 &&
        own_count->second + 1 > account_ip_limit && !whitelisted) {
        limit = account_ip_limit;
        return ERROR_MAX_IP_ACCOUNT;
    }

    // Every test passed: only now is anything counted.
    ++user->SessionsPerIp[address_key];
    for (CGroup* group : groups) {
        ++group->SessionsPerIp[address_key];
        ++group->SessionCount;
        ++group->Login_Count;
    }
    ++user->SessionCount;
    ++user->LoginCount;
    user->StatisticsChanged = true;
    return OK_CHECK_CONNECTION;
}

void CUserManager::DecUserConnection(const CStdStr& user_name, const CStdStr& address) {
    bool last = false;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        const auto cached = m_mapUser.find(user_name);
        if (cached == m_mapUser.end()) {
            return;
        }
        CUser& user = *cached->second;
        const CStdStr address_key = g_ClientAddressKey(address);
        user.SessionCount = std::max(0, user.SessionCount - 1);
        DecreaseAddressCount(user.SessionsPerIp, address_key);
        for (CGroup* group : CachedGroups(user)) {
            group->SessionCount = std::max(0, group->SessionCount - 1);
            DecreaseAddressCount(group->SessionsPerIp, address_key);
        }
        last = user.SessionCount == 0;
        if (last && !LeaveCacheWhenIdle(user_name)) {
            return;
        }
        if (!last) {
            // Another session of the user goes on, and may idle for hours: this one's bookings
            // are written now all the same, and what a transfer it leaves behind books later
            // once that transfer lets the user go.
            if (Pinned(user_name)) {
                m_bookAtUnpin.insert(user_name);
            }
            if (!user.StatisticsChanged || user.LDAPUser) {
                return;
            }
            // A session that booked nothing (a login and its end) changed only the login
            // counts: they go with the saver's round or the user's last session.
            if (user.StoredBookingsKnown && user.UnsettledBookings.empty() &&
                !user.CountersUnstored && StoredForm(user).SameBookings(user.StoredBookings)) {
                return;
            }
        }
    }
    if (last) {
        QueueEndedUserSave(user_name);
    } else {
        StoreBookings(user_name);
    }
}

bool CUserManager::LeaveCacheWhenIdle(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const auto cached = m_mapUser.find(user_name);
    if (cached == m_mapUser.end() || cached->second->SessionCount != 0) {
        return false;
    }
    const bool pinned = Pinned(user_name);
    if (pinned) {
        // It leaves once the transfer let it go.
        m_heldDepartures.insert(user_name);
    }
    const CUser& user = *cached->second;
    if (!(user.StatisticsChanged && !user.LDAPUser && m_pAccessData)) {
        // A record being written stays until its store answered.
        if (!pinned && !MarkedByOther(true, user_name)) {
            m_mapUser.erase(cached);
        }
        return false;
    }
    // Written now even while a transfer pins it: the session's counters need not wait for it.
    ++m_nPendingUserSaves;
    return true;
}

void CUserManager::QueueEndedUserSave(const CStdStr& user_name) {
    QueueBookingWrite(user_name, true);
    // LeaveCacheWhenIdle counted the write; the writer's round counts it from here on.
    std::lock_guard<CAccountMutex> lock(m_mutex);
    --m_nPendingUserSaves;
}

void CUserManager::StoreBookings(const CStdStr& user_name) { QueueBookingWrite(user_name, false); }

void CUserManager::QueueBookingWrite(const CStdStr& user_name, bool departing) {
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        // Closing flushes the caches itself.
        if (m_bClosing || !m_pAccessData) {
            return;
        }
        m_dueBookings.insert(user_name);
        if (departing) {
            m_departingUsers.insert(user_name);
        }
        if (m_bBookingWriterBusy) {
            // The round under way, or the next, takes it along.
            return;
        }
        m_bBookingWriterBusy = true;
        ++m_nPendingUserSaves;
    }
    // Called on connection threads: the writes wait for a disk or a database.
    g_RunBlockingThen(
        m_strand, [this] { WriteDueBookings(); },
        [this] {
            std::lock_guard<CAccountMutex> lock(m_mutex);
            --m_nPendingUserSaves;
        },
        m_strDomain);
}

void CUserManager::WriteDueBookings() {
    while (true) {
        std::vector<CStdStr> due;
        std::set<std::string> departing;
        {
            std::lock_guard<CAccountMutex> lock(m_mutex);
            if (m_bClosing || !m_pAccessData || m_dueBookings.empty()) {
                m_dueBookings.clear();
                m_departingUsers.clear();
                m_bBookingWriterBusy = false;
                return;
            }
            due.assign(m_dueBookings.begin(), m_dueBookings.end());
            m_dueBookings.clear();
            departing.swap(m_departingUsers);
        }
        {
            // Every user due when the round began is written in it, and the round's files
            // reach the disk with one sync of their folder: bookings that come while one round
            // writes wait for the next, not each for a sync of its own.
            CFolderSyncRound round;
            // Users another thread is writing come last, so that no one waits behind them.
            std::vector<CStdStr> behind;
            for (const CStdStr& name : due) {
                std::lock_guard<CAccountMutex> lock(m_mutex);
                if (departing.count(name) == 0 && MarkedByOther(true, name)) {
                    behind.push_back(name);
                    continue;
                }
                if (departing.count(name) == 0) {
                    WriteChangedCounters(name, true);
                    continue;
                }
                // A refused write stays cached with its flag set so that the saver tries again;
                // one made while a new session began stays for that session, and one a transfer
                // pins for what it books.
                const bool stored = WriteChangedCounters(name, false);
                const CUser* user = GetUserExist(name);
                if (stored && user && user->SessionCount == 0 && !user->StatisticsChanged &&
                    !Pinned(name) && !MarkedByOther(true, name)) {
                    m_mapUser.erase(name);
                }
            }
            for (const CStdStr& name : behind) {
                // That write may have copied the record before this booking: this one waits for
                // it rather than leave the booking to the saver.
                std::lock_guard<CAccountMutex> lock(m_mutex);
                WriteChangedCounters(name, true);
            }
        }
        // The sessions' transfers counted against the domain's volume too.
        StoreDomainCounters();
    }
}

bool CUserManager::WriteChangedCounters(const CStdStr& user_name, bool wait) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* cached = GetUserExist(user_name);
    if (!cached || !cached->StatisticsChanged || cached->LDAPUser) {
        return false;
    }
    if (!wait && MarkedByOther(true, user_name)) {
        // The thread writing the user takes its counters along or sets the flag again; the
        // saver comes back for what is left rather than this blocking thread waiting.
        HurrySaver();
        return false;
    }
    RecordMarks marks(*this);
    if (!marks.User(user_name)) {
        HurrySaver();
        return false;
    }
    // A wait for another thread's write let the lock go: that write may have taken the counters.
    CUser* user = GetUserExist(user_name);
    if (!user || !user->StatisticsChanged || user->LDAPUser) {
        return false;
    }
    if (user->StoredBookingsKnown && user->UnsettledBookings.empty() && !user->CountersUnstored &&
        StoredForm(*user) == user->StoredBookings && !(m_pSpool && m_pSpool->Find(user_name))) {
        // The store holds all of it already (an earlier round took it along).
        user->StatisticsChanged = false;
        return true;
    }
    return WriteCounters(user_name, *user);
}

uint64_t CUserManager::PinUser(const CStdStr& user_name) {
    if (user_name.empty()) {
        return 0;
    }
    // Unique in the process, so that a pin given back to a manager that replaced the one that
    // gave it lets nothing go.
    static std::atomic<uint64_t> last_pin{0};
    const uint64_t pin = ++last_pin;
    std::lock_guard<CAccountMutex> lock(m_mutex);
    m_userPins[user_name].insert(pin);
    return pin;
}

void CUserManager::UnpinUser(const CStdStr& user_name, uint64_t pin) {
    bool departs = false;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        const auto pins = m_userPins.find(user_name);
        if (pins == m_userPins.end() || pins->second.erase(pin) == 0) {
            return;
        }
        // Which transfer let go is not known here: while a session of the user ended with a
        // transfer of its own still running, each one that ends has the bookings written.
        bool book = m_bookAtUnpin.count(user_name) > 0;
        if (pins->second.empty()) {
            m_userPins.erase(pins);
            m_bookAtUnpin.erase(user_name);
            // A user cached without sessions before the transfer stays cached as it was.
            if (m_heldDepartures.erase(user_name) > 0) {
                departs = LeaveCacheWhenIdle(user_name);
                book = false;
            }
        }
        if (!departs && !book) {
            return;
        }
    }
    if (departs) {
        QueueEndedUserSave(user_name);
    } else {
        StoreBookings(user_name);
    }
}

bool CUserManager::Pinned(const CStdStr& user_name) const {
    return m_userPins.count(user_name) > 0;
}

int CUserManager::GetOnlineUserCnts(const CStdStr& user_name) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    const CUser* user = GetUserExist(user_name);
    return user ? user->SessionCount : 0;
}

std::vector<CGroup*> CUserManager::CachedGroups(const CUser& user) {
    std::vector<CGroup*> groups;
    for (const CStdStr& name : user.Group) {
        if (CGroup* group = GetGroupExist(name)) {
            groups.push_back(group);
        }
    }
    return groups;
}
