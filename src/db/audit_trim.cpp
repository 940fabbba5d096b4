#include "db/audit_trim.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace {

int64_t removed_at(const std::vector<int64_t>& counts, int64_t level) {
    int64_t removed = 0;
    for (const int64_t count : counts) {
        removed += std::max<int64_t>(0, count - level);
    }
    return removed;
}

}  // namespace

std::vector<int64_t> g_LevelDown(const std::vector<int64_t>& counts, int64_t excess) {
    const int64_t total = std::accumulate(counts.begin(), counts.end(), int64_t{0});
    if (excess <= 0) {
        return std::vector<int64_t>(counts.size(), 0);
    }
    if (excess >= total) {
        return counts;
    }
    // The highest level that cutting every count down to removes enough; one more would not.
    int64_t low = 0;
    int64_t high = *std::max_element(counts.begin(), counts.end());
    while (low < high) {
        const int64_t middle = low + (high - low + 1) / 2;
        if (removed_at(counts, middle) >= excess) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    std::vector<int64_t> removals(counts.size(), 0);
    int64_t removed = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        removals[i] = std::max<int64_t>(0, counts[i] - (low + 1));
        removed += removals[i];
    }
    // The rest, one each from the counts still above the level.
    for (size_t i = 0; i < counts.size() && removed < excess; ++i) {
        if (counts[i] > low) {
            ++removals[i];
            ++removed;
        }
    }
    return removals;
}

std::vector<AuditRemoval> g_PlanAuditTrim(const std::vector<AuditAccountRows>& accounts,
                                          int64_t excess) {
    std::map<std::string, std::vector<size_t>> domains;
    for (size_t i = 0; i < accounts.size(); ++i) {
        domains[accounts[i].domain].push_back(i);
    }
    std::vector<int64_t> domain_rows;
    for (const auto& domain : domains) {
        int64_t rows = 0;
        for (const size_t i : domain.second) {
            rows += accounts[i].sign_ins + accounts[i].others;
        }
        domain_rows.push_back(rows);
    }
    const std::vector<int64_t> domain_removals = g_LevelDown(domain_rows, excess);
    std::vector<AuditRemoval> plan(accounts.size());
    size_t index = 0;
    for (const auto& domain : domains) {
        const int64_t removal = domain_removals[index++];
        if (removal == 0) {
            continue;
        }
        std::vector<int64_t> sign_ins;
        std::vector<int64_t> others;
        for (const size_t i : domain.second) {
            sign_ins.push_back(accounts[i].sign_ins);
            others.push_back(accounts[i].others);
        }
        const int64_t all_sign_ins = std::accumulate(sign_ins.begin(), sign_ins.end(), int64_t{0});
        const std::vector<int64_t> from_sign_ins =
            g_LevelDown(sign_ins, std::min(removal, all_sign_ins));
        const std::vector<int64_t> from_others =
            g_LevelDown(others, removal - std::min(removal, all_sign_ins));
        for (size_t k = 0; k < domain.second.size(); ++k) {
            plan[domain.second[k]] = {from_sign_ins[k], from_others[k]};
        }
    }
    return plan;
}
