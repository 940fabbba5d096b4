#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "core/registry.h"
#include "core/std_string.h"

// The router-side client that would open and close port mappings. None is built in; without
// one the table never goes ahead.
class IPortMappingClient {
public:
    virtual ~IPortMappingClient() = default;
    virtual bool CanGoAhead() = 0;
    // 0 mapped; kRetryMapping to be tried again on the next pass without counting as a failure;
    // anything else failed.
    virtual int AddPortMapping(int port) = 0;
    // 0 or kAlreadyRemoved done; anything else failed.
    virtual int DeletePortMapping(int port) = 0;

    static constexpr int kRetryMapping = -694;
    static constexpr int kAlreadyRemoved = -693;
};

// The ports a port-mapping client is to map or unmap, driven by a timer: requests are handled
// 1 second after they are made and then every 600 seconds, failed requests are retried a
// bounded number of times, and every port mapped is logged. Nothing in the server creates it.
class CUPnPPortForwarding : public CSingletonBase<CUPnPPortForwarding> {
public:
    struct Timing {
        std::chrono::milliseconds Request{1000};
        std::chrono::milliseconds Interval{600000};
        std::chrono::milliseconds ClosePoll{100};
    };
    enum PortState : int { PORT_MAPPED = 1, PORT_TO_MAP = 2, PORT_TO_UNMAP = 3 };

    CUPnPPortForwarding();
    CUPnPPortForwarding(boost::asio::io_context& io, const Timing& timing,
                        std::shared_ptr<IPortMappingClient> client);
    ~CUPnPPortForwarding() override;

    // Cancels the timer, asks for every mapping to be removed and deletes the table once no
    // wait is pending. The caller does not use it afterwards.
    void Close() override;

    void AddPortForwarding(int port);
    void AddPortForwarding(std::vector<int> ports);
    void RemovePortForwarding(int port);
    void RemovePortForwarding(std::vector<int> ports);
    void RemoveAllForwarded();
    void DoUPnPForward();

    void handle_interval_con_upnp(const boost::system::error_code& error);
    void handle_close(const boost::system::error_code& error);
    void AddToSystemLog(const CStdStr& text, int category);

    // A copy of the port table: port to PortState.
    std::map<int, int> GetPortStates();

private:
    // Each of these expects m_mutex to be held.
    bool AddPort(int port);
    void SetIntervalTimer(std::chrono::milliseconds delay);
    bool ClientCanGoAhead();

    std::recursive_mutex m_mutex;
    std::map<int, int> m_mapPortState;
    std::map<int, int> m_mapRemoveFailures;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_timerInterval;
    boost::asio::steady_timer m_timerClose;
    int m_nWaits = 0;
    int m_nSkippedTicks = 0;
    const Timing m_timing;
    std::shared_ptr<IPortMappingClient> m_client;
};
