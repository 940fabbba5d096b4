#include "core/checksum_line.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace {

// The readers are only counted, for the order of turns.
CFairShare::Limits ReaderCount(size_t readers) {
    CFairShare::Limits limits;
    limits.capacity = readers;
    limits.member_room = {0, 1};
    return limits;
}

// A place goes to a job waiting for one even from an equal holder: the job that yields keeps
// its read and has its next turn, so owners above the places' count take turns.
CFairShare::Limits PlaceLimits(size_t capacity) {
    CFairShare::Limits limits = CFairShare::GivingWay(capacity);
    limits.newcomer_displaces_equal = true;
    return limits;
}

void EraseJob(std::deque<CChecksumLine::JobPtr>& jobs, const CChecksumLine::JobPtr& job) {
    const auto found = std::find(jobs.begin(), jobs.end(), job);
    if (found != jobs.end()) {
        jobs.erase(found);
    }
}

}  // namespace

// A job waiting for its first turn gives way at once; a job under way yields its place at its
// next piece.
CChecksumLine::CChecksumLine(const Limits& limits)
    : m_placeTurn(limits.place_turn),
      m_jobs(CFairShare::GivingWay(limits.capacity + limits.waiting_capacity, limits.owner_share)),
      m_places(PlaceLimits(limits.capacity)),
      m_readers(ReaderCount(limits.readers)) {}

CShareLevel CChecksumLine::GivenWayAt(const CShareOwner& taker, const CShareOwner& giver) {
    return taker.group == giver.group ? CShareLevel::Group : CShareLevel::Server;
}

CShareLevel CChecksumLine::Enter(const JobPtr& job, std::vector<JobPtr>& gave_way) {
    // Not begun, or begun and waiting for a place again (or yielding it at its next piece).
    const auto waits = [](const JobPtr& held) { return !held->placed; };
    // Owners with a job waiting for a place, listed when the share first asks.
    std::set<CShareOwner> waiting;
    bool listed = false;
    const auto may_give = [&](const CShareOwner& owner) {
        if (!listed) {
            for (const JobPtr& held : m_held) {
                if (waits(held)) {
                    waiting.insert(held->owner);
                }
            }
            listed = true;
        }
        return waiting.count(owner) != 0;
    };
    const CFairShare::Verdict verdict =
        m_jobs.Claim(job->owner, 1, may_give, [&](const CShareOwner& giver) {
            // The oldest that has not begun, else the newest begun: it has read the least.
            auto leaving_at = std::find_if(m_held.begin(), m_held.end(), [&](const JobPtr& held) {
                return held->owner == giver && !held->started;
            });
            if (leaving_at == m_held.end()) {
                const auto newest = std::find_if(
                    m_held.rbegin(), m_held.rend(),
                    [&](const JobPtr& held) { return held->owner == giver && waits(held); });
                leaving_at = newest == m_held.rend() ? m_held.end() : std::prev(newest.base());
            }
            if (leaving_at == m_held.end()) {
                return false;
            }
            const JobPtr leaving = *leaving_at;
            leaving->full = GivenWayAt(job->owner, giver);
            leaving->dropped = leaving->started;
            if (leaving->reading) {
                // Yielding its place at its next piece: it stops there instead.
                m_readers.Give(leaving->owner);
                leaving->reading = false;
            }
            m_held.erase(leaving_at);
            EraseJob(m_line, leaving);
            gave_way.push_back(leaving);
            waiting.clear();
            listed = false;
            return true;
        });
    if (!verdict.Granted()) {
        return verdict.refused;
    }
    m_held.push_back(job);
    m_line.push_back(job);
    return CShareLevel::None;
}

bool CChecksumLine::YieldsPlace(const CShareOwner& owner) const {
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(m_held.begin(), m_held.end(), [&](const JobPtr& held) {
        return held->owner == owner && held->placed && !held->giving_way &&
               now - held->placed_at >= m_placeTurn;
    });
}

