#pragma once

#include <chrono>
#include <memory>

#include "core/registry.h"
#include "core/std_string.h"

// Finds the external address a domain announces in FTP passive replies: by asking an HTTP
// service for the caller's public IPv4 address (Passive_Type 2, URL in Web_Ip) or by resolving
// a name (Passive_Type 3, DNS_Ip), again every Pasv_Ip_Refresh_Interval minutes. The last address
// found stays in use until a later lookup finds another.
class CDynamicipManager : public CMultiBase<CDynamicipManager> {
public:
    // Tests shorten these.
    struct Timing {
        std::chrono::milliseconds FirstRefresh{1000};
        // Zero: Pasv_Ip_Refresh_Interval minutes.
        std::chrono::milliseconds RefreshPeriod{0};
        // The whole of one lookup, from the resolve to the end of the answer.
        std::chrono::milliseconds Exchange{30000};
    };

    explicit CDynamicipManager(const CStdStr& domain);
    ~CDynamicipManager() override;

    // Stops the refreshes and ends a lookup under way, then deletes the manager; the lookup's
    // state goes once its last handler has run.
    void Close() override;

    // Refreshes 1 second from now and then periodically, for as long as the passive type asks
    // for a lookup. Called at every domain start and after the passive options change.
    void start();

    // The address the last lookup found; empty before the first success.
    CStdStr GetServerIpAddress();
    // The address FTP passive replies announce: the Fixed_Ip text for Passive_Type 1, the
    // address found for 2 and 3, and empty for 0 or while no lookup has succeeded, which means
    // the local address of the control connection.
    CStdStr GetPassiveAddress();

    void SetTiming(const Timing& timing);

    // Splits "http://host/path" into host (with any ":port") and path ("/" on); both empty
    // when no "/" follows the host.
    static void ParaseUrl(const CStdStr& url, CStdStr& host, CStdStr& path);

private:
    class Lookup;
    std::shared_ptr<Lookup> m_lookup;
};
