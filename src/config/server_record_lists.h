#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "config/account_rules.h"
#include "config/global_option_manager.h"
#include "config/ip_rule.h"
#include "config/server_records.h"
#include "core/std_string.h"

// Tries an SMTP record against its server; on failure it may set the reason a person should
// read. The mail client lives in a later library, which registers its tester at start-up;
// without one every SMTP trial fails.
using SmtpTester = std::function<bool(const CSMTPServer&, CStdStr& reason)>;
void g_SetSmtpTester(SmtpTester tester);

// The relay-gateway links live in a later library, which implements this and registers it at
// start-up. Without it no trial succeeds and no link is started.
class IGatewayLinks {
public:
    virtual ~IGatewayLinks() = default;
    // Runs a short-lived trial link to the record's gateway; true once it logged in there.
    virtual bool CheckCanUse(const CGateway& record) = 0;
    // A new link for the record; it connects and logs in on its own.
    virtual std::shared_ptr<GatewayClient> StartLink(const CGateway& record) = 0;
    // Clears the registrations of the listeners relayed through the link, then closes it.
    virtual void StopLink(const std::shared_ptr<GatewayClient>& link) = 0;
    virtual bool IsLoggedIn(const GatewayClient& link) = 0;
};
void g_SetGatewayLinks(std::shared_ptr<IGatewayLinks> links);
std::shared_ptr<IGatewayLinks> g_GetGatewayLinks();

// The operations on the named records and lists of the server-wide store. Every change is
// written to the settings file at once; the answer of a change is then the write's. A change
// whose write failed is taken back, a gateway's link included.
class CServerRecordLists {
public:
    CServerRecordLists();
    explicit CServerRecordLists(CGlobalOptionManager& store);

    // Rows are appended to the caller's list.
    void GetSslOptList(std::vector<CSSLGloballist>& rows);
    // Copies a found record out even when its trial fails; the answer is the trial's.
    bool GetSslOpt(const CStdStr& name, CSSLCertificate& record);
    bool CheckSslOpt(const CStdStr& name);
    // Normalises the record's paths and stores it only when its trial succeeds.
    bool AddUpdateSslOpt(const CStdStr& name, CSSLCertificate& record);
    bool DeleteSslOpt(const CStdStr& name);
    // True when the certificate file and the key file load, the key opens with PassWord and
    // belongs to the certificate; sets CanUse then, and never clears it.
    bool CheckSslKeyCanUse(CSSLCertificate& record);
    // Why the certificate and key files cannot serve, as a sentence for whoever named them: a
    // file missing, not PEM, a key password missing or wrong, a key of another certificate; ""
    // when they can.
    CStdStr SslFilesProblem(const CSSLCertificate& record);
    CStdStr GetSSLPasswordCallBack(const CStdStr& password);

    void GetSshOptList(std::vector<CSSLGloballist>& rows);
    bool GetSshOpt(const CStdStr& name, CSSHKey& record);
    bool CheckSshOpt(const CStdStr& name);
    bool AddUpdateSshOpt(const CStdStr& name, CSSHKey& record);
    bool DeleteSshOpt(const CStdStr& name);
    // True when the key file opens with PassWord.
    bool CheckSshKeyCanUse(const CSSHKey& record);

    // With restart, every enabled gateway whose link is not logged in gets a new link.
    void GetGatewayList(std::vector<CGatewayGloballist>& rows, bool restart);
    bool GetGateway(const CStdStr& host, CGateway& record);
    // On return the record's Client is the link the store runs for it, if any.
    bool AddUpdateGateway(const CStdStr& host, CGateway& record);
    bool DeleteGateway(const CStdStr& host);
    // Keeps the record, link included, without writing the file.
    bool AddTempGateway(const CStdStr& host, const CGateway& record);
    bool DeleteTempGateway(const CStdStr& host);
    bool CheckGatewayCanUse(const CGateway& record);
    // Pins the certificate a gateway showed to its record, when the record still pins none; true
    // when it did (the settings file is written then).
    bool PinGatewayCertificate(const CStdStr& host, const CStdStr& fingerprint);
    // Notes the certificate the gateway's link was refused for; true when it is news.
    bool SetGatewayRefusedCertificate(const CStdStr& host, const CStdStr& fingerprint);
    bool CheckGateway(const CStdStr& host);
    void GetGatewayIPList(const CStdStr& host, std::vector<CStdStr>& addresses);

    // Names are appended to the caller's list.
    void GetSmtpOptList(std::vector<CStdStr>& names);
    bool GetSmtpOpt(const CStdStr& name, CSMTPServer& record);
    bool AddUpdateSmtpOpt(const CStdStr& name, const CSMTPServer& record);
    bool DeleteSmtpOpt(const CStdStr& name);
    // reason, when given, receives why the trial failed where the mail client can say it.
    bool CheckSmptCanUse(CSMTPServer& record, CStdStr* reason = nullptr);

    // The Get operations replace the caller's list.
    void GetBlockIpList(std::vector<CBlockedIp>& rules);
    bool UpdateBlockIpList(const std::vector<CBlockedIp>& rules);
    bool AddBlockIp(const CBlockedIp& rule);
    void GetFileMaskList(std::vector<CFileMask>& masks);
    bool UpdateFileMaskList(const std::vector<CFileMask>& masks);
    bool AddFileMask(const CFileMask& mask);

private:
    CGlobalOptionManager* m_store;
};
