/*
 * Turns per-account row counts and an excess into a removal plan with one entry per account, in
 * input order. The kinds are worked through in turn: for each, a fresh CFairShare is filled with
 * the accounts that hold such rows and levelled down by what is still to go. The amounts it
 * answers are carried back to the plan through an index from owner to position. Nothing is deleted
 * here.
 */
#include "db/audit_trim.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/fair_share.h"

namespace {

// The kinds of rows in the order a trim takes them.
struct RowKind {
    int64_t AuditAccountRows::*count;
    int64_t AuditAccountRows::*first;
    int64_t AuditRemoval::*removal;
};
const RowKind kKindsInTrimOrder[] = {
    {&AuditAccountRows::sign_ins, &AuditAccountRows::first_sign_in, &AuditRemoval::sign_ins},
    {&AuditAccountRows::others, &AuditAccountRows::first_other, &AuditRemoval::others},
};

}  // namespace

std::vector<AuditRemoval> g_PlanAuditTrim(const std::vector<AuditAccountRows>& accounts,
                                          int64_t excess) {
    std::vector<AuditRemoval> plan(accounts.size());
    std::map<CShareOwner, size_t> index;
    for (size_t i = 0; i < accounts.size(); ++i) {
        index[CShareOwner{accounts[i].domain, accounts[i].user}] = i;
    }
    for (const RowKind& kind : kKindsInTrimOrder) {
        if (excess <= 0) {
            break;
        }
        // The rows of the kind, held in the order they began, so that ties go to age.
        std::vector<size_t> order(accounts.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return accounts[a].*kind.first < accounts[b].*kind.first;
        });
        CFairShare rows(CFairShare::Limits{});
        for (const size_t i : order) {
            if (accounts[i].*kind.count > 0) {
                rows.Take(CShareOwner{accounts[i].domain, accounts[i].user},
                          static_cast<size_t>(accounts[i].*kind.count));
            }
        }
        for (const auto& removal : rows.LevelDown(static_cast<size_t>(excess))) {
            const auto amount = static_cast<int64_t>(removal.second);
            plan[index[removal.first]].*kind.removal = amount;
            // The next kind is asked only for what remains: with an excess of 10 and 7 sign-in
            // rows in all, 3 are left to take from the others.
            excess -= amount;
        }
    }
    return plan;
}
