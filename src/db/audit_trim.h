#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The audit rows of one account (domain and user name), by kind.
struct AuditAccountRows {
    std::string domain;
    std::string user;
    // Rows of sign-ins (action 0): the kind a client can make at will.
    int64_t sign_ins = 0;
    // Rows of transfers, deletions, renames and folders.
    int64_t others = 0;
};

// How many of an account's oldest rows of each kind a trim removes.
struct AuditRemoval {
    int64_t sign_ins = 0;
    int64_t others = 0;
};

// Shares out the removal of excess rows among the accounts (one entry for each, in their
// order), so that no domain and no account can take the table from the others, and a flood of
// sign-ins never takes an account's record of what it did to files:
// - the domains that hold the most rows give them up first, each cut down to the same number;
// - within a domain its sign-in rows go first, from the accounts that hold the most of them,
//   each cut down to the same number;
// - its other rows go only once none of its sign-in rows is left, again from the accounts that
//   hold the most of them.
// Exactly excess rows go, or all of them when the accounts hold fewer.
std::vector<AuditRemoval> g_PlanAuditTrim(const std::vector<AuditAccountRows>& accounts,
                                          int64_t excess);

// The removals from counts that make up excess (all of them when they hold less), taken from
// the largest counts first so that those end at the same level.
std::vector<int64_t> g_LevelDown(const std::vector<int64_t>& counts, int64_t excess);
