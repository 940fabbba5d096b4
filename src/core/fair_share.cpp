/*
 * Decides who may take units of a bounded pool, counting what each group and each of its members
 * holds. A pool names an owner from an address or an account, then asks and takes in two steps, or
 * claims, which also takes units back from heavier owners until the request is granted or nobody
 * gives way. The decisions rest on three counts that Take and Give move together: the pool's
 * total, each group's and each member's. Owners holding nothing have no entry, so the size of a
 * map is the number of its holders. The callers must serialize access.
 */
#include "core/fair_share.h"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/ip_address.h"

// Text that does not parse as an address becomes a group of its own with itself as the one member,
// so it still gets a share. A suffix after "/" is cut off before parsing; without one, find
// returns npos and the whole text is used.
CShareOwner g_ShareOwnerOfAddress(const CStdStr& text) {
    namespace ip = boost::asio::ip;
    ip::address address;
    if (!g_ParseIpAddress(text.substr(0, text.find('/')), address)) {
        return CShareOwner{std::string(text), std::string(text)};
    }
    if (address.is_v4()) {
        ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        return CShareOwner{ip::address_v4(bytes).to_string() + "/24", address.to_string()};
    }
    auto bytes = address.to_v6().to_bytes();
    // Keeps the first 6 bytes, 48 bits, and clears the rest, so all addresses of one block yield
    // the same group name.
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return CShareOwner{ip::address_v6(bytes).to_string() + "/48",
                       std::string(g_ClientAddressKey(text))};
}

// Only the account name is lowered; the domain is used as given, so two spellings of it count as
// two groups.
CShareOwner g_ShareOwnerOfAccount(const CStdStr& domain, const CStdStr& user) {
    CStdStr name = user;
    name.MakeLower();
    return CShareOwner{std::string(domain), std::string(name)};
}

CFairShare::CFairShare(const Limits& limits, GroupsMayCome may_come)
    : m_limits(limits), m_mayCome(std::move(may_come)) {}

CFairShare::Limits CFairShare::GivingWay(size_t capacity, size_t member_cap) {
    Limits limits;
    limits.capacity = capacity;
    // Replaces the default of one eighth. With both rooms zero, Ask has no room to drop and skips
    // its search for a unit that could give way.
    limits.member_room = {0, 1};
    limits.member_cap = member_cap;
    limits.units_give_way = true;
    return limits;
}

// Rounds up, so a small pool still keeps a place: one eighth of 10 is (10 + 7) / 8 = 2. A zero
// numerator gives no room.
size_t CFairShare::NewcomerRoom(size_t allowance, Part room) {
    if (room.den == 0) {
        return 0;
    }
    return (allowance * room.num + room.den - 1) / room.den;
}

// With an allowance of 16, a room of 2, others holding 6 and a part of one half: 14 lie outside
// the room, 8 are left, and the result is 4. Both subtractions stop at zero, since others may hold
// more than the allowance. The division rounds down.
size_t CFairShare::PartOfWhatOthersLeave(size_t allowance, size_t room, size_t others, Part part) {
    const size_t outside = allowance > room ? allowance - room : 0;
    const size_t left = outside > others ? outside - others : 0;
    return part.den == 0 ? left : left * part.num / part.den;
}

const CFairShare::Group* CFairShare::FindGroup(const std::string& group) const {
    const auto found = m_groups.find(group);
    return found == m_groups.end() ? nullptr : &found->second;
}

size_t CFairShare::Held(const std::string& group) const {
    const Group* found = FindGroup(group);
    return found ? found->held : 0;
}

size_t CFairShare::Held(const CShareOwner& owner) const {
    const Group* group = FindGroup(owner.group);
    if (!group) {
        return 0;
    }
    const auto member = group->members.find(owner.member);
    return member == group->members.end() ? 0 : member->second.held;
}

size_t CFairShare::Members(const std::string& group) const {
    const Group* found = FindGroup(group);
    return found ? found->members.size() : 0;
}

uint64_t CFairShare::Since(const CShareOwner& owner) const {
    const Group* group = FindGroup(owner.group);
    if (!group) {
        return 0;
    }
    const auto member = group->members.find(owner.member);
    return member == group->members.end() ? 0 : member->second.since;
}

// Without a predicate holders_contest has no effect, and another group holding units is what makes
// the pool contested. With holders_contest off, the predicate alone decides.
bool CFairShare::Contested(const std::string& group) const {
    if (m_mayCome && !m_limits.holders_contest) {
        return m_mayCome(group);
    }
    const size_t others = m_groups.size() - (FindGroup(group) ? 1 : 0);
    return others > 0 || (m_mayCome && m_mayCome(group));
}

size_t CFairShare::GroupAllowance(const std::string& group) const {
    return GroupAllowance(group, true);
}

