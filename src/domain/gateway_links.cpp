/*
 * Runs the links to relay gateways for the server-wide store and feeds their certificate events
 * back to it. StartLink builds a lasting link on the shared I/O service; its callbacks post the
 * pinning or refusal to that service, where the store is updated and the outcome logged.
 * CheckCanUse instead builds a throwaway link on a private service and drives it from the calling
 * thread until it logs in, fails or runs out of time. g_RegisterGatewayLinks installs all this and
 * has to run before the store needs a link.
 */
#include "domain/gateway_links.h"

#include <boost/asio/post.hpp>

#include "config/global_option_manager.h"
#include "config/system_log.h"
#include "core/io_service.h"
#include "domain/address_admission.h"

namespace {

constexpr int kGatewayLogInfo = 1;
constexpr int kGatewayLogError = 2;

void LogCertificate(int category, const CStdStr& text) {
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
    }
}

// The store is changed on a worker of its own, never on the link's strand: the store's lock
// comes before a link's.
GatewayCertificateEvents StoredCertificateEvents(boost::asio::io_context& io, const CStdStr& host) {
    GatewayCertificateEvents events;
    // The host is captured by value because the handler can run after the record that supplied it
    // is gone; the I/O service is held by reference and must outlive the link.
    events.FirstUse = [&io, host](const std::string& fingerprint) {
        boost::asio::post(io, [host, fingerprint] {
            if (!CSingletonBase<CGlobalOptionManager>::exists()) {
                return;
            }
            // The line is written only when the store call returns true, so a pin the store did
            // not take is not reported as made.
            if (CServerRecordLists().PinGatewayCertificate(host, fingerprint)) {
                CStdStr line;
                line.Format(
                    "Gateway %s had no pinned certificate; the one it showed is pinned now: "
                    "SHA-256 %s.",
                    host, fingerprint);
                LogCertificate(kGatewayLogInfo, line);
            }
        });
    };
    events.Refused = [&io, host](const std::string& fingerprint) {
        boost::asio::post(io, [host, fingerprint] {
            if (!CSingletonBase<CGlobalOptionManager>::exists()) {
                return;
            }
            if (CServerRecordLists().SetGatewayRefusedCertificate(host, fingerprint)) {
                CStdStr line;
                line.Format(
                    "Gateway %s showed a certificate that is not the pinned one (SHA-256 %s); "
                    "its link is refused.",
                    host, fingerprint);
                LogCertificate(kGatewayLogError, line);
            }
        });
    };
    return events;
}

}  // namespace

CGatewayLinks::CGatewayLinks(boost::asio::io_context& io, const GatewayTimings& timings)
    : m_io(io), m_timings(timings) {}

bool CGatewayLinks::CheckCanUse(const CGateway& record) {
    boost::asio::io_context trial_io;
    // A trial takes a certificate on first use as the link would, without pinning it.
    GatewayCertificateEvents trial_events;
    trial_events.FirstUse = [](const std::string&) {};
    std::shared_ptr<GatewayClient> link =
        GatewayClient::Create(trial_io, record.Host, record.Port, record.PassWord, true,
                              record.CertFingerprint, m_timings, trial_events);
    const auto deadline = std::chrono::steady_clock::now() + m_timings.Trial;
    while (link->GetState() == GATEWAY_LINK_CONNECTING) {
        // Zero means the deadline passed or the service has no work left; the link is still
        // connecting then, so the trial fails.
        if (trial_io.run_one_until(deadline) == 0) {
            break;
        }
    }
    const bool usable = link->GetState() == GATEWAY_LINK_LOGGED_IN;
    link->Close();
    // The aborted operations complete here; the link goes with the last of them, before the
    // service it was built on.
    trial_io.restart();
    // Without the restart this would return at once if the loop above had ended because the
    // service ran out of work.
    trial_io.run();
    return usable;
}

std::shared_ptr<GatewayClient> CGatewayLinks::StartLink(const CGateway& record) {
    return GatewayClient::Create(m_io, record.Host, record.Port, record.PassWord, false,
                                 record.CertFingerprint, m_timings,
                                 StoredCertificateEvents(m_io, record.Host));
}

void CGatewayLinks::StopLink(const std::shared_ptr<GatewayClient>& link) {
    if (!link) {
        return;
    }
    link->ResetListenerStatus();
    link->Close();
}

bool CGatewayLinks::IsLoggedIn(const GatewayClient& link) {
    return link.GetState() == GATEWAY_LINK_LOGGED_IN;
}

void g_RegisterGatewayLinks() {
    g_SetGatewayLinks(std::make_shared<CGatewayLinks>(g_io_service()));
    g_SetGatewayLinkAddresses(
        [](const std::shared_ptr<GatewayClient>& link) { return link->GetGatewayIPs(); });
}
