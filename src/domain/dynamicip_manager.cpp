/*
 * Keeps a domain's public address for passive mode up to date, fetched from a web page or resolved
 * from a host name. A refresh timer reads the domain's options, starts one lookup and arms itself
 * again; the lookup runs as a chain of asynchronous steps, each starting the next, and stores what
 * it finds under a mutex. Callers on other threads read that stored address without waiting for
 * the network. A lookup carries an exchange number, and raising the number is how it is ended.
 * Nothing runs until start(), and Close() stops the work before the manager deletes itself.
 */
#include "domain/dynamicip_manager.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <mutex>
#include <regex>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/close_on_exec.h"
#include "core/io_service.h"

namespace {

using tcp = boost::asio::ip::tcp;

// Compared as plain integers with the Passive_Type option, so the numbers must stay in step with
// the values stored there.
enum PassiveType : int {
    PASSIVE_LOCAL = 0,
    PASSIVE_FIXED = 1,
    PASSIVE_WEB = 2,
    PASSIVE_DNS = 3,
};

// An answer, headers included, is a few hundred bytes; nothing legitimate comes near these.
constexpr std::size_t kMaxResponseBuffer = 64 * 1024;
constexpr std::size_t kMaxBodyText = 64 * 1024;

// A dotted quad.
const std::regex& AddressPattern() {
    // Unanchored, so it finds an address inside surrounding text. In the last octet the order of
    // alternatives matters: 254 matches 25[0-5] whole, whereas the general form, tried first,
    // would stop at 25.
    static const std::regex pattern(
        "((2[0-4]\\d|25[0-5]|[01]?\\d\\d?)\\.){3}(2[0-4]\\d|25[0-5]|[01]?\\d\\d?)");
    return pattern;
}

// "name", "name:port" or "[v6]:port" into a resolver query; the port defaults to http's.
void SplitHostPort(const CStdStr& host, std::string& name, std::string& service) {
    name = host;
    service = "http";
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        // Without a closing bracket the whole text stays the name and the service stays http.
        if (close == std::string::npos) {
            return;
        }
        name = host.substr(1, close - 1);
        // For "[v6]:8080" the bracket closes at index 3, so the name is "v6" and the service
        // starts at index 5. With nothing after the bracket, or only a colon, http is kept.
        if (host.compare(close + 1, 1, ":") == 0 && close + 2 < host.size()) {
            service = host.substr(close + 2);
        }
        return;
    }
    const size_t colon = host.find(':');
    // Only a single colon marks a port: "host:8080" is split, while a bare IPv6 address has
    // several colons and remains whole as the name.
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        name = host.substr(0, colon);
        service = host.substr(colon + 1);
    }
}

}  // namespace

// The refresh timer and the lookup it starts. Every handler runs on the strand; the manager
// keeps it in a shared_ptr and each pending operation holds one too.
class CDynamicipManager::Lookup : public std::enable_shared_from_this<Lookup> {
public:
    explicit Lookup(const CStdStr& domain)
        : m_strDomain(domain),
          m_strand(boost::asio::make_strand(g_io_service())),
          m_socket(g_io_service()),
          m_resolver(g_io_service()),
          m_response(kMaxResponseBuffer),
          m_refreshTimer(g_io_service()),
          m_deadlineTimer(g_io_service()) {}

    // Posts to the strand because the timers and flags belong to it. The object must already be
    // owned by a shared_ptr, so this cannot be done in the constructor. A Stop that ran earlier
    // wins, since m_bClosing is not reset.
    void Start() {
        boost::asio::post(m_strand, [self = shared_from_this()] {
            if (self->m_bClosing) {
                return;
            }
            self->ArmRefresh(self->CurrentTiming().FirstRefresh);
        });
    }

    void Stop() {
        // The posted handler holds its own reference, so the lookup outlives a manager that is
        // destroyed right after this call. Once the cancelled operations have completed, the last
        // reference goes and the object with it.
        boost::asio::post(m_strand, [self = shared_from_this()] {
            self->m_bClosing = true;
            self->m_refreshTimer.cancel();
            self->AbortExchange();
        });
    }

    // A wait already running keeps its old length; new values count from the next time a timer is
    // armed.
    void SetTiming(const Timing& timing) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timing = timing;
    }

    CStdStr Address() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strAddress;
    }

    // The address found by a lookup of that passive type; "" when the last lookups were of
    // another type or none succeeded.
    CStdStr AddressOfType(int type) {
        // Type and address are read under one lock, so an address cannot be paired with the type
        // of another lookup.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nAddressType == type ? m_strAddress : CStdStr();
    }

