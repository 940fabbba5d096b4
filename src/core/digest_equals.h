#pragma once

#include <string>

// Compares two digest texts in a time that depends only on their lengths, so that a
// password check does not tell a caller how many leading characters it got right.
// The comparison is exact: digest texts are compared in the case they are stored in.
bool g_DigestEquals(const std::string& a, const std::string& b);
