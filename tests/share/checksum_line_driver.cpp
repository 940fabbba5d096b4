#include <algorithm>
#include <map>
#include <vector>

#include "core/checksum_line.h"
#include "share/share_drivers.h"

namespace {

// The checksum queue's line as the queue drives it, with the server's limits: a unit is a job
// held (waiting or under way), or, for the places, a job under way. A job that gets no place is
// dropped, as the end of its start wait drops it; one that gives way leaves, as its thread does
// at its next piece.
class CChecksumLineDriver : public CShareDriver {
public:
    explicit CChecksumLineDriver(bool places)
        : m_bPlaces(places), m_line(CChecksumLine::Limits()) {}

    Outcome Take(const CShareOwner& owner) override {
        auto job = std::make_shared<CChecksumLine::Job>();
        job->owner = owner;
        std::vector<CChecksumLine::JobPtr> gave_way;
        CShareLevel full = m_line.Enter(job, gave_way);
        if (m_bPlaces && full == CShareLevel::None) {
            full = m_line.TakePlace(job, gave_way);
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
            m_line.Leave(giving);
            auto& jobs = m_jobs[giving->owner];
            jobs.erase(std::find(jobs.begin(), jobs.end(), giving));
        }
        if (outcome.granted) {
            m_jobs[owner].push_back(job);
        }
        return outcome;
    }
    void Release(const CShareOwner& owner) override {
        auto& jobs = m_jobs[owner];
        if (!jobs.empty()) {
            m_line.Leave(jobs.back());
            jobs.pop_back();
        }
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
