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
    // The ids of its oldest row of each kind (the order rows came in), for ties.
    int64_t first_sign_in = 0;
    int64_t first_other = 0;
};

// How many of an account's oldest rows of each kind a trim removes.
struct AuditRemoval {
    int64_t sign_ins = 0;
    int64_t others = 0;
};

// Shares out the removal of excess rows among the accounts (one entry for each, in their
// order), so that a flood of sign-ins, in whatever domain and by however many accounts, never
// takes any account's record of what it did to files, and no domain or account takes the table
// from the others:
// - sign-in rows go first, of every domain: the domains that hold the most of them give them up
//   first, each cut down to the same number, and within a domain its accounts alike;
// - rows of transfers, deletions, renames and folders go only once no sign-in row is left, in
//   the same way;
// among equals the domain or account whose rows of that kind began first gives one row more.
// Exactly excess rows go, or all of them when the accounts hold fewer.
std::vector<AuditRemoval> g_PlanAuditTrim(const std::vector<AuditAccountRows>& accounts,
                                          int64_t excess);
