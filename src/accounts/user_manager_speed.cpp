/*
 * Works out how fast one transfer may run, by splitting the budgets of its user, group, domain and
 * server among the running transfers. AddTransferCon enters a transfer in the speed maps of its
 * user and groups, the limit calls read those maps and write its speed back, and DecTransferCon
 * takes it out. The maps are shared by the transfers and guarded by m_mutex; the session counter
 * and the server table are called outside that lock.
 */
#include <algorithm>
#include <exception>
#include <map>
#include <vector>

#include "accounts/user_manager.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"

// Member pointers and option ids for one direction, so that GetLimitSpeed serves downloads and
// uploads with the same code. A cap bounds one transfer by itself, a budget is a total to be
// split, and zero or less means not set.
struct CUserManager::SpeedDirection {
    int Kind;
    int CUser::*SessionCap;
    int CUser::*UserBudget;
    CTransferSpeeds CUser::*UserTransfers;
    int CGroup::*GroupBudget;
    int CGroup::*GroupSessionCap;
    int CGroup::*GroupUserBudget;
    CTransferSpeeds CGroup::*GroupTransfers;
    int SessionCapOption;
    int UserBudgetOption;
    int DomainBudgetOption;
    int ServerBudgetOption;
};

// The values are matched to the fields by position. Several neighbours have the same type, so two
// swapped lines would still compile and mix up the levels.
const CUserManager::SpeedDirection CUserManager::ms_DownloadSpeed = {
    TRANSFER_KIND_DOWNLOAD,
    &CUser::MaxDownloadSpeedPerSession,
    &CUser::MaxDownloadSpeedPerUser,
    &CUser::DownloadTransfers,
    &CGroup::Max_Download_Speed_Group,
    &CGroup::Max_Download_Speed_Per_Session,
    &CGroup::Max_Download_Speed_Per_User,
    &CGroup::DownloadTransfers,
    DomainOption::Per_Session_Max_Download_Speed,
    DomainOption::Per_User_Max_Download_Speed,
    DomainOption::Domain_Max_Download_Speed,
    GlobalOption::MaxDownloadSpeed,
};

const CUserManager::SpeedDirection CUserManager::ms_UploadSpeed = {
    TRANSFER_KIND_UPLOAD,
    &CUser::MaxUploadSpeedPerSession,
    &CUser::MaxUploadSpeedPerUser,
    &CUser::UploadTransfers,
    &CGroup::Max_Upload_Speed_Group,
    &CGroup::Max_Upload_Speed_Per_Session,
    &CGroup::Max_Upload_Speed_Per_User,
    &CGroup::UploadTransfers,
    DomainOption::Per_Session_Max_Upload_Speed,
    DomainOption::Per_User_Max_Upload_Speed,
    DomainOption::Domain_Max_Upload_Speed,
    GlobalOption::MaxUploadSpeed,
};

