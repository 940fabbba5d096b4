#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/std_string.h"

// Who holds units of a shared pool, in two levels below the server: after a login the domain
// (group) and the account (member); before one the address block (IPv4 /24, IPv6 /48) and the
// address (IPv4 /32, IPv6 /64).
struct CShareOwner {
    std::string group;
    std::string member;

    bool operator==(const CShareOwner& other) const {
        return group == other.group && member == other.member;
    }
    bool operator<(const CShareOwner& other) const {
        return std::tie(group, member) < std::tie(other.group, other.member);
    }
};

// The owner of what a client address holds before a login; the address may be its key
// (g_ClientAddressKey), which names an IPv6 client's /64.
CShareOwner g_ShareOwnerOfAddress(const CStdStr& address);
// The owner of what an account holds; the account's name without regard to case, since a store
// may match names so and one account under several spellings must have one share.
CShareOwner g_ShareOwnerOfAccount(const CStdStr& domain, const CStdStr& user);

// The level of a pool's sharing that refused a unit: the whole pool, the owner's group (its
// domain, its address block), the member (its account, its address) or the member's own cap.
enum class CShareLevel { None, Server, Group, Member };

// The one rule by which every pool whose owners share a bounded resource (checksum places, SSH
// sessions and connections before a login, the log's room, ...) decides who may take a unit:
// - room kept for newcomers: of the pool, a part only for groups holding nothing; of a group's
//   allowance, a part only for its members holding nothing. A group's newcomers draw on their
//   group's room only, so many new accounts of one domain (or addresses of one block) cannot
//   drain the room another domain's first unit needs;
// - a group holding units grows, while another group may come, only up to its part of what the
//   other groups leave outside the pool's room; alone, it may take all the others leave;
// - a member holding units grows only outside its group's room, and only up to its part of what
//   all other members leave of the pool outside the room its level keeps there (a half leaves as
//   much free as the largest holds); so what a group's members hold together never passes what
//   the group may hold, however many they are, and an owner alone uses all but the newcomers'
//   rooms;
// - where units can give way (a waiting job, a connection not yet logged in), the pool keeps no
//   room while a held unit may give way (Ask's may_give): an owner holding less than an equal
//   part of a full pool makes the owner holding the most give one up, of the groups first, then
//   of the members within the group; among equals the one that began to hold first gives way,
//   never the one a name or an address sorts first. Which of that owner's units goes (the idlest)
//   is the pool's choice.
// The pool keeps its own units (threads, connections, lines) and its own lock; this object only
// counts and decides, and is not locked.
class CFairShare {
public:
    // A part num / den.
    struct Part {
        size_t num = 1;
        size_t den = 1;
    };
    struct Limits {
        size_t capacity = 0;
        // Of the pool, the part only groups holding nothing may take (rounded up).
        Part group_room{0, 1};
        // Of a group's allowance, the part only its members holding nothing may take; the same
        // part of the pool bounds what all members holding units take together.
        Part member_room{1, 8};
        // What a group holding units may grow to, while another group may come: this part of
        // what the other groups leave of the pool outside the groups' room.
        Part group_part{1, 1};
        // What a member holding units may grow to: this part of what all other members leave of
        // the pool outside the members' room.
        Part member_part{1, 1};
        // The most one member may hold however much is free; 0 for none.
        size_t member_cap = 0;
        // A member holding fewer units than this counts as a newcomer: it may take from its
        // group's room (a browser opens several connections at once).
        size_t member_light = 1;
        // Units can be taken back (see Verdict::has_giver); the rooms above are then kept only
        // while no held unit may give way.
        bool units_give_way = false;
        // Where units give way: a newcomer may take the place of the longest holder of one unit
        // when every other holds as little (a pool of one unit each, full of strangers).
        bool newcomer_displaces_equal = false;
        // Whether groups holding units bind the others' growth whatever the GroupsMayCome
        // predicate says; false where only the predicate tells whether any group may take more
        // (a domain whose SFTP port has closed keeps its sessions but opens no new one).
        bool holders_contest = true;
    };

    // Whether other groups than the asker's may come and take units (another domain serves the
    // protocol): then the group rules bind. Without it, only groups holding units count.
    using GroupsMayCome = std::function<bool(const std::string& group)>;

    struct Verdict {
        // The level that was full; None when the unit may be taken.
        CShareLevel refused = CShareLevel::None;
        // Where units give way and the asker may take one in place of another's: whose. The
        // pool takes one of that owner's units back (Give), then the asker's unit is granted.
        bool has_giver = false;
        CShareOwner giver;

        bool Granted() const { return refused == CShareLevel::None; }
    };

