/*
 * Keeps a table of ports with a wanted or reached state and lets a timer bring the client's
 * mappings into line with it. Requests only write a state and rearm the timer; the timer handler
 * then makes a pass over the table, calls the client and arms the next wait. The handlers run on
 * one strand, and the mutex guards the table against callers on other threads. It is recursive
 * because the handler holds it while calling the pass, which locks it again. Closing ends in the
 * object deleting itself.
 */
#include "domain/port_mapping.h"

#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>

#include "config/system_log.h"
#include "core/io_service.h"

namespace {

// Compared before an insertion with "greater than", so a table of 60000 entries still takes one
// more and ends at 60001.
constexpr std::size_t kMostPorts = 60000;
// Also compared with "greater than": the fourth failure of a kind in a pass is the last one tried,
// and later ports of that kind wait for another pass.
constexpr int kMostFailuresPerPass = 3;
constexpr int kMostRemoveAttempts = 3;
constexpr int kMostSkippedTicks = 3;
constexpr int kSystemLogInformation = 1;

}  // namespace

CUPnPPortForwarding::CUPnPPortForwarding()
    : CUPnPPortForwarding(g_io_service(), Timing{}, nullptr) {}

CUPnPPortForwarding::CUPnPPortForwarding(boost::asio::io_context& io, const Timing& timing,
                                         std::shared_ptr<IPortMappingClient> client)
    : m_strand(boost::asio::make_strand(io)),
      m_timerInterval(io),
      m_timerClose(io),
      m_timing(timing),
      m_client(std::move(client)) {}

CUPnPPortForwarding::~CUPnPPortForwarding() = default;

bool CUPnPPortForwarding::ClientCanGoAhead() { return m_client && m_client->CanGoAhead(); }

void CUPnPPortForwarding::SetIntervalTimer(std::chrono::milliseconds delay) {
    // Replacing the expiry aborts a pending wait, whose handler then only counts itself out.
    m_timerInterval.expires_after(delay);
    // Counts waits whose handler has not yet run, replaced ones included. The handlers capture a
    // bare this, so the object must outlive them all.
    ++m_nWaits;
    m_timerInterval.async_wait(boost::asio::bind_executor(
        m_strand,
        [this](const boost::system::error_code& error) { handle_interval_con_upnp(error); }));
}

bool CUPnPPortForwarding::AddPort(int port) {
    if (m_mapPortState.size() > kMostPorts) {
        return false;
    }
    // Overwrites whatever state the port had: a pending removal is withdrawn, and a port already
    // mapped is requested from the client again.
    m_mapPortState[port] = PORT_TO_MAP;
    return true;
}

void CUPnPPortForwarding::AddPortForwarding(int port) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (AddPort(port)) {
            // Each request restarts the delay, so a burst shares one pass: with the default
            // timing, requests at 0 ms and 400 ms are handled together at about 1400 ms.
            SetIntervalTimer(m_timing.Request);
        }
    } catch (const std::exception&) {
    }
}

void CUPnPPortForwarding::AddPortForwarding(std::vector<int> ports) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const int port : ports) {
            if (!AddPort(port)) {
                return;
            }
        }
        SetIntervalTimer(m_timing.Request);
    } catch (const std::exception&) {
    }
}

void CUPnPPortForwarding::RemovePortForwarding(int port) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The port need not be in the table; an unknown one is entered, so the client is still
        // asked to remove it.
        m_mapPortState[port] = PORT_TO_UNMAP;
        SetIntervalTimer(m_timing.Request);
    } catch (const std::exception&) {
    }
}

void CUPnPPortForwarding::RemovePortForwarding(std::vector<int> ports) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const int port : ports) {
            m_mapPortState[port] = PORT_TO_UNMAP;
        }
        SetIntervalTimer(m_timing.Request);
    } catch (const std::exception&) {
    }
}

// Asks once for each entry, whatever its state, and ignores the results. The table is emptied even
// when the client cannot go ahead.
void CUPnPPortForwarding::RemoveAllForwarded() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (ClientCanGoAhead()) {
            for (const auto& entry : m_mapPortState) {
                m_client->DeletePortMapping(entry.first);
            }
        }
        m_mapPortState.clear();
    } catch (const std::exception&) {
    }
}