namespace {

// A share never falls below this, so that opening more transfers than a budget has KB/s
// cannot escape the budget.
constexpr int kMinimumShare = 1;

// Splits the budget evenly among count transfers; the part of a share that a slower transfer
// (others holds the speeds of the other transfers) leaves unused goes to the rest, once. The
// recorded speed of this transfer and the cap are narrowed to the share. False when the level
// does not apply.
bool ApplyFairShare(int budget, int count, const std::vector<int>& others, int current_speed,
                    int& recorded, int& cap) {
    // A count of zero means the transfers could not be counted; leaving here also keeps the
    // division below from dividing by zero.
    if (budget <= 0 || count <= 0) {
        return false;
    }
    int64_t remaining = budget;
    int left = count;
    int share = std::max(budget / count, kMinimumShare);
    // With a budget of 100 for 4 transfers the share starts at 25. Others at 10, 20 and 50 leave
    // 70 for 2 transfers, so the share becomes 35. The speeds are all compared with the first
    // share, 25.
    for (int speed : others) {
        if (speed < share) {
            remaining -= speed;
            --left;
        }
    }
    // The count and the speeds may come from different sources, so the slow ones can use up the
    // count; the even share then stands.
    if (left > 0) {
        share = static_cast<int>(std::max<int64_t>(remaining / left, kMinimumShare));
    }
    recorded = std::min(current_speed, share);
    // Zero or less means no cap so far, so the first share becomes the cap; later levels can lower
    // it but not raise it. Shares of 35 and then 50 give 35.
    cap = cap <= 0 ? share : std::min(cap, share);
    return true;
}

// The speeds of the transfers of a map but *other_than (all for null: a transfer not in them).
template <typename Map>
void CollectOtherSpeeds(const Map& transfers, const long* other_than, std::vector<int>& speeds) {
    for (const auto& [id, speed] : transfers) {
        if (!other_than || static_cast<long>(id) != *other_than) {
            speeds.push_back(speed);
        }
    }
}

bool IsTransferKind(int kind) {
    return kind == TRANSFER_KIND_UPLOAD || kind == TRANSFER_KIND_DOWNLOAD;
}

}  // namespace

int CUserManager::GetDownloadLimitSpeed(const CStdStr& user_name, int current_speed,
                                        long transfer_id, bool mark) {
    return GetLimitSpeed(ms_DownloadSpeed, user_name, current_speed, transfer_id, mark);
}

int CUserManager::GetUploadLimitSpeed(const CStdStr& user_name, int current_speed, long transfer_id,
                                      bool mark) {
    return GetLimitSpeed(ms_UploadSpeed, user_name, current_speed, transfer_id, mark);
}

// A preview for a download about to start: the zero speed and id are placeholders, as without
// record no map is written. A result of 0 means no limit.
int CUserManager::GetNewDownloadLimitSpeed(const CStdStr& user_name) {
    return GetLimitSpeed(ms_DownloadSpeed, user_name, 0, 0, false, false);
}