// For a capacity of 16, a group room of 2 and others holding 6, 10 units are free, but a contested
// group may hold only 16 - 2 - 6 = 8 with a whole group part. Uncontested, it may hold all 10.
size_t CFairShare::GroupAllowance(const std::string& group, bool rooms_kept) const {
    const size_t capacity = m_limits.capacity;
    const size_t held = Held(group);
    const size_t others = m_nHeld - held;
    // The capacity can be set below what is already held, so the difference is held at zero
    // instead of wrapping.
    const size_t free_for_group = capacity > others ? capacity - others : 0;
    if (!Contested(group)) {
        return free_for_group;
    }
    const size_t room = rooms_kept ? NewcomerRoom(capacity, m_limits.group_room) : 0;
    size_t allowance = std::min(free_for_group,
                                PartOfWhatOthersLeave(capacity, room, others, m_limits.group_part));
    if (held == 0 && free_for_group > 0) {
        // A group's first unit may come from the newcomers' room.
        allowance = std::max<size_t>(allowance, 1);
    }
    return allowance;
}

// Tests run from the member's own cap to the pool, the group and the member, and the first that
// fails names the refusal. Nothing is counted here: a grant holds only until the next Take, so
// both must happen under the same lock of the pool.
CFairShare::Verdict CFairShare::Ask(const CShareOwner& owner, size_t amount,
                                    const MayGive& may_give) const {
    Verdict verdict;
    const size_t group_held = Held(owner.group);
    const size_t held = Held(owner);
    if (m_limits.member_cap > 0 && held + amount > m_limits.member_cap) {
        // A cap of the member's own: nobody else's unit makes room under it.
        verdict.refused = CShareLevel::Member;
        return verdict;
    }
    // Where a held unit can give way, a newcomer takes it instead of a room kept in advance.
    const bool has_rooms = m_limits.group_room.num > 0 || m_limits.member_room.num > 0;
    // The cheap tests come first, so the scan over all holders runs only when its answer matters.
    // The owner it writes here is not used; FindGiver chooses the one that gives way.
    CShareOwner giver;
    const bool rooms_kept = !m_limits.units_give_way || !has_rooms ||
                            (group_held == 0 && held < m_limits.member_light) ||
                            !Heaviest(may_give, giver);
    if (m_nHeld + amount > m_limits.capacity) {
        verdict.refused = CShareLevel::Server;
    } else if (group_held > 0 && group_held + amount > GroupAllowance(owner.group, rooms_kept)) {
        verdict.refused = CShareLevel::Group;
    } else if (held >= m_limits.member_light) {
        // Members below member_light skip this branch and may use the group's room. In a pool of
        // 16 with a member room of one eighth and whole parts, a lone owner grows to 14: at 13
        // held, 13 + 1 + 2 fits the allowance of 16, at 14 it does not.
        const size_t allowance = GroupAllowance(owner.group, rooms_kept);
        const size_t group_room = rooms_kept ? NewcomerRoom(allowance, m_limits.member_room) : 0;
        const size_t pool_room =
            rooms_kept ? NewcomerRoom(m_limits.capacity, m_limits.member_room) : 0;
        if (group_held + amount + group_room > allowance) {
            verdict.refused = CShareLevel::Group;
        } else if (held + amount > PartOfWhatOthersLeave(m_limits.capacity, pool_room,
                                                         m_nHeld - held, m_limits.member_part)) {
            verdict.refused = CShareLevel::Member;
        }
    }
    // Only a full pool lets another group's unit be named; a refusal at group or member level is
    // settled among the asker's own group.
    if (!verdict.Granted() && m_limits.units_give_way) {
        verdict.has_giver = FindGiver(owner, amount, verdict.refused == CShareLevel::Server,
                                      may_give, verdict.giver);
    }
    return verdict;
}

template <typename Map, typename Qualifies>
const typename Map::value_type* CFairShare::HeaviestOf(const Map& siblings,
                                                       const Qualifies& qualifies) {
    const typename Map::value_type* heaviest = nullptr;
    for (const auto& sibling : siblings) {
        if (!qualifies(sibling)) {
            continue;
        }
        // Since numbers are handed out once each, so equal holdings always have one winner and the
        // order of the map's keys does not matter.
        if (!heaviest || sibling.second.held > heaviest->second.held ||
            (sibling.second.held == heaviest->second.held &&
             sibling.second.since < heaviest->second.since)) {
            heaviest = &sibling;
        }
    }
    return heaviest;
}