private:
    Timing CurrentTiming() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timing;
    }

    // A handler of one exchange, on the strand; it does nothing once that exchange is over.
    template <typename Handler>
    auto Bind(unsigned exchange, Handler handler) {
        return boost::asio::bind_executor(
            m_strand, [self = shared_from_this(), exchange, handler](auto&&... results) {
                // Cancelling cannot recall a completion that is already queued, so the number
                // decides. A handler bound for exchange 5 does nothing once AbortExchange has
                // moved the counter to 6.
                if (self->m_bClosing || exchange != self->m_nExchange) {
                    return;
                }
                try {
                    // An exception here would otherwise leave through the thread that runs the
                    // io_service; instead it ends this lookup, and the refresh timer is left as it
                    // is.
                    handler(*self, results...);
                } catch (const std::exception&) {
                    self->AbortExchange();
                }
            });
    }

    void ArmRefresh(std::chrono::milliseconds delay) {
        // Setting a new expiry cancels a wait still pending on this timer. The handler is not
        // wrapped with Bind, because the refresh must outlive the exchanges that come and go
        // between two expiries.
        m_refreshTimer.expires_after(delay);
        m_refreshTimer.async_wait(boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                self->handle_timer_refresh(error);
            }));
    }

    void handle_timer_refresh(const boost::system::error_code& error) {
        // Error is set when the wait was cancelled or replaced. The closing flag covers a timer
        // that had already expired when Stop ran.
        if (error || m_bClosing) {
            return;
        }
        try {
            int type = PASSIVE_LOCAL;
            int minutes = 60;
            CStdStr url;
            CStdStr name;
            {
                // The settings are read afresh at each expiry and copied out, so the options
                // handle is released before a lookup starts.
                CMultiBase<COptionManager>::PTR options(
                    CMultiBase<COptionManager>::getinstance(m_strDomain));
                if (!options.valid()) {
                    return;
                }
                type = options->GetOptionVal(DomainOption::Passive_Type);
                minutes = options->GetOptionVal(DomainOption::Pasv_Ip_Refresh_Interval);
                url = options->GetOptionStr(DomainOption::Web_Ip);
                name = options->GetOptionStr(DomainOption::DNS_Ip);
            }
            // Local, fixed and unknown types need no lookup. The stored address is dropped and the
            // timer is not armed again, so refreshing rests until another Start.
            if (type != PASSIVE_WEB && type != PASSIVE_DNS) {
                AbortExchange();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_strAddress.clear();
                    m_nAddressType = type;
                }
                m_refreshTimer.cancel();
                return;
            }
            {
                // An address found by the other means is not the one asked for now.
                std::lock_guard<std::mutex> lock(m_mutex);
                // With an unchanged type the earlier address stays readable while the new lookup
                // runs, and also if that lookup fails.
                if (m_nAddressType != type) {
                    m_strAddress.clear();
                    m_nAddressType = type;
                }
            }
            if (type == PASSIVE_WEB) {
                StartWebLookup(url);
            } else {
                StartNameLookup(name);
            }
            const Timing timing = CurrentTiming();
            // A positive RefreshPeriod overrides the option. Otherwise the option counts in
            // minutes with a floor of one: 0 becomes 60000 ms, where a zero delay would fire again
            // at once. The period runs from the start of the lookup, and one still running at the
            // next expiry is aborted by BeginExchange.
            const auto period =
                timing.RefreshPeriod.count() > 0
                    ? timing.RefreshPeriod
                    : std::chrono::milliseconds(std::chrono::minutes(std::max(1, minutes)));
            ArmRefresh(period);
        } catch (const std::exception&) {
        }
    }

    // Ends the lookup under way: its handlers then find a newer exchange number and do nothing.
    void AbortExchange() {
        // Also works with nothing under way, which lets BeginExchange call it first; the first
        // exchange thus gets number 1. Closing the socket makes its pending operations complete
        // with an error and leaves it ready to be opened again.
        ++m_nExchange;
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_resolver.cancel();
        m_deadlineTimer.cancel();
    }

    unsigned BeginExchange() {
        AbortExchange();
        // Bytes of an earlier answer must not be read as this one's status line.
        m_request.consume(m_request.size());
        m_response.consume(m_response.size());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strResponse.clear();
        }
        // Taken after the abort above, so it is the new number that the handlers of this exchange
        // must carry.
        const unsigned exchange = m_nExchange;
        // One deadline spans the whole exchange, from resolving to the last body byte; it is not
        // renewed per step, so a server that trickles data cannot prolong it.
        m_deadlineTimer.expires_after(CurrentTiming().Exchange);
        m_deadlineTimer.async_wait(
            Bind(exchange, [](Lookup& lookup, const boost::system::error_code& error) {
                if (!error) {
                    lookup.AbortExchange();
                }
            }));
        return exchange;
    }

    void StartWebLookup(const CStdStr& url) {
        const unsigned exchange = BeginExchange();
        CStdStr host;
        CStdStr path;
        ParaseUrl(url, host, path);
        std::ostream request(&m_request);
        // HTTP/1.0 with Connection: close lets the server mark the end of the body by closing,
        // which handle_read_content takes as the normal end. The Host header keeps the port as
        // written in the URL.
        request << "GET " << path << " HTTP/1.0\r\n"
                << "Host: " << host << "\r\n"
                << "Accept: */*\r\n"
                << "Connection: close\r\n\r\n";
        std::string name;
        std::string service;
        SplitHostPort(host, name, service);
        m_resolver.async_resolve(
            name, service,
            Bind(exchange, [exchange](Lookup& lookup, const boost::system::error_code& error,
                                      const tcp::resolver::results_type& endpoints) {
                lookup.handle_resolve(exchange, error, endpoints);
            }));
    }

    void handle_resolve(unsigned exchange, const boost::system::error_code& error,
                        const tcp::resolver::results_type& endpoints) {
        if (error) {
            return EndExchange();
        }
        // Tries the resolved endpoints in turn until one accepts the connection.
        boost::asio::async_connect(
            m_socket, endpoints,
            Bind(exchange,
                 [exchange](Lookup& lookup, const boost::system::error_code& result,
                            const tcp::endpoint&) { lookup.handle_connect(exchange, result); }));
    }

    void handle_connect(unsigned exchange, const boost::system::error_code& error) {
        if (error) {
            return EndExchange();
        }
        // The range connect opens a socket per address without close-on-exec.
        g_SetCloseOnExec(m_socket.native_handle());
        boost::asio::async_write(
            m_socket, m_request,
            Bind(exchange,
                 [exchange](Lookup& lookup, const boost::system::error_code& result, std::size_t) {
                     lookup.handle_write_request(exchange, result);
                 }));
    }

    void handle_write_request(unsigned exchange, const boost::system::error_code& error) {
        if (error) {
            return EndExchange();
        }
        // May read past the delimiter; the surplus stays in m_response for the following steps.
        boost::asio::async_read_until(
            m_socket, m_response, "\r\n",
            Bind(exchange,
                 [exchange](Lookup& lookup, const boost::system::error_code& result, std::size_t) {
                     lookup.handle_read_status_line(exchange, result);
                 }));
    }

    void handle_read_status_line(unsigned exchange, const boost::system::error_code& error) {
        if (error) {
            return EndExchange();
        }
        std::istream response(&m_response);
        std::string version;
        unsigned int status = 0;
        // Extraction consumes the buffer. From "HTTP/1.1 200 OK" the version is "HTTP/1.1" and the
        // status 200; getline then takes the rest through the line feed, so the buffer begins at
        // the first header.
        response >> version >> status;
        std::string message;
        std::getline(response, message);
        // A status that is not a number puts the stream in a failed state. Redirects are not
        // followed: anything but 200 ends the lookup and leaves the stored address alone.
        if (!response || version.compare(0, 5, "HTTP/") != 0 || status != 200) {
            return EndExchange();
        }
        boost::asio::async_read_until(
            m_socket, m_response, "\r\n\r\n",
            Bind(exchange,
                 [exchange](Lookup& lookup, const boost::system::error_code& result, std::size_t) {
                     lookup.handle_read_headers(exchange, result);
                 }));
    }

    void handle_read_headers(unsigned exchange, const boost::system::error_code& error) {
        if (error) {
            return EndExchange();
        }
        std::istream response(&m_response);
        std::string header;
        // getline strips the line feed but not the carriage return, so the blank line ending the
        // headers reads as "\r". What remains in the buffer is body.
        while (std::getline(response, header) && header != "\r") {
        }
        // Body bytes that arrived together with the headers must be moved out before the next read
        // is started.
        AppendBody();
        ReadContent(exchange);
    }

    void ReadContent(unsigned exchange) {
        // Completes as soon as some data is there. AppendBody empties the buffer after each read,
        // so the buffer limit applies to one read and not to the whole body.
        boost::asio::async_read(
            m_socket, m_response, boost::asio::transfer_at_least(1),
            Bind(exchange,
                 [exchange](Lookup& lookup, const boost::system::error_code& result, std::size_t) {
                     lookup.handle_read_content(exchange, result);
                 }));
    }

    void handle_read_content(unsigned exchange, const boost::system::error_code& error) {
        if (error && error != boost::asio::error::eof) {
            return EndExchange();
        }
        // Runs before the end of the stream is acted on, so bytes delivered along with it still
        // count.
        const bool full = AppendBody();
        if (!error && !full) {
            ReadContent(exchange);
            return;
        }
        std::string body;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Copied so that the search runs without the lock and callers asking for the address
            // do not wait for it. Searching only the complete text also finds an address split
            // across two reads.
            body = m_strResponse;
        }
        std::smatch match;
        // The first match in the text wins; with no match the previous address stays.
        if (std::regex_search(body, match, AddressPattern())) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strAddress = match.str(0);
        }
        EndExchange();
    }

    // Moves the buffered body bytes, line feeds dropped, into the response text. True once the
    // text has reached its limit.
    bool AppendBody() {
        const auto begin = boost::asio::buffers_begin(m_response.data());
        const auto end = boost::asio::buffers_end(m_response.data());
        // Copied out before consume, which invalidates the iterators.
        std::string bytes(begin, end);
        m_response.consume(m_response.size());
        bytes.erase(std::remove(bytes.begin(), bytes.end(), '\n'), bytes.end());
        std::lock_guard<std::mutex> lock(m_mutex);
        // With 65000 characters stored, room is 65536 - 65000 = 536, so a piece of 1000 is cut to
        // 536 and the answer is true. The inner min keeps the unsigned subtraction from wrapping.
        const size_t room = kMaxBodyText - std::min(kMaxBodyText, m_strResponse.size());
        m_strResponse.append(bytes, 0, std::min(room, bytes.size()));
        return m_strResponse.size() >= kMaxBodyText;
    }

    void StartNameLookup(const CStdStr& name) {
        const unsigned exchange = BeginExchange();
        // The service is empty because only the address is used, not the port. The first result is
        // taken, and it may be IPv6 since the query names no protocol.
        m_resolver.async_resolve(
            std::string(name), std::string(),
            Bind(exchange, [](Lookup& lookup, const boost::system::error_code& error,
                              const tcp::resolver::results_type& endpoints) {
                if (!error && !endpoints.empty()) {
                    const std::string address = endpoints.begin()->endpoint().address().to_string();
                    std::lock_guard<std::mutex> lock(lookup.m_mutex);
                    lookup.m_strAddress = address;
                }
                lookup.EndExchange();
            }));
    }

    // A finished lookup is closed like an aborted one, which also cancels its deadline.
    void EndExchange() { AbortExchange(); }

    const CStdStr m_strDomain;
    std::mutex m_mutex;  // the texts below it and the timing
    CStdStr m_strAddress;
    // The passive type m_strAddress belongs to; changed under the mutex together with the address.
    int m_nAddressType = PASSIVE_LOCAL;
    CStdStr m_strResponse;
    Timing m_timing;
    // The rest is used on the strand only.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    tcp::socket m_socket;
    tcp::resolver m_resolver;
    boost::asio::streambuf m_request;
    boost::asio::streambuf m_response;
    boost::asio::steady_timer m_refreshTimer;
    boost::asio::steady_timer m_deadlineTimer;
    // Number of the current exchange; handlers holding another number are stale.
    unsigned m_nExchange = 0;
    bool m_bClosing = false;
};