void CUPnPPortForwarding::DoUPnPForward() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_client) {
            return;
        }
        int map_failures = 0;
        int remove_failures = 0;
        for (auto it = m_mapPortState.begin(); it != m_mapPortState.end();) {
            const int port = it->first;
            if (it->second == PORT_TO_MAP) {
                // Skips the port rather than ending the loop, because removals further on in the
                // table have their own failure count and must still get their turn.
                if (map_failures > kMostFailuresPerPass) {
                    ++it;
                    continue;
                }
                const int result = m_client->AddPortMapping(port);
                if (result == 0) {
                    it->second = PORT_MAPPED;
                    CStdStr line;
                    line.Format("UPnP: Successful port mapping on port %d.", port);
                    AddToSystemLog(line, kSystemLogInformation);
                } else if (result != IPortMappingClient::kRetryMapping) {
                    ++map_failures;
                }
                ++it;
            } else if (it->second == PORT_TO_UNMAP) {
                if (remove_failures > kMostFailuresPerPass) {
                    ++it;
                    continue;
                }
                const auto failures = m_mapRemoveFailures.find(port);
                // These failures add up across passes. After four failed deletions the next visit
                // finds 4 > 3 and gives the port up without calling the client again.
                if (failures != m_mapRemoveFailures.end() &&
                    failures->second > kMostRemoveAttempts) {
                    m_mapRemoveFailures.erase(failures);
                    it = m_mapPortState.erase(it);
                    continue;
                }
                const int result = m_client->DeletePortMapping(port);
                if (result == 0 || result == IPortMappingClient::kAlreadyRemoved) {
                    it = m_mapPortState.erase(it);
                    continue;
                }
                ++remove_failures;
                ++m_mapRemoveFailures[port];
                ++it;
            } else {
                ++it;
            }
        }
    } catch (const std::exception&) {
    }
}

void CUPnPPortForwarding::handle_interval_con_upnp(const boost::system::error_code& error) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Must come before the error check, since aborted waits were counted too and closing waits
        // for the count to reach zero.
        --m_nWaits;
        if (error) {
            return;
        }
        if (!ClientCanGoAhead()) {
            // On the fourth tick in a row without a usable client, pending removals are dropped
            // and mapped ports return to waiting, so that they are mapped afresh once the client
            // can go ahead.
            if (++m_nSkippedTicks > kMostSkippedTicks) {
                for (auto it = m_mapPortState.begin(); it != m_mapPortState.end();) {
                    if (it->second == PORT_TO_UNMAP) {
                        it = m_mapPortState.erase(it);
                        continue;
                    }
                    if (it->second == PORT_MAPPED) {
                        it->second = PORT_TO_MAP;
                    }
                    ++it;
                }
                m_nSkippedTicks = 0;
            }
        } else {
            m_nSkippedTicks = 0;
            DoUPnPForward();
        }
        // Rearmed whether or not the client was usable, which keeps the retries going without a
        // new request.
        SetIntervalTimer(m_timing.Interval);
    } catch (const std::exception&) {
    }
}

// The object cannot be deleted here, as the cancelled wait's handler has yet to run; a second
// timer polls until it has.
void CUPnPPortForwarding::Close() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_timerInterval.cancel();
    }
    RemoveAllForwarded();
    m_timerClose.expires_after(m_timing.ClosePoll);
    m_timerClose.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
}

void CUPnPPortForwarding::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    {
        // The block releases the lock before the deletion below, because the mutex is a member of
        // the object.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_nWaits != 0) {
            // Cancelled again on each poll: an interval handler already queued when closing began
            // runs without an error and arms a new wait, which could otherwise last the full
            // interval.
            m_timerInterval.cancel();
            m_timerClose.expires_after(m_timing.ClosePoll);
            m_timerClose.async_wait(boost::asio::bind_executor(
                m_strand,
                [this](const boost::system::error_code& result) { handle_close(result); }));
            return;
        }
    }
    delete this;  // Close handed ownership over; no wait of ours is pending
}

void CUPnPPortForwarding::AddToSystemLog(const CStdStr& text, int category) {
    // The line is dropped when no system log instance exists.
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
    }
}

std::map<int, int> CUPnPPortForwarding::GetPortStates() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_mapPortState;
}