std::deque<CChecksumLine::JobPtr>::iterator CChecksumLine::Lightest() {
    // An owner's jobs that have not begun wait while one of its reads waits for a place, so
    // that an owner's threads grow only while all its reads hold places.
    std::set<CShareOwner> yielded;
    for (const JobPtr& job : m_held) {
        if (job->started && !job->placed) {
            yielded.insert(job->owner);
        }
    }
    // Whether an owner's job may take a place now, and whose yield, asked once an owner.
    std::map<CShareOwner, bool> may_place;
    std::map<CShareOwner, bool> yields;
    const auto may_give = [&](const CShareOwner& owner) {
        auto known = yields.find(owner);
        if (known == yields.end()) {
            known = yields.emplace(owner, YieldsPlace(owner)).first;
        }
        return known->second;
    };
    auto next = m_line.end();
    for (auto it = m_line.begin(); it != m_line.end(); ++it) {
        const Job& job = **it;
        if (!job.placed) {
            if (!job.started && yielded.count(job.owner) != 0) {
                continue;
            }
            auto known = may_place.find(job.owner);
            if (known == may_place.end()) {
                const CFairShare::Verdict verdict = m_places.Ask(job.owner, 1, may_give);
                known = may_place.emplace(job.owner, verdict.Granted() || verdict.has_giver).first;
            }
            if (!known->second) {
                continue;
            }
        }
        if (next == m_line.end() || m_readers.Lighter(job.owner, (*next)->owner)) {
            next = it;
        }
    }
    return next;
}

CChecksumLine::JobPtr CChecksumLine::Next() {
    const auto next = Lightest();
    if (next == m_line.end() || !m_readers.Ask((*next)->owner).Granted()) {
        return nullptr;
    }
    return *next;
}

bool CChecksumLine::Waits() { return Lightest() != m_line.end(); }

bool CChecksumLine::Read(const JobPtr& job, std::vector<JobPtr>& moved) {
    if (!job->placed && TakePlace(job, moved) != CShareLevel::None) {
        return false;
    }
    m_readers.Take(job->owner);
    job->reading = true;
    EraseJob(m_line, job);
    return true;
}

CShareLevel CChecksumLine::TakePlace(const JobPtr& job, std::vector<JobPtr>& moved) {
    const auto now = std::chrono::steady_clock::now();
    const auto held_a_turn = [&](const JobPtr& held) {
        return held->placed && !held->giving_way && now - held->placed_at >= m_placeTurn;
    };
    const CFairShare::Verdict verdict = m_places.Claim(
        job->owner, 1, [&](const CShareOwner& owner) { return YieldsPlace(owner); },
        [&](const CShareOwner& giver) {
            // Of the giver's jobs, the one that has held its place longest.
            JobPtr longest;
            for (const JobPtr& held : m_held) {
                if (held->owner == giver && held_a_turn(held) &&
                    (!longest || held->began < longest->began)) {
                    longest = held;
                }
            }
            if (!longest) {
                return false;
            }
            longest->placed = false;
            // One waiting in line for a reader keeps its place in line; one reading yields at
            // its next piece.
            longest->giving_way = longest->reading;
            moved.push_back(longest);
            return true;
        });
    if (!verdict.Granted()) {
        return verdict.refused;
    }
    job->started = true;
    job->placed = true;
    job->placed_at = now;
    job->began = ++m_nBegun;
    return CShareLevel::None;
}

void CChecksumLine::HandBack(const JobPtr& job) {
    m_readers.Give(job->owner);
    job->reading = false;
    m_line.push_back(job);
}

void CChecksumLine::Yield(const JobPtr& job) {
    job->giving_way = false;
    if (job->reading) {
        m_readers.Give(job->owner);
        job->reading = false;
    }
    if (std::find(m_line.begin(), m_line.end(), job) == m_line.end()) {
        m_line.push_back(job);
    }
}

void CChecksumLine::Leave(const JobPtr& job) {
    const auto held = std::find(m_held.begin(), m_held.end(), job);
    if (held == m_held.end()) {
        return;
    }
    m_held.erase(held);
    m_jobs.Give(job->owner);
    if (job->reading) {
        m_readers.Give(job->owner);
        job->reading = false;
    }
    if (job->placed) {
        m_places.Give(job->owner);
        job->placed = false;
    }
    EraseJob(m_line, job);
}

CShareLevel CChecksumLine::Expire(const JobPtr& job) {
    CShareLevel full = CShareLevel::Server;
    if (std::any_of(m_held.begin(), m_held.end(), [&](const JobPtr& held) {
            return held->owner == job->owner && held->started;
        })) {
        // Its account's jobs under way had its turns.
        full = CShareLevel::Member;
    } else {
        const CFairShare::Verdict verdict = m_places.Ask(
            job->owner, 1, [&](const CShareOwner& owner) { return YieldsPlace(owner); });
        if (!verdict.Granted() && !verdict.has_giver) {
            full = verdict.refused;
        }
    }
    Leave(job);
    return full;
}
