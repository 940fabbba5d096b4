/*
 * Passes a query to an external search program and returns the text it leaves behind. The
 * constructor draws a segment name, search creates and fills the segment, runs the program and
 * copies the result out, and the destructor removes the segment. Failures end in an empty answer.
 */
#include "vfs/search_bridge.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "config/system_log.h"
#include "core/child_process.h"
#include "core/global_function.h"
#include "vfs/search_segment.h"

namespace {

namespace bip = boost::interprocess;

void LogSearchFailure(const CStdStr& reason) {
    // Without a log object the message is dropped rather than creating one.
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(2, "Full-text search failed: " + reason);
    }
}

// Runs the program with the segment name as its only argument, without a shell, and waits for
// it; its exit status does not matter.
bool RunProgram(const std::string& program, const std::string& segment_name) {
    const pid_t child = g_StartChild({program, segment_name}, ChildSetup());
    if (child < 0) {
        return false;
    }
    g_WaitChild(child);
    return true;
}

}  // namespace

FullTextSearch::FullTextSearch() {
    // Unguessable and unique in the process, so no other search and no other local account can
    // take or pre-create the name.
    static std::atomic<unsigned long> sequence{0};
    const CStdStr secret = g_GetSecureRandomHex(8);
    // Without random text the name stays empty, which makes search refuse and the destructor
    // remove nothing.
    if (!secret.empty()) {
        m_segmentName = std::string(search_segment::kDefaultName) + "." +
                        std::to_string(::getpid()) + "." + std::to_string(++sequence) + "." +
                        static_cast<const std::string&>(secret);
    }
}

FullTextSearch::~FullTextSearch() {
    if (!m_segmentName.empty()) {
        bip::shared_memory_object::remove(m_segmentName.c_str());
    }
}

CStdStr FullTextSearch::search(std::vector<CStdStr> allowed, CStdStr query) {
    using namespace search_segment;
    if (m_segmentName.empty()) {
        LogSearchFailure("no segment name could be drawn");
        return CStdStr();
    }
    try {
        const CStdStr app_path = g_GetAppPath();
        // create_only throws if the name is taken. The segment outlives this call until the
        // destructor runs, so an instance serves one search; a second would end in the catch
        // below.
        bip::managed_shared_memory segment(bip::create_only, m_segmentName.c_str(), kSize, nullptr,
                                           bip::permissions(0600));
        // Strings built with this allocator keep their bytes inside the segment, where the other
        // process can read them. Running out of its fixed size throws.
        const CharAllocator chars(segment.get_segment_manager());
        segment.construct<String>(kQuery)(query.c_str(), chars);
        segment.construct<String>(kIndexDir)((app_path + "IndexCache").c_str(), chars);
        StringVector* dirs = segment.construct<StringVector>(kAllowDirs)(
            StringAllocator(segment.get_segment_manager()));
        for (const auto& dir : allowed) {
            dirs->push_back(String(dir.c_str(), chars));
        }
        if (!RunProgram(app_path + "Search", m_segmentName)) {
            return CStdStr();
        }
        const auto found = segment.find<String>(kResult);
        // The text is copied out before the mapping ends with this block; a null pointer means the
        // program left no result.
        return found.first ? CStdStr(std::string(found.first->begin(), found.first->end()))
                           : CStdStr();
    } catch (const std::exception& error) {
        LogSearchFailure(error.what());
        return CStdStr();
    }
}
