#include "domain/gateway_links.h"

#include "core/io_service.h"
#include "domain/address_admission.h"

CGatewayLinks::CGatewayLinks(boost::asio::io_context& io, const GatewayTimings& timings)
    : m_io(io), m_timings(timings) {}

bool CGatewayLinks::CheckCanUse(const CGateway& record) {
    boost::asio::io_context trial_io;
    std::shared_ptr<GatewayClient> link =
        GatewayClient::Create(trial_io, record.Host, record.Port, record.PassWord, true,
                              record.CertFingerprint, m_timings);
    const auto deadline = std::chrono::steady_clock::now() + m_timings.Trial;
    while (link->GetState() == GATEWAY_LINK_CONNECTING) {
        if (trial_io.run_one_until(deadline) == 0) {
            break;
        }
    }
    const bool usable = link->GetState() == GATEWAY_LINK_LOGGED_IN;
    link->Close();
    // The aborted operations complete here; the link goes with the last of them, before the
    // service it was built on.
    trial_io.restart();
    trial_io.run();
    return usable;
}

std::shared_ptr<GatewayClient> CGatewayLinks::StartLink(const CGateway& record) {
    return GatewayClient::Create(m_io, record.Host, record.Port, record.PassWord, false,
                                 record.CertFingerprint, m_timings);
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