CDynamicipManager::CDynamicipManager(const CStdStr& domain)
    : CMultiBase<CDynamicipManager>(domain), m_lookup(std::make_shared<Lookup>(domain)) {}

CDynamicipManager::~CDynamicipManager() = default;

void CDynamicipManager::Close() {
    // Must come before the delete, which drops the manager's reference to the lookup. No member
    // may be touched after the delete, and the manager has to live on the heap.
    m_lookup->Stop();
    delete this;  // the registry handed ownership over with Close
}

void CDynamicipManager::start() { m_lookup->Start(); }

CStdStr CDynamicipManager::GetServerIpAddress() { return m_lookup->Address(); }

CStdStr CDynamicipManager::GetPassiveAddress() {
    int type = PASSIVE_LOCAL;
    CStdStr fixed;
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (!options.valid()) {
            return "";
        }
        // Read on each call, so a changed type counts at once, while the lookup notices it only at
        // its next refresh. Until then AddressOfType sees different types and gives "".
        type = options->GetOptionVal(DomainOption::Passive_Type);
        fixed = options->GetOptionStr(DomainOption::Fixed_Ip);
    }
    if (type == PASSIVE_FIXED) {
        return fixed;
    }
    if (type == PASSIVE_WEB || type == PASSIVE_DNS) {
        return m_lookup->AddressOfType(type);
    }
    return "";
}

void CDynamicipManager::SetTiming(const Timing& timing) { m_lookup->SetTiming(timing); }

// After the scheme is cut, "host:8080/ip" gives host "host:8080" and path "/ip"; the port stays in
// the host for SplitHostPort to separate. Without a slash both results stay empty.
void CDynamicipManager::ParaseUrl(const CStdStr& url, CStdStr& host, CStdStr& path) {
    host.clear();
    path.clear();
    std::string rest = url;
    const size_t scheme = rest.find("http://");
    if (scheme != std::string::npos) {
        rest.erase(0, scheme + 7);
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return;
    }
    host = rest.substr(0, slash);
    path = rest.substr(slash);
}
