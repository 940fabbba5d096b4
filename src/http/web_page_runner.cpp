/*
 * Holds two callbacks, the page runner and the administrator session check, in one process-wide
 * slot behind one mutex. Registering replaces the earlier callback; a lookup returns a copy, so
 * the caller runs it with the lock released.
 */
#include "http/web_page_runner.h"

#include <mutex>
#include <utility>

namespace {

struct RunnerSlot {
    std::mutex mutex;
    WebPageRunner runner;
    AdminSessionCheck admin_session;
};

// Built on first use, so registering works even during static initialisation.
RunnerSlot& slot() {
    static RunnerSlot instance;
    return instance;
}

}  // namespace

void g_RegisterWebPageRunner(WebPageRunner runner) {
    RunnerSlot& current = slot();
    std::lock_guard<std::mutex> lock(current.mutex);
    current.runner = std::move(runner);
}

WebPageRunner g_GetWebPageRunner() {
    RunnerSlot& current = slot();
    std::lock_guard<std::mutex> lock(current.mutex);
    return current.runner;
}

void g_RegisterAdminSessionCheck(AdminSessionCheck check) {
    RunnerSlot& current = slot();
    std::lock_guard<std::mutex> lock(current.mutex);
    current.admin_session = std::move(check);
}

AdminSessionCheck g_GetAdminSessionCheck() {
    RunnerSlot& current = slot();
    std::lock_guard<std::mutex> lock(current.mutex);
    return current.admin_session;
}