    explicit CFairShare(const Limits& limits, GroupsMayCome may_come = {});
    // The limits of a pool whose units give way: it keeps no room, and a member holds at most
    // member_cap (0: no cap).
    static Limits GivingWay(size_t capacity, size_t member_cap = 0);

    // Whether owner may take amount units now, and if not, which level was full and, where
    // units give way, whose unit to take back instead.
    // may_give tells which owners hold a unit that can give way now (all, when empty).
    Verdict Ask(const CShareOwner& owner, size_t amount = 1,
                const std::function<bool(const CShareOwner&)>& may_give = {}) const;
    void Take(const CShareOwner& owner, size_t amount = 1);
    void Give(const CShareOwner& owner, size_t amount = 1);
    // Ask, and Take where granted. Where a refusal names a giver, give_back takes one of that
    // owner's units back from the pool (false when it holds none that can give way); the unit
    // is then given back and the owner asks again.
    Verdict Claim(const CShareOwner& owner, size_t amount,
                  const std::function<bool(const CShareOwner&)>& may_give,
                  const std::function<bool(const CShareOwner& giver)>& give_back);

    size_t Held() const { return m_nHeld; }
    size_t Held(const std::string& group) const;
    size_t Held(const CShareOwner& owner) const;
    size_t Groups() const { return m_groups.size(); }
    size_t Members(const std::string& group) const;
    const Limits& GetLimits() const { return m_limits; }
    void SetLimits(const Limits& limits) { m_limits = limits; }
    void SetCapacity(size_t capacity) { m_limits.capacity = capacity; }
    void SetGroupsMayCome(GroupsMayCome may_come) { m_mayCome = std::move(may_come); }

    // What a group may hold now, its newcomers' first units included.
    size_t GroupAllowance(const std::string& group) const;
    // The member holding the most of the group holding the most, among those whose units
    // may_give says can give way; among equals the one that began to hold first. False when no
    // owner holds such a unit.
    bool Heaviest(const std::function<bool(const CShareOwner&)>& may_give,
                  CShareOwner& heaviest) const;
    // Whether a holds less than b: first what their groups hold, then what they hold.
    bool Lighter(const CShareOwner& a, const CShareOwner& b) const;
    // The order in which the owner began to hold, for ties; 0 when it holds nothing.
    uint64_t Since(const CShareOwner& owner) const;
    // What each owner gives up so that amount units go (all, when they hold fewer), for a pool
    // that trims what its owners hold: the groups holding the most give them up first, each cut
    // down to the same level, and within a group its members alike; among equals the one that
    // began to hold first gives the unit more. Owners that give up nothing are left out.
    std::map<CShareOwner, size_t> LevelDown(size_t amount) const;

    // The room kept for newcomers of an allowance.
    static size_t NewcomerRoom(size_t allowance, Part room);
    // part of what others leave of an allowance outside its newcomers' room.
    static size_t PartOfWhatOthersLeave(size_t allowance, size_t room, size_t others, Part part);

private:
    struct Holding {
        size_t held = 0;
        uint64_t since = 0;
    };
    struct Group : Holding {
        std::map<std::string, Holding> members;
    };

    using MayGive = std::function<bool(const CShareOwner&)>;

    bool Contested(const std::string& group) const;
    const Group* FindGroup(const std::string& group) const;
    // What a group may hold now; without the rooms kept for newcomers where a held unit can give
    // way to them instead.
    size_t GroupAllowance(const std::string& group, bool rooms_kept) const;
    // Whose unit gives way to owner asking for amount in a full pool or group; false when none.
    bool FindGiver(const CShareOwner& owner, size_t amount, bool pool_full, const MayGive& may_give,
                   CShareOwner& giver) const;
    // Of the siblings that qualify, the one holding the most; among equals the first to hold.
    // nullptr when none.
    template <typename Map, typename Qualifies>
    static const typename Map::value_type* HeaviestOf(const Map& siblings,
                                                      const Qualifies& qualifies);
    // What each of the siblings gives up so that amount go, levelled as LevelDown says.
    template <typename Map>
    static std::map<std::string, size_t> LevelSiblings(const Map& siblings, size_t amount);
    // Whether a sibling holding held of an allowance shared by sharing owners gives way to an
    // asker that holds asker_held and asks for amount more.
    bool GivesWay(size_t held, size_t asker_held, size_t amount, size_t allowance,
                  size_t sharing) const;

    Limits m_limits;
    GroupsMayCome m_mayCome;
    std::map<std::string, Group> m_groups;
    size_t m_nHeld = 0;
    uint64_t m_nNextSince = 1;
};
