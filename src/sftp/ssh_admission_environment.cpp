/*
 * Reads two environment variables and, where one holds an acceptable list of counts, passes them
 * as new limits to the matching process-wide pool. A malformed or inconsistent list is dropped
 * whole, so limits are not half applied.
 */
#include "sftp/ssh_admission_environment.h"

#include <cstdlib>
#include <vector>

#include "sftp/ssh_startups.h"
#include "sftp/ssh_thread_slots.h"

namespace {

// The comma-separated counts of the variable, each from 0 to a million; empty when it is not set
// or holds anything else.
std::vector<int> CountsOf(const char* name, size_t count) {
    const char* text = std::getenv(name);
    std::vector<int> counts;
    if (!text) {
        return counts;
    }
    for (const char* at = text; counts.size() < count;) {
        char* end = nullptr;
        const long value = std::strtol(at, &end, 10);
        const char separator = counts.size() + 1 < count ? ',' : '\0';
        // For a count of 3, "8,2,1" must show a comma after 8 and after 2 and the end of the text
        // after 1; a fourth number fails here.
        if (end == at || *end != separator || value < 0 || value > 1000000) {
            return {};
        }
        counts.push_back(static_cast<int>(value));
        at = end + 1;
    }
    return counts;
}

}  // namespace

void g_ApplySshAdmissionEnvironment() {
    const std::vector<int> sessions = CountsOf("TULF_SSH_SESSION_LIMITS", 3);
    // The total must exceed the reserve, the third count: "4,2,4" changes nothing.
    if (!sessions.empty() && sessions[0] > sessions[2]) {
        CSshThreadSlots::Process().SetLimits({sessions[0], sessions[1], sessions[2]});
    }
    const std::vector<int> startups = CountsOf("TULF_SSH_STARTUP_LIMITS", 4);
    if (!startups.empty() && startups[1] <= 100 && startups[0] <= startups[2]) {
        CSshStartups::Process().SetLimits({startups[0], startups[1], startups[2], startups[3]});
    }
}
