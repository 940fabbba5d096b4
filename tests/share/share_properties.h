#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fair_share.h"

// A pool whose owners share a bounded resource, driven one unit at a time, so that the same
// properties can be asked of every pool of the server.
class CShareDriver {
public:
    struct Outcome {
        bool granted = false;
        // The level the pool named when it refused.
        CShareLevel refused = CShareLevel::None;
        // Whose unit the pool took back to grant this one, when it did.
        bool displaced = false;
        CShareOwner gave_way;
    };

    virtual ~CShareDriver() = default;
    // Asks the pool for one more unit of owner.
    virtual Outcome Take(const CShareOwner& owner) = 0;
    // Gives one of owner's units back.
    virtual void Release(const CShareOwner& owner) = 0;
    virtual size_t Held(const CShareOwner& owner) = 0;
    virtual size_t HeldByGroup(const std::string& group) = 0;
    // Whether the pool takes units back for newcomers (else it keeps room for them).
    virtual bool UnitsGiveWay() const = 0;
    // What one owner alone on the server must be able to take at least (the whole pool where
    // units give way; where they cannot, all but the room kept for newcomers).
    virtual size_t AloneAtLeast() const = 0;
    // What one group alone, its members taking all they can, must be able to take at least: a
    // fixed figure, what the server gave it before the share. On a server where no other group
    // may come (OnlyGroup) where the pool can be told so.
    virtual size_t GroupAloneAtLeast() const { return AloneAtLeast(); }
    // Tells the pool that from now on no group but this one may come (a server of one domain);
    // false where the pool has no such notion.
    virtual bool OnlyGroup(const std::string& group) {
        (void)group;
        return false;
    }
    // Marks every unit owner holds as moving bytes (or making steps) now; false where the pool
    // has no such notion.
    virtual bool MarkActive(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // Where a unit past its first stage is judged by a floor rate: every unit owner holds has
    // moved a byte of late, below the rate. False where the pool has no such notion.
    virtual bool Trickle(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // Where a unit's first stage has a deadline: every unit owner holds is past it, and bytes of
    // that stage come now. False where the pool has no such notion.
    virtual bool BytesPastStageDeadline(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // Where a newcomer that finds the pool full waits in line and the pool hands it the place
    // that frees (Held tells): asks for a unit of owner so; true when it waits. False where the
    // pool has no such line (or it got its unit now). Pools whose waiters come back to ask take
    // Queue and AskAgain below.
    virtual bool Wait(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // Where an account holds a part of the pool of its own, whatever addresses it comes from:
    // that part, and a unit of account taken from address (false when refused). 0 where there is
    // no such part.
    virtual size_t AccountPart() const { return 0; }
    virtual bool TakeAsAccount(const CShareOwner& account, const std::string& address) {
        (void)account;
        (void)address;
        return false;
    }
    // Where work does not stand above fairness: an owner over its equal part of a full pool
    // gives up a unit at work (MarkActive's) to a newcomer under its part. False where a unit at
    // work never gives way.
    virtual bool WorkGivesWayOverPart() const { return false; }
    // Where part of each group's places is kept for what is answered in one turn: that part of a
    // group alone, and a unit of owner taken for long work (false when refused). 0 where there is
    // no such part.
    virtual size_t OneTurnPart() const { return 0; }
    virtual bool TakeLong(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // Pools that judge a unit's progress by the steps of its work, each within its stage's
    // deadline (an SSH login before its password is checked). The hooks return false, or zero,
    // where the pool has no such notion.
    // Moves the pool's clock on.
    virtual bool Elapse(std::chrono::milliseconds time) {
        (void)time;
        return false;
    }
    // owner's units receive bytes that complete no step of their work (a partial line, an
    // IGNORE message).
    virtual bool SendNoise(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // How long a unit that made a step (MarkActive) may go without its next before it may give
    // way.
    virtual std::chrono::milliseconds StageDeadline() const { return {}; }
    // owner's units ask to authenticate, and a person types the password: the time within which
    // they never give way.
    virtual std::chrono::milliseconds AskToAuthenticate(const CShareOwner& owner) {
        (void)owner;
        return {};
    }
    // Asks for a unit as a newcomer that may wait in line for a place of a full pool: true when
    // it waits (false where the pool keeps no line, or it was granted or refused at once).
    virtual bool Queue(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // A waiting newcomer asks again with its place in the line.
    virtual Outcome AskAgain(const CShareOwner& owner) {
        (void)owner;
        return Outcome();
    }
    // Pools where fairness holds over work: when the pool is full, an owner above its equal part
    // gives up a unit at work to a newcomer under its part, while an owner within its part keeps
    // its units at work.
    virtual bool WorkGivesWayAbovePart() const { return false; }
    // Pools whose newcomers wait in line only once they have spoken as clients of the protocol
    // (an SSH client's identification): asks for a unit of owner as a newcomer that has sent
    // nothing yet; true when the pool holds it no place in the line. False where the pool has no
    // such notion.
    virtual bool QueueSilently(const CShareOwner& owner) {
        (void)owner;
        return false;
    }
    // Pools that answer a newcomer as its protocol's clients expect at once (an SSH server's
    // identification), also one told to wait: asks for a unit of owner as Queue does, and tells
    // whether the newcomer was answered. False where the pool has no such notion.
    virtual bool QueueAnswered(const CShareOwner& owner, bool& answered) {
        (void)owner;
        answered = false;
        return false;
    }
    // Pools shared by domain (the port a client came to) before a login: asks for a unit of owner
    // on the domain's port. False where the pool has no such notion.
    virtual bool SharedByDomain() const { return false; }
    virtual Outcome TakeAt(const std::string& domain, const CShareOwner& owner) {
        (void)domain;
        return Take(owner);
    }
    // Units of the pool (in the driver's units).
    virtual size_t Capacity() const = 0;
    // Most units one owner is asked to take in a test, so that pools measured in bytes are
    // driven in lines.
    virtual size_t Bound() const = 0;
};

using CShareDriverFactory = std::function<std::unique_ptr<CShareDriver>()>;

struct CSharePool {
    std::string name;
    CShareDriverFactory make;
};

// Runs every property over one pool; failures name the pool and the property.
void g_CheckShareProperties(const CSharePool& pool);

// The pools of the server, each behind a driver.
std::vector<CSharePool> g_SharedPools();
