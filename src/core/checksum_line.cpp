#include "core/checksum_line.h"

#include <algorithm>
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

void EraseJob(std::deque<CChecksumLine::JobPtr>& jobs, const CChecksumLine::JobPtr& job) {
    const auto found = std::find(jobs.begin(), jobs.end(), job);
    if (found != jobs.end()) {
        jobs.erase(found);
    }
}

}  // namespace

// A waiting job gives way at once, a job under way at its next piece.
CChecksumLine::CChecksumLine(const Limits& limits)
    : m_jobs(CFairShare::GivingWay(limits.capacity + limits.waiting_capacity, limits.owner_share)),
      m_places(CFairShare::GivingWay(limits.capacity)),
      m_readers(ReaderCount(limits.readers)) {}

CShareLevel CChecksumLine::GivenWayAt(const CShareOwner& taker, const CShareOwner& giver) {
    return taker.group == giver.group ? CShareLevel::Group : CShareLevel::Server;
}

CShareLevel CChecksumLine::Enter(const JobPtr& job, std::vector<JobPtr>& gave_way) {
    // Owners with a job waiting for its first turn, listed when the share first asks.
    std::set<CShareOwner> waiting;
    bool listed = false;
    const auto may_give = [&](const CShareOwner& owner) {
        if (!listed) {
            for (const JobPtr& held : m_held) {
                if (!held->started) {
                    waiting.insert(held->owner);
                }
            }
            listed = true;
        }
        return waiting.count(owner) != 0;
    };
    const CFairShare::Verdict verdict =
        m_jobs.Claim(job->owner, 1, may_give, [&](const CShareOwner& giver) {
            const auto oldest = std::find_if(m_held.begin(), m_held.end(), [&](const JobPtr& held) {
                return held->owner == giver && !held->started;
            });
            if (oldest == m_held.end()) {
                return false;
            }
            const JobPtr leaving = *oldest;
            leaving->full = GivenWayAt(job->owner, giver);
            m_held.erase(oldest);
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

std::deque<CChecksumLine::JobPtr>::iterator CChecksumLine::Lightest() {
    // Whether an owner's job may take a place now, asked once an owner.
    std::map<CShareOwner, bool> may_start;
    auto next = m_line.end();
    for (auto it = m_line.begin(); it != m_line.end(); ++it) {
        const Job& job = **it;
        if (!job.started) {
            auto known = may_start.find(job.owner);
            if (known == may_start.end()) {
                const CFairShare::Verdict verdict = m_places.Ask(job.owner);
                known = may_start.emplace(job.owner, verdict.Granted() || verdict.has_giver).first;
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

bool CChecksumLine::Read(const JobPtr& job, std::vector<JobPtr>& gave_way) {
    if (!job->started && TakePlace(job, gave_way) != CShareLevel::None) {
        return false;
    }
    m_readers.Take(job->owner);
    job->reading = true;
    EraseJob(m_line, job);
    return true;
}

CShareLevel CChecksumLine::TakePlace(const JobPtr& job, std::vector<JobPtr>& gave_way) {
    const CFairShare::Verdict verdict =
        m_places.Claim(job->owner, 1, {}, [&](const CShareOwner& giver) {
            // Of the giver's jobs under way, the newest: it has read the least.
            JobPtr newest;
            for (const JobPtr& held : m_held) {
                if (held->owner == giver && held->started && !held->giving_way &&
                    (!newest || held->began > newest->began)) {
                    newest = held;
                }
            }
            if (!newest) {
                return false;
            }
            // Its thread reads full once it sees giving_way.
            newest->full = GivenWayAt(job->owner, giver);
            newest->giving_way = true;
            EraseJob(m_line, newest);
            gave_way.push_back(newest);
            return true;
        });
    if (!verdict.Granted()) {
        return verdict.refused;
    }
    job->started = true;
    job->began = ++m_nBegun;
    return CShareLevel::None;
}

void CChecksumLine::HandBack(const JobPtr& job) {
    m_readers.Give(job->owner);
    job->reading = false;
    m_line.push_back(job);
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
    // One that gave way gave its place back then.
    if (job->started && !job->giving_way) {
        m_places.Give(job->owner);
    }
    EraseJob(m_line, job);
}

CShareLevel CChecksumLine::Expire(const JobPtr& job) {
    CShareLevel full = CShareLevel::Server;
    const CFairShare::Verdict verdict = m_places.Ask(job->owner);
    if (!verdict.Granted() && !verdict.has_giver) {
        full = verdict.refused;
    } else if (m_places.Held(job->owner) > 0) {
        // It waited for a reader while its account's jobs were under way: they had its turns.
        full = CShareLevel::Member;
    }
    Leave(job);
    return full;
}