// Equal parts are compared by multiplying, which avoids rounding. Of an allowance of 10 shared by
// two, an asker with 4 may take one from a holder of 6: 5 * 2 is not above 10, 6 * 2 is, and 6 >
// 5. At 5 each, either asker is turned down because 6 * 2 exceeds 10.
bool CFairShare::GivesWay(size_t held, size_t asker_held, size_t amount, size_t allowance,
                          size_t sharing) const {
    const size_t asker_after = asker_held + amount;
    // Only for an asker that stays within an equal part (a newcomer always does), and only from
    // one above an equal part that holds more than the asker will, so two never trade back and
    // forth; where the rule says so a newcomer takes the place of the first of many equals.
    if (asker_held > 0 && asker_after * sharing > allowance) {
        return false;
    }
    if (held * sharing <= allowance) {
        return false;
    }
    return held > asker_after ||
           (m_limits.newcomer_displaces_equal && asker_held == 0 && held == asker_after);
}

bool CFairShare::FindGiver(const CShareOwner& owner, size_t amount, bool pool_full,
                           const MayGive& may_give, CShareOwner& giver) const {
    const auto member_gives = [&](const std::string& group, const std::string& member) {
        return !may_give || may_give(CShareOwner{group, member});
    };
    const auto members_of = [&](const std::string& group_name) {
        // Copies the group's name into the predicate it returns, but refers to member_gives, so
        // the predicate must not outlive this call. may_give runs while the maps are being walked
        // and must not call Take or Give.
        return [&, group_name](const std::pair<const std::string, Holding>& member) {
            return member_gives(group_name, member.first);
        };
    };
    const Group* own = FindGroup(owner.group);
    const size_t group_held = own ? own->held : 0;
    if (pool_full) {
        // A group that holds nothing yet is counted too, since it will share the pool once it gets
        // its unit.
        const size_t sharing = m_groups.size() + (own ? 0 : 1);
        const auto* group =
            HeaviestOf(m_groups, [&](const std::pair<const std::string, Group>& candidate) {
                return candidate.first != owner.group &&
                       GivesWay(candidate.second.held, group_held, amount, m_limits.capacity,
                                sharing) &&
                       std::any_of(candidate.second.members.begin(), candidate.second.members.end(),
                                   [&](const auto& member) {
                                       return member_gives(candidate.first, member.first);
                                   });
            });
        if (group) {
            // Within the group giving way, its member holding the most gives the unit.
            const auto* member = HeaviestOf(group->second.members, members_of(group->first));
            giver = CShareOwner{group->first, member->first};
            return true;
        }
    }
    // The asker's group is full, or holds no less than the others of a full pool: one of its own
    // members above an equal part of what the group holds gives way.
    if (!own) {
        return false;
    }
    const size_t held = Held(owner);
    // In a group holding 6, split 4 and 2, a new member makes three sharers: 4 * 3 is above 6 and
    // 4 is more than the 1 asked for, so the holder of 4 gives way.
    const size_t sharing = own->members.size() + (held == 0 ? 1 : 0);
    const auto qualifies = members_of(owner.group);
    const auto* member =
        HeaviestOf(own->members, [&](const std::pair<const std::string, Holding>& candidate) {
            return candidate.first != owner.member &&
                   GivesWay(candidate.second.held, held, amount, own->held, sharing) &&
                   qualifies(candidate);
        });
    if (!member) {
        return false;
    }
    giver = CShareOwner{owner.group, member->first};
    return true;
}

// Counts without testing any limit; Ask must have granted the amount first.
void CFairShare::Take(const CShareOwner& owner, size_t amount) {
    // Returns before the map lookups below, which would otherwise create entries holding nothing
    // and make the pool look shared by more groups than it is.
    if (amount == 0) {
        return;
    }
    Group& group = m_groups[owner.group];
    // A count of zero means the entry is new, so an owner that gave everything back and returns
    // gets a later number and loses its old place among equals.
    if (group.held == 0) {
        group.since = m_nNextSince++;
    }
    Holding& member = group.members[owner.member];
    if (member.held == 0) {
        member.since = m_nNextSince++;
    }
    group.held += amount;
    member.held += amount;
    m_nHeld += amount;
}

void CFairShare::Give(const CShareOwner& owner, size_t amount) {
    const auto group = m_groups.find(owner.group);
    if (group == m_groups.end()) {
        return;
    }
    const auto member = group->second.members.find(owner.member);
    if (member == group->second.members.end()) {
        return;
    }
    // Gives back no more than the member holds, which keeps all three counts from wrapping; an
    // unknown owner is ignored above.
    amount = std::min(amount, member->second.held);
    member->second.held -= amount;
    group->second.held -= amount;
    m_nHeld -= amount;
    // The member goes before the group, since erasing the group destroys the map that the member's
    // iterator points into.
    if (member->second.held == 0) {
        group->second.members.erase(member);
    }
    if (group->second.held == 0) {
        m_groups.erase(group);
    }
}

