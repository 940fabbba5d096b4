/*
 * Keeps the process's functions that build protocol sessions, and counts the ports each domain has
 * open. Registering picks a slot by listener type, and by site for web sessions, and fills it
 * under one mutex; a lookup copies the slot under the same mutex, so the caller runs its copy with
 * no lock held. The port counts live in two maps with a mutex each. A domain stays in a map only
 * while its count is above zero, which lets the questions about other domains be answered from the
 * number of entries.
 */
#include "domain/session_factories.h"

#include <map>
#include <mutex>
#include <utility>

#include "domain/listener_table.h"

namespace {

struct Factories {
    std::mutex mutex;
    FtpSessionFactory Ftp;
    FtpSessionFactory FtpsImplicit;
    WebSessionFactory Http;
    WebSessionFactory Https;
    WebSessionFactory AdminHttp;
    WebSessionFactory AdminHttps;
    SftpSessionFactory Sftp;
};

Factories& factories() {
    // Built on the first call, so a registration made while other statics are being constructed
    // already finds it.
    static Factories instance;
    return instance;
}

// The open ports (of SFTP, or of any protocol) of each domain that has one.
struct SftpPorts {
    std::mutex mutex;
    std::map<CStdStr, int> count;
};

SftpPorts& sftp_ports() {
    // Never destroyed: a listener that another static holds may close its port at exit.
    static auto* ports = new SftpPorts();
    return *ports;
}

SftpPorts& domain_ports() {
    static auto* ports = new SftpPorts();
    return *ports;
}

// Opens and closes must pair up per domain: after two opens, one close leaves 1 and the next
// removes the entry. A close for a domain that has no entry changes nothing.
void count_port(SftpPorts& ports, const CStdStr& domain, bool open) {
    std::lock_guard<std::mutex> lock(ports.mutex);
    if (open) {
        ++ports.count[domain];
        return;
    }
    const auto found = ports.count.find(domain);
    if (found != ports.count.end() && --found->second <= 0) {
        ports.count.erase(found);
    }
}

bool other_domain_counted(SftpPorts& ports, const CStdStr& domain) {
    std::lock_guard<std::mutex> lock(ports.mutex);
    // The inner count is 1 if the domain has an entry and 0 if not, so its own entry is left out.
    // With entries a and b, asking for a compares 2 > 1 and gives true; with a alone it is 1 > 1,
    // false; asking for c while only a is there is 1 > 0, true.
    return ports.count.size() > ports.count.count(domain);
}

// The result points into the shared struct, so the caller must hold its mutex for as long as it
// uses the pointer.
FtpSessionFactory* ftp_slot(Factories& all, int listener_type) {
    switch (listener_type) {
        case LISTENER_FTP:
            return &all.Ftp;
        case LISTENER_FTPS_IMPLICIT:
            return &all.FtpsImplicit;
        default:
            return nullptr;
    }
}

WebSessionFactory* web_slot(Factories& all, int listener_type, SessionSite site) {
    const bool admin = site == SessionSite::Administration;
    switch (listener_type) {
        case LISTENER_HTTP:
            return admin ? &all.AdminHttp : &all.Http;
        case LISTENER_HTTPS:
            return admin ? &all.AdminHttps : &all.Https;
        default:
            return nullptr;
    }
}

}  // namespace

bool g_RegisterFtpSessionFactory(int listener_type, FtpSessionFactory factory) {
    Factories& all = factories();
    std::lock_guard<std::mutex> lock(all.mutex);
    FtpSessionFactory* slot = ftp_slot(all, listener_type);
    if (!slot) {
        return false;
    }
    *slot = std::move(factory);
    return true;
}

bool g_RegisterWebSessionFactory(int listener_type, WebSessionFactory factory, SessionSite site) {
    Factories& all = factories();
    std::lock_guard<std::mutex> lock(all.mutex);
    WebSessionFactory* slot = web_slot(all, listener_type, site);
    if (!slot) {
        return false;
    }
    *slot = std::move(factory);
    return true;
}

void g_RegisterSftpSessionFactory(SftpSessionFactory factory) {
    Factories& all = factories();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.Sftp = std::move(factory);
}

FtpSessionFactory g_GetFtpSessionFactory(int listener_type) {
    Factories& all = factories();
    std::lock_guard<std::mutex> lock(all.mutex);
    FtpSessionFactory* slot = ftp_slot(all, listener_type);
    // The copy is made before the lock guard is destroyed, so a registration running at the same
    // time cannot change the function halfway through.
    return slot ? *slot : FtpSessionFactory();
}

WebSessionFactory g_GetWebSessionFactory(int listener_type, SessionSite site) {
    Factories& all = factories();
    std::lock_guard<std::mutex> lock(all.mutex);
    WebSessionFactory* slot = web_slot(all, listener_type, site);
    return slot ? *slot : WebSessionFactory();
}

SftpSessionFactory g_GetSftpSessionFactory() {
    Factories& all = factories();
    std::lock_guard<std::mutex> lock(all.mutex);
    return all.Sftp;
}

void g_SftpPortOpened(const CStdStr& domain) { count_port(sftp_ports(), domain, true); }

void g_SftpPortClosed(const CStdStr& domain) { count_port(sftp_ports(), domain, false); }

bool g_OtherDomainServesSftp(const CStdStr& domain) {
    return other_domain_counted(sftp_ports(), domain);
}

void g_DomainPortOpened(const CStdStr& domain) { count_port(domain_ports(), domain, true); }

void g_DomainPortClosed(const CStdStr& domain) { count_port(domain_ports(), domain, false); }

bool g_OtherDomainServes(const CStdStr& domain) {
    return other_domain_counted(domain_ports(), domain);
}
