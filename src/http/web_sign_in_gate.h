#pragma once

#include <functional>

#include "core/std_string.h"
#include "http/web_connection.h"

class CWebResponse;
class CWebRouter;

// Keeps the administration site's sign-ins to their pace: an address blocked after failed
// sign-ins gets a page that says so (a signed-in administrator from there works on), and while
// strangers' sign-ins are paused, a stranger's sign-in waits for its turn without a thread.
class CSignInGate {
public:
    CSignInGate(IWebConnection& connection, CWebResponse& response, const CWebRouter& router);

    // An administrator's sign-in: the login form sent.
    static bool IsSignIn(const CStdStr& head, const CStdStr& target);

    // For a page of the administration site: true when the gate answered the request, or holds
    // it until its turn and then calls retry (which comes back here and passes).
    bool Holds(const CStdStr& head, const CStdStr& target, std::function<void()> retry);

private:
    CStdStr PeerAddress() const;
    // While the client's address is blocked, answers a sign-in, or a page asked for without a
    // session, with a page that says so and for how long.
    bool RefuseBlockedSignIn(const CStdStr& head, const CStdStr& target);
    // While sign-ins from strangers are paused, a stranger's sign-in waits for its turn (no
    // turn left: the page refuses it as busy).
    bool WaitForSignInTurn(const CStdStr& head, const CStdStr& target,
                           std::function<void()>& retry);

    IWebConnection& m_connection;
    CWebResponse& m_response;
    const CWebRouter& m_router;
    // The sign-in now running has waited for its turn.
    bool m_bSignInWaited = false;
};