// The budgets are applied from the user's to the server's, and each can lower the cap left by the
// one before. The result is the cap, 0 for none; with record the speed is also written back for
// later calls to share by.
int CUserManager::GetLimitSpeed(const SpeedDirection& direction, const CStdStr& user_name,
                                int current_speed, long transfer_id, bool mark, bool record) {
    // A transfer about to start is in none of the maps and counts as one more everywhere.
    const int newcomer = record ? 0 : 1;
    // A running transfer has an old speed in the maps; it is left out of the others because
    // current_speed stands for it.
    const long* other_than = record ? &transfer_id : nullptr;
    int session_cap_option = 0;
    int user_budget_option = 0;
    int domain_budget = 0;
    {
        OptionsPtr options = Options();
        if (!options.valid()) {
            return 0;
        }
        session_cap_option = options->GetOptionVal(direction.SessionCapOption);
        user_budget_option = options->GetOptionVal(direction.UserBudgetOption);
        domain_budget = options->GetOptionVal(direction.DomainBudgetOption);
    }
    const int server_budget =
        CGlobalOptionManager::exists()
            ? CGlobalOptionManager::instance()->GetOptionVal(direction.ServerBudgetOption)
            : 0;
    int server_count = 0;
    std::map<long, int> server_transfers;
    int domain_count = 0;
    try {
        {
            CServerTransferHold table;
            if (table) {
                // The newcomer is added only where a count was obtained. Otherwise the count stays
                // 0 and ApplyFairShare skips the level, where a lone 1 would grant the whole
                // budget.
                server_count = table->GetAllTraSesCnts(direction.Kind) + newcomer;
                table->GetAllTraSesMap(server_transfers, direction.Kind);
            }
        }
        CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
        if (auto* states = dynamic_cast<ITransferStates*>(sessions.operator->())) {
            // SetTransferSpeedZero reads this mark later to learn the direction of the transfer.
            if (mark && states->GetConTransferState(transfer_id) != direction.Kind) {
                states->SetConTransferState(transfer_id, direction.Kind);
            }
            domain_count = states->GetConTransferCount(direction.Kind) + newcomer;
        }
    } catch (const std::exception&) {
        // The levels that need the missing counts do not apply this time.
    }

    int cap = session_cap_option > 0 ? session_cap_option : 0;
    int recorded = current_speed;
    {
        // One hold covers reading the speeds and writing the new one, so two transfers cannot
        // split a budget from half-updated maps.
        std::lock_guard<CAccountMutex> lock(m_mutex);
        CUser* user = GetUserExist(user_name);
        std::vector<CGroup*> groups;
        std::vector<int> others;
        if (user) {
            groups = CachedGroups(*user);
            CGroup* budget_group = nullptr;
            int group_count = 0;
            int group_session_cap = 0;
            int group_user_budget = 0;
            // Each setting comes from the first group that has it, so they may come from different
            // groups: with A (no budget, cap 50) before B (budget 200, cap 30) the budget is 200
            // and the cap 50.
            for (CGroup* group : groups) {
                if (!budget_group && group->*direction.GroupBudget > 0) {
                    budget_group = group;
                    // Taken before the write-back below, so a running transfer is counted only if
                    // an earlier call, such as AddTransferCon, entered it in the group.
                    group_count =
                        static_cast<int>((group->*direction.GroupTransfers).size()) + newcomer;
                }
                if (group_session_cap <= 0 && group->*direction.GroupSessionCap > 0) {
                    group_session_cap = group->*direction.GroupSessionCap;
                }
                if (group_user_budget <= 0 && group->*direction.GroupUserBudget > 0) {
                    group_user_budget = group->*direction.GroupUserBudget;
                }
                if (budget_group && group_session_cap > 0 && group_user_budget > 0) {
                    break;
                }
            }

            // The nearest setting replaces the wider one, even when it is higher: a user's cap of
            // 500 beats a domain default of 100.
            if (user->*direction.SessionCap > 0) {
                cap = user->*direction.SessionCap;
            } else if (group_session_cap > 0) {
                cap = group_session_cap;
            }

            CTransferSpeeds& own = user->*direction.UserTransfers;
            if (record) {
                // Entered before size() is taken, so that this transfer is counted even when it
                // was not in the map.
                own[static_cast<int32_t>(transfer_id)] = current_speed;
            }

            int user_budget = user_budget_option;
            if (user->*direction.UserBudget > 0) {
                user_budget = user->*direction.UserBudget;
            } else if (group_user_budget > 0) {
                user_budget = group_user_budget;
            }
            CollectOtherSpeeds(own, other_than, others);
            ApplyFairShare(user_budget, static_cast<int>(own.size()) + newcomer, others,
                           current_speed, recorded, cap);

            if (budget_group) {
                // The list is reused, and speeds left from the user level would be subtracted
                // again.
                others.clear();
                CollectOtherSpeeds(budget_group->*direction.GroupTransfers, other_than, others);
                ApplyFairShare(budget_group->*direction.GroupBudget, group_count, others,
                               current_speed, recorded, cap);
            }
        }

        // The pools of the domain and the server hold every transfer, also one that belongs to
        // no signed-in account (a link's).
        others.clear();
        for (const auto& [name, group] : m_mapGroup) {
            CollectOtherSpeeds(group.get()->*direction.GroupTransfers, other_than, others);
        }
        ApplyFairShare(domain_budget, domain_count, others, current_speed, recorded, cap);

        others.clear();
        CollectOtherSpeeds(server_transfers, other_than, others);
        ApplyFairShare(server_budget, server_count, others, current_speed, recorded, cap);

        // Written once all levels are through, and to all the user's groups, not just the one
        // whose budget applied.
        if (user && record) {
            (user->*direction.UserTransfers)[static_cast<int32_t>(transfer_id)] = recorded;
            for (CGroup* group : groups) {
                (group->*direction.GroupTransfers)[static_cast<int32_t>(transfer_id)] = recorded;
            }
        }
    }
    if (!record) {
        return cap;
    }

    // The cap is settled by now, so a failure here costs the server table one update and leaves
    // the result as it is.
    try {
        CServerTransferHold table;
        if (table) {
            table->UpdateTraSesSpeed(transfer_id, recorded, direction.Kind);
        }
    } catch (const std::exception&) {
    }
    return cap;
}