CFairShare::Verdict CFairShare::Claim(const CShareOwner& owner, size_t amount,
                                      const MayGive& may_give,
                                      const std::function<bool(const CShareOwner&)>& give_back) {
    Verdict verdict = Ask(owner, amount, may_give);
    // Each round gives a unit back, so it ends.
    while (!verdict.Granted() && verdict.has_giver && give_back(verdict.giver)) {
        Give(verdict.giver);
        verdict = Ask(owner, amount, may_give);
    }
    if (verdict.Granted()) {
        Take(owner, amount);
    }
    return verdict;
}

// Chooses the group before the member, so the result need not be the largest member of the pool:
// with groups of 3 + 3 and 5, a member holding 3 is chosen.
bool CFairShare::Heaviest(const MayGive& may_give, CShareOwner& heaviest) const {
    const auto gives = [&](const std::string& group, const std::string& member) {
        return !may_give || may_give(CShareOwner{group, member});
    };
    const auto* group = HeaviestOf(m_groups, [&](const std::pair<const std::string, Group>& one) {
        return std::any_of(one.second.members.begin(), one.second.members.end(),
                           [&](const auto& member) { return gives(one.first, member.first); });
    });
    if (!group) {
        return false;
    }
    const auto* member =
        HeaviestOf(group->second.members, [&](const std::pair<const std::string, Holding>& one) {
            return gives(group->first, one.first);
        });
    heaviest = CShareOwner{group->first, member->first};
    return true;
}

// Pairs compare by group first: a member with 3 in a group of 3 is lighter than one with 1 in a
// group of 5. Equal holdings give false both ways, which a sort order needs.
bool CFairShare::Lighter(const CShareOwner& a, const CShareOwner& b) const {
    return std::make_pair(Held(a.group), Held(a)) < std::make_pair(Held(b.group), Held(b));
}

// For holdings 5, 3 and 1 and an amount of 3, level 2 would remove 4 and level 3 only 2, so the
// level is 2. Cutting to 3 first takes 2 from the largest, and the last unit comes from whichever
// of the two now at 3 began to hold first.
template <typename Map>
std::map<std::string, size_t> CFairShare::LevelSiblings(const Map& siblings, size_t amount) {
    std::map<std::string, size_t> removals;
    size_t total = 0;
    size_t highest = 0;
    for (const auto& sibling : siblings) {
        total += sibling.second.held;
        highest = std::max(highest, sibling.second.held);
    }
    amount = std::min(amount, total);
    if (amount == 0) {
        return removals;
    }
    const auto removed_at = [&siblings](size_t level) {
        size_t removed = 0;
        for (const auto& sibling : siblings) {
            removed += sibling.second.held > level ? sibling.second.held - level : 0;
        }
        return removed;
    };
    // The highest level that cutting every sibling down to removes enough; one more would not.
    size_t low = 0;
    size_t high = highest;
    while (low < high) {
        // Rounds up so that low = middle always advances; rounding down would loop forever once
        // high is low + 1. It also keeps middle at 1 or more, so middle - 1 cannot wrap.
        const size_t middle = low + (high - low + 1) / 2;
        if (removed_at(middle) >= amount) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    size_t removed = 0;
    // The pointers lead into the caller's map, which stays unchanged here, so they remain valid
    // through the sort.
    std::vector<const typename Map::value_type*> at_level;
    for (const auto& sibling : siblings) {
        const size_t held = sibling.second.held;
        // Cuts to one above the level, because cutting to the level itself may remove more than
        // amount.
        if (held > low + 1) {
            removals[sibling.first] = held - (low + 1);
            removed += held - (low + 1);
        }
        if (held > low) {
            at_level.push_back(&sibling);
        }
    }
    // The rest, one each from those left one above the level, the first to hold first.
    std::sort(at_level.begin(), at_level.end(),
              [](const auto* a, const auto* b) { return a->second.since < b->second.since; });
    for (size_t i = 0; i < at_level.size() && removed < amount; ++i, ++removed) {
        ++removals[at_level[i]->first];
    }
    return removals;
}

// Splits the amount over the groups first, then each group's share over its members. A group's
// share never exceeds what it holds, so the members' parts add up to it exactly. The counts are
// left alone: the caller has to Give what it removes.
std::map<CShareOwner, size_t> CFairShare::LevelDown(size_t amount) const {
    std::map<CShareOwner, size_t> removals;
    for (const auto& group : LevelSiblings(m_groups, amount)) {
        const Group& held = m_groups.at(group.first);
        for (const auto& member : LevelSiblings(held.members, group.second)) {
            removals[CShareOwner{group.first, member.first}] = member.second;
        }
    }
    return removals;
}
