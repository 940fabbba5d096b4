#include "http/web_sign_in_gate.h"

#include <chrono>
#include <utility>

#include "accounts/admin_manager.h"
#include "http/web_request_text.h"
#include "http/web_response.h"
#include "http/web_router.h"

CSignInGate::CSignInGate(IWebConnection& connection, CWebResponse& response,
                         const CWebRouter& router)
    : m_connection(connection), m_response(response), m_router(router) {}

bool CSignInGate::IsSignIn(const CStdStr& head, const CStdStr& target) {
    return g_RequestMethod(head) == "POST" && target.substr(0, target.find('?')) == "/login.html";
}

bool CSignInGate::Holds(const CStdStr& head, const CStdStr& target, std::function<void()> retry) {
    return RefuseBlockedSignIn(head, target) || WaitForSignInTurn(head, target, retry);
}

CStdStr CSignInGate::PeerAddress() const {
    CStdStr address;
    CStdStr port;
    m_connection.GetPeerName(address, port);
    return address;
}

bool CSignInGate::RefuseBlockedSignIn(const CStdStr& head, const CStdStr& target) {
    if (!CSingletonBase<CAdminManager>::exists()) {
        return false;
    }
    const CStdStr address = PeerAddress();
    const int left = CSingletonBase<CAdminManager>::instance()->BlockedSecondsLeft(address);
    if (left <= 0) {
        return false;
    }
    // Only signing in pauses: whoever guessed from the same address (a NAT, the same host)
    // must not shut an administrator already signed in out of the session.
    if (!IsSignIn(head, target) && m_router.CarriesSession(head, address)) {
        return false;
    }
    // No script runs for the address meanwhile: a page is all it gets, the same for every page.
    CStdStr message;
    message.Format(
        "There were too many failed sign-ins from your address, so the administration site "
        "takes no sign-in from it for another %d second%s. Wait until then, and sign in again.",
        left, left == 1 ? "" : "s");
    CStdStr retry;
    retry.Format("Retry-After: %d\r\n", left);
    m_response.SendSitePage(m_response.SitePage("paused.html", {{"message", message}}),
                            "429 Too Many Requests", retry);
    return true;
}

bool CSignInGate::WaitForSignInTurn(const CStdStr& head, const CStdStr& target,
                                    std::function<void()>& retry) {
    if (!IsSignIn(head, target) || std::exchange(m_bSignInWaited, false) ||
        !CSingletonBase<CAdminManager>::exists()) {
        return false;
    }
    const int wait = CSingletonBase<CAdminManager>::instance()->ReserveSignInTurn(PeerAddress());
    if (wait <= 0) {
        return false;
    }
    // No thread waits: the request comes back once its turn has come.
    m_bSignInWaited = true;
    m_connection.RunAfter(std::chrono::seconds(wait), std::move(retry));
    return true;
}
