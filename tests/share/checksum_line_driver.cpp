#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <vector>

#include "core/checksum_line.h"
#include "share/share_drivers.h"

namespace {

// The checksum queue's line as the queue drives it, with the server's limits but places held
// for a turn at once: a unit is a job held (waiting or under way), or, for the places, a job's
// place. A job that gets no place is dropped, as the end of its start wait drops it; one whose
// place goes to another's stays held, waiting for a place again, as its thread does.
class CChecksumLineDriver : public CShareDriver {
public:
    explicit CChecksumLineDriver(bool places) : m_bPlaces(places), m_line(LineLimits()) {}

    Outcome Take(const CShareOwner& owner) override {
        auto job = std::make_shared<CChecksumLine::Job>();
        job->owner = owner;
        std::vector<CChecksumLine::JobPtr> gave_way;
        std::vector<CChecksumLine::JobPtr> moved;
        CShareLevel full = m_line.Enter(job, gave_way);
        if (m_bPlaces && full == CShareLevel::None) {
            full = m_line.TakePlace(job, moved);
            if (full != CShareLevel::None) {
                m_line.Leave(job);
            }
        }
        Outcome outcome;
        outcome.granted = full == CShareLevel::None;
        outcome.refused = full;
        for (const CChecksumLine::JobPtr& giving : gave_way) {
            outcome.displaced = true;
            outcome.gave_way = giving->owner;
            auto& jobs = m_jobs[giving->owner];
            jobs.erase(std::find(jobs.begin(), jobs.end(), giving));
        }
        for (const CChecksumLine::JobPtr& giving : moved) {
            outcome.displaced = true;
            outcome.gave_way = giving->owner;
        }
        if (outcome.granted) {
            m_jobs[owner].push_back(job);
        }
        return outcome;
    }
    // The newest of the owner's jobs holding a place, else its newest.
    void Release(const CShareOwner& owner) override {
        auto& jobs = m_jobs[owner];
        if (jobs.empty()) {
            return;
        }
        auto leaving = std::find_if(jobs.rbegin(), jobs.rend(),
                                    [](const CChecksumLine::JobPtr& job) { return job->placed; });
        if (!m_bPlaces || leaving == jobs.rend()) {
            leaving = jobs.rbegin();
        }
        m_line.Leave(*leaving);
        jobs.erase(std::prev(leaving.base()));
    }
    size_t Held(const CShareOwner& owner) override { return Share().Held(owner); }
    size_t HeldByGroup(const std::string& group) override { return Share().Held(group); }
    bool UnitsGiveWay() const override { return true; }
    // An account's share of jobs.
    size_t AloneAtLeast() const override { return CChecksumLine::Limits().owner_share; }
    size_t Capacity() const override {
        const CChecksumLine::Limits limits;
        return m_bPlaces ? limits.capacity : limits.capacity + limits.waiting_capacity;
    }
    size_t Bound() const override { return 64; }

private:
    static CChecksumLine::Limits LineLimits() {
        CChecksumLine::Limits limits;
        limits.place_turn = std::chrono::milliseconds(0);
        return limits;
    }

    const CFairShare& Share() const { return m_bPlaces ? m_line.Places() : m_line.Jobs(); }

    const bool m_bPlaces;
    CChecksumLine m_line;
    std::map<CShareOwner, std::vector<CChecksumLine::JobPtr>> m_jobs;
};

}  // namespace

CSharePool g_ChecksumJobsPool() {
    return {"checksum jobs, waiting or under way",
            [] { return std::make_unique<CChecksumLineDriver>(false); }};
}

CSharePool g_ChecksumPlacesPool() {
    return {"checksum places", [] { return std::make_unique<CChecksumLineDriver>(true); }};
}