// The entry starts at speed 0: it counts as a transfer at once, but its unused share goes to the
// others until a speed is recorded. The timer is started for other kinds too.
void CUserManager::AddTransferCon(const CStdStr& user_name, long transfer_id, int kind) {
    StartLimitResetTimer();
    if (!IsTransferKind(kind)) {
        return;
    }
    const SpeedDirection& direction =
        kind == TRANSFER_KIND_UPLOAD ? ms_UploadSpeed : ms_DownloadSpeed;
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    (user->*direction.UserTransfers)[static_cast<int32_t>(transfer_id)] = 0;
    for (CGroup* group : CachedGroups(*user)) {
        (group->*direction.GroupTransfers)[static_cast<int32_t>(transfer_id)] = 0;
    }
}

// The kind must be the one given to AddTransferCon; with the other one the entry would stay and go
// on being counted.
void CUserManager::DecTransferCon(const CStdStr& user_name, long transfer_id, int kind) {
    std::lock_guard<CAccountMutex> lock(m_mutex);
    CUser* user = GetUserExist(user_name);
    if (!user) {
        return;
    }
    if (IsTransferKind(kind)) {
        const SpeedDirection& direction =
            kind == TRANSFER_KIND_UPLOAD ? ms_UploadSpeed : ms_DownloadSpeed;
        (user->*direction.UserTransfers).erase(static_cast<int32_t>(transfer_id));
        for (CGroup* group : CachedGroups(*user)) {
            (group->*direction.GroupTransfers).erase(static_cast<int32_t>(transfer_id));
        }
    }
    // The statistics stay marked changed: the periodic save, the end of the user's last
    // session or the domain's stop writes them. A store write per transfer, under this lock,
    // made every small file wait for a rewrite of the account file.
}

// Lends the share of a transfer to the others while it still counts as running, because its
// entries stay in the maps with speed 0.
void CUserManager::SetTransferSpeedZero(const CStdStr& user_name, long transfer_id) {
    int state = 0;
    try {
        CSessionCounterHold sessions = g_GetSessionCounter(m_strDomain);
        if (auto* states = dynamic_cast<ITransferStates*>(sessions.operator->())) {
            state = states->GetConTransferState(transfer_id);
        }
    } catch (const std::exception&) {
        return;
    }
    if (!IsTransferKind(state)) {
        return;
    }
    const SpeedDirection& direction =
        state == TRANSFER_KIND_UPLOAD ? ms_UploadSpeed : ms_DownloadSpeed;
    {
        std::lock_guard<CAccountMutex> lock(m_mutex);
        if (CUser* user = GetUserExist(user_name)) {
            const int32_t key = static_cast<int32_t>(transfer_id);
            auto set_zero = [key](CTransferSpeeds& transfers) {
                // Looked up rather than indexed: indexing would bring back a transfer that
                // DecTransferCon has removed.
                const auto found = transfers.find(key);
                if (found != transfers.end()) {
                    found->second = 0;
                }
            };
            set_zero(user->*direction.UserTransfers);
            for (CGroup* group : CachedGroups(*user)) {
                set_zero(group->*direction.GroupTransfers);
            }
        }
    }
    try {
        CServerTransferHold table;
        if (table) {
            table->UpdateTraSesSpeed(transfer_id, 0, state);
        }
    } catch (const std::exception&) {
    }
}
