/*
 * Reads and edits the server-wide records for certificates, SSH keys, gateways, mail servers,
 * blocked addresses and file masks, all held in one CGlobalOptionManager store. Edits of plain
 * records go through change_saved, which alters one member, writes the file and puts the old
 * member back when the write fails. Adding and deleting a gateway does the same by hand, because a
 * record may own a running link that has to be stopped or started with it. Certificates, SSH keys
 * and enabled gateways must pass a trial before they are stored. A std::exception in a store
 * operation ends in false or a partial list, in places with a log line.
 */
#include "config/server_record_lists.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem.hpp>

#include "core/cert_creator.h"
#include "core/certificate_info.h"
#include "core/name_validation.h"

namespace {

constexpr int kErrorCategory = 2;

// Guards the two hooks below. Readers take a copy under it and call through the copy afterwards,
// so a slow mail test or gateway trial does not hold up a thread that sets a hook, and a links
// object replaced meanwhile lives until its last holder lets go.
std::mutex hooks_mutex;
SmtpTester smtp_tester;
std::shared_ptr<IGatewayLinks> gateway_links;

SmtpTester current_smtp_tester() {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    return smtp_tester;
}

std::shared_ptr<IGatewayLinks> current_gateway_links() {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    return gateway_links;
}

// The overload with an error code does not throw for a path that cannot be examined; such a path
// counts as absent.
bool file_exists(const CStdStr& path) {
    boost::system::error_code error;
    return boost::filesystem::exists(path.c_str(), error) && !error;
}

// The link the store runs for a record: a new one for an enabled record, none otherwise.
std::shared_ptr<GatewayClient> start_link(const std::shared_ptr<IGatewayLinks>& links,
                                          const CGateway& record) {
    // Null also when no links object is installed: an enabled record is then kept without a link,
    // and a later GetGatewayList with restart can start one.
    if (!record.EnableGateway || !links) {
        return nullptr;
    }
    return links->StartLink(record);
}

// The link is handed to StopLink while the record still holds it. The pointer is dropped
// afterwards with or without a links object, so a second call on the same record does nothing.
void stop_link(const std::shared_ptr<IGatewayLinks>& links, CGateway& record) {
    if (record.Client && links) {
        links->StopLink(record.Client);
    }
    record.Client.reset();
}

// Changes one member of the records and writes the file; when the write fails the member goes
// back to what it held, so the server never runs on a record its file lacks. change answers
// whether it changed anything; no change writes nothing and answers false.
template <typename Member, typename Change>
bool change_saved(CGlobalOptionManager& store, Member CGlobalRecords::*member, Change change) {
    // Held over the change, the write and the way back: a thread that edited the same member in
    // between would lose its edit when the old copy returns. The mutex is recursive, so this
    // thread may lock it again in the calls below.
    std::lock_guard<std::recursive_mutex> lock(store.GetMutex());
    Member before;
    const bool changed = store.WithRecords([&](CGlobalRecords& records) {
        before = records.*member;
        return change(records.*member);
    });
    // Deleting a name that is not there is the usual case: erase gives 0, change answers false,
    // and the file stays untouched.
    if (!changed) {
        return false;
    }
    if (store.UpdateOptXML()) {
        return true;
    }
    store.WithRecords([&](CGlobalRecords& records) { records.*member = std::move(before); });
    return false;
}

}  // namespace

void g_SetSmtpTester(SmtpTester tester) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    smtp_tester = std::move(tester);
}

void g_SetGatewayLinks(std::shared_ptr<IGatewayLinks> links) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    gateway_links = std::move(links);
}

std::shared_ptr<IGatewayLinks> g_GetGatewayLinks() { return current_gateway_links(); }

CServerRecordLists::CServerRecordLists()
    : m_store(CSingletonBase<CGlobalOptionManager>::instance()) {}

// The store is kept by address and not owned, so it must outlive this object.
CServerRecordLists::CServerRecordLists(CGlobalOptionManager& store) : m_store(&store) {}

// Certificate records

namespace {

// Follows OpenSSL's pass phrase contract: fill at most size bytes and return their number, without
// a terminating zero. A text of 5 bytes with room for 1024 gives 5, a longer text than the room is
// cut to size, and an empty one gives 0.
int key_password(char* buffer, int size, int /*writing*/, void* password) {
    const std::string& text = *static_cast<const std::string*>(password);
    const int length = static_cast<int>(text.size()) < size ? static_cast<int>(text.size()) : size;
    std::memcpy(buffer, text.data(), static_cast<size_t>(length));
    return length;
}

// Whether the file holds a PEM private key that opens with the password, on its own.
bool key_reads(const std::string& path, const std::string& password) {
    // The "e" is the glibc flag for close-on-exec, so a child process does not inherit the open
    // key file.
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        return false;
    }
    std::string phrase = password;
    // Giving a callback keeps OpenSSL from asking for the pass phrase on the terminal. A null
    // result covers a wrong password as well as a file without a key; SslFilesProblem tells the
    // two apart.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, key_password, &phrase);
    std::fclose(file);
    EVP_PKEY_free(key);
    return key != nullptr;
}

}  // namespace

// A failed trial leaves record.CanUse as it was, so callers go by the return value.
bool CServerRecordLists::CheckSslKeyCanUse(CSSLCertificate& record) {
    const bool usable = SslFilesProblem(record).empty();
    if (usable) {
        record.CanUse = true;
    }
    return usable;
}

// Answers with the reason as text, empty when the pair is usable. The first check that fails gives
// the text: missing files, then the certificate, then the key on its own, then the key against the
// certificate. The general text set at the start stands when an exception cuts the trial short, so
// an interrupted trial never reads as success.
CStdStr CServerRecordLists::SslFilesProblem(const CSSLCertificate& record) {
    CStdStr problem = "The certificate and key did not load.";
    try {
        if (!file_exists(record.CertificatePath)) {
            return "There is no certificate file " + record.CertificatePath + " on the server.";
        }
        if (!file_exists(record.KeyPath)) {
            return "There is no private key file " + record.KeyPath + " on the server.";
        }
        // A context of its own per trial: a shared one would let one trial replace the password
        // callback another is still running, and would keep the certificates of earlier trials.
        namespace ssl = boost::asio::ssl;
        ssl::context context(ssl::context::sslv23);
        const std::string password = record.PassWord;
        // Has to be set before the private key is loaded below, which is when OpenSSL asks the
        // context for the pass phrase. The lambda owns its copy of the password.
        context.set_password_callback([password](std::size_t, ssl::context::password_purpose) {
            return std::string(g_GetSSLPasswordCallBack(password));
        });
        const std::string certificate = record.CertificatePath;
        const std::string key = record.KeyPath;
        boost::system::error_code error;
        // The chain form also loads the intermediate certificates that follow the first one. The
        // single form is tried just when that fails, and its outcome replaces the earlier error.
        context.use_certificate_chain_file(certificate, error);
        if (error) {
            error.clear();
            context.use_certificate_file(certificate, ssl::context::pem, error);
        }
        if (error) {
            problem =
                "The certificate file " + record.CertificatePath + " is not a PEM certificate.";
        } else if (!key_reads(key, g_GetSSLPasswordCallBack(record.PassWord))) {
            // A PEM key under a password says so in its header, in both of its forms.
            std::ifstream file(key);
            const std::string text((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
            // A key file with this mark that did not open needs a password: an empty PassWord
            // means none was entered, a filled one was tried and failed. Without the mark no
            // password could have helped, so the file itself is named as the cause.
            if (text.find("ENCRYPTED") == std::string::npos) {
                problem = "The private key file " + record.KeyPath + " is not a PEM private key.";
            } else if (record.PassWord.empty()) {
                problem = "The private key is protected by a password; enter it.";
            } else {
                problem = "The key password is wrong.";
            }
        } else {
            // Loads the key again, this time into the context, because key_reads only showed that
            // it opens on its own. A failure here therefore points to the pair and no longer to
            // the file or the password.
            context.use_private_key_file(key, ssl::context::pem, error);
            // A key of another type than the certificate's loads into a slot of its own; only
            // this check tells that it does not belong to the certificate.
            if (error || SSL_CTX_check_private_key(context.native_handle()) != 1) {
                problem = "The private key does not belong to the certificate.";
            } else {
                problem.clear();
            }
        }
    } catch (const std::exception&) {
    }
    // OpenSSL keeps its errors in a queue per thread. Entries left by a failed trial could be
    // taken by the next TLS operation on this thread for a failure of its own.
    ERR_clear_error();
    return problem;
}

// The trials run inside WithRecords on the stored records themselves, since a successful one sets
// CanUse there. Rows are appended to what the caller passes in, and those added before an
// exception remain.
void CServerRecordLists::GetSslOptList(std::vector<CSSLGloballist>& rows) {
    try {
        m_store->WithRecords([&](CGlobalRecords& records) {
            for (auto& [name, certificate] : records.SslCertificates) {
                CSSLGloballist row;
                row.Name = name;
                row.CanUse = CheckSslKeyCanUse(certificate);
                row.HasCertificateInfo =
                    g_ReadCertificateInfo(certificate.CertificatePath, row.CertificateInfo);
                rows.push_back(row);
            }
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global SSL option.", kErrorCategory);
    }
}

// False means either that the name is unknown or that the files failed the trial. In the second
// case record is filled all the same, so a caller can still show the entry.
bool CServerRecordLists::GetSslOpt(const CStdStr& name, CSSLCertificate& record) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.SslCertificates.find(name);
            if (found == records.SslCertificates.end()) {
                return false;
            }
            const bool usable = CheckSslKeyCanUse(found->second);
            // Copied after the trial so that the caller's record carries the CanUse just set.
            record = found->second;
            return usable;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global SSL option.", kErrorCategory);
    }
    return false;
}

bool CServerRecordLists::CheckSslOpt(const CStdStr& name) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.SslCertificates.find(name);
            return found != records.SslCertificates.end() && CheckSslKeyCanUse(found->second);
        });
    } catch (const std::exception&) {
    }
    return false;
}

// The paths are normalized in the caller's record first, so the trial reads the same paths that
// are stored. An existing entry of that name is replaced, and a pair that fails the trial leaves
// both the store and the file alone.
bool CServerRecordLists::AddUpdateSslOpt(const CStdStr& name, CSSLCertificate& record) {
    try {
        g_NormalizeDir(record.CertificatePath);
        g_NormalizeDir(record.KeyPath);
        if (!CheckSslKeyCanUse(record)) {
            return false;
        }
        return change_saved(*m_store, &CGlobalRecords::SslCertificates, [&](auto& certificates) {
            certificates[name] = record;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to add/update global ssl option.", kErrorCategory);
    }
    return false;
}

bool CServerRecordLists::DeleteSslOpt(const CStdStr& name) {
    try {
        return change_saved(*m_store, &CGlobalRecords::SslCertificates,
                            [&](auto& certificates) { return certificates.erase(name) > 0; });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to delete global ssl option.", kErrorCategory);
    }
    return false;
}

// Hands the password back unchanged.
CStdStr CServerRecordLists::GetSSLPasswordCallBack(const CStdStr& password) { return password; }

// SSH key records

bool CServerRecordLists::CheckSshKeyCanUse(const CSSHKey& record) {
    try {
        if (!file_exists(record.KeyPath)) {
            return false;
        }
        // Always a pass phrase, even an empty one: without it the TLS library would ask for one
        // on the terminal.
        ssh_key key = nullptr;
        const int result = ssh_pki_import_privkey_file(
            record.KeyPath.c_str(), record.PassWord.c_str(), nullptr, nullptr, &key);
        // On success the import makes a key that belongs to this function. Only the result code
        // matters here, so the key is released at once.
        if (key) {
            ssh_key_free(key);
        }
        return result == SSH_OK;
    } catch (const std::exception&) {
    }
    return false;
}

// Unlike the certificate list, this one puts the outcome of a trial just in the row and not in the
// stored record, which is what lets it work on copies.
void CServerRecordLists::GetSshOptList(std::vector<CSSLGloballist>& rows) {
    try {
        // The trials read files; they run on copies so that the store stays free meanwhile.
        const std::map<std::string, CSSHKey> keys =
            m_store->WithRecords([](CGlobalRecords& records) { return records.SshKeys; });
        for (const auto& [name, key] : keys) {
            CSSLGloballist row;
            row.Name = name;
            row.CanUse = CheckSshKeyCanUse(key);
            rows.push_back(row);
        }
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global ssh option.", kErrorCategory);
    }
}

// True says only that the entry exists; the key file is not tried here, while GetSslOpt does try
// its files.
bool CServerRecordLists::GetSshOpt(const CStdStr& name, CSSHKey& record) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.SshKeys.find(name);
            if (found == records.SshKeys.end()) {
                return false;
            }
            record = found->second;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global ssh option.", kErrorCategory);
    }
    return false;
}

// Copies the record under the store's protection and reads the key file afterwards. The answer is
// about that copy, even if the entry is edited during the trial.
bool CServerRecordLists::CheckSshOpt(const CStdStr& name) {
    try {
        CSSHKey key;
        const bool found = m_store->WithRecords([&](CGlobalRecords& records) {
            const auto entry = records.SshKeys.find(name);
            if (entry == records.SshKeys.end()) {
                return false;
            }
            key = entry->second;
            return true;
        });
        return found && CheckSshKeyCanUse(key);
    } catch (const std::exception&) {
    }
    return false;
}

// The trial comes before change_saved takes the store mutex, so reading the key file does not
// block other users of the store.
bool CServerRecordLists::AddUpdateSshOpt(const CStdStr& name, CSSHKey& record) {
    try {
        g_NormalizeDir(record.KeyPath);
        if (!CheckSshKeyCanUse(record)) {
            return false;
        }
        return change_saved(*m_store, &CGlobalRecords::SshKeys, [&](auto& keys) {
            keys[name] = record;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to add/update global ssh option.", kErrorCategory);
    }
    return false;
}

bool CServerRecordLists::DeleteSshOpt(const CStdStr& name) {
    try {
        return change_saved(*m_store, &CGlobalRecords::SshKeys,
                            [&](auto& keys) { return keys.erase(name) > 0; });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to delete global ssh option.", kErrorCategory);
    }
    return false;
}

// Gateway records. Links are started and stopped under the store lock, so that two callers
// never both start one for the same record; the store lock comes before the domain locks that
// stopping a link takes.

void CServerRecordLists::GetGatewayList(std::vector<CGatewayGloballist>& rows, bool restart) {
    // Link state is asked for just when restart is set. That pass also repairs: an enabled gateway
    // without a logged-in link gets its old link stopped and a new one started.
    try {
        const std::shared_ptr<IGatewayLinks> links = current_gateway_links();
        m_store->WithRecords([&](CGlobalRecords& records) {
            for (auto& [host, gateway] : records.Gateways) {
                CGatewayGloballist row;
                row.Host = host;
                row.Enable = gateway.EnableGateway;
                row.Running = true;
                if (restart) {
                    if (!gateway.EnableGateway) {
                        row.Running = false;
                    } else if (!(gateway.Client && links && links->IsLoggedIn(*gateway.Client))) {
                        stop_link(links, gateway);
                        // The row reports what was found, not the link started next. A further
                        // call with restart tells whether that one has logged in.
                        row.Running = false;
                        gateway.Client = start_link(links, gateway);
                    } else {
                        // A link stands: whatever certificate was refused is no longer shown.
                        gateway.RefusedCertificate.clear();
                    }
                }
                // Taken after the restart step, so a refusal cleared there does not reach the row.
                row.RefusedCertificate = gateway.RefusedCertificate;
                rows.push_back(row);
            }
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global gateway list.", kErrorCategory);
    }
}

bool CServerRecordLists::GetGateway(const CStdStr& host, CGateway& record) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.Gateways.find(host);
            if (found == records.Gateways.end()) {
                return false;
            }
            // The copy shares the Client pointer with the stored record, so it refers to the
            // running link and does not start one of its own.
            record = found->second;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global gateway.", kErrorCategory);
    }
    return false;
}

// There are two ways through. If the stored record describes the same link, only its description
// is updated and the link runs on. Otherwise the old link is stopped, a new one started and the
// whole record replaced. Both write the file, except when the description is also the same, and
// both are undone when the write fails. A disabled gateway is stored without a trial.
bool CServerRecordLists::AddUpdateGateway(const CStdStr& host, CGateway& record) {
    try {
        // The trial takes up to two seconds; the store stays free meanwhile.
        if (record.EnableGateway && !CheckGatewayCanUse(record)) {
            return false;
        }
        const std::shared_ptr<IGatewayLinks> links = current_gateway_links();
        // Taken after the trial and kept until the return, so no other holder of this mutex can
        // touch the host between the change, the write and the undoing.
        std::unique_lock<std::recursive_mutex> lock(m_store->GetMutex());
        bool changed = false;
        std::optional<CGateway> before;
        const bool kept = m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.Gateways.find(host);
            if (found != records.Gateways.end()) {
                // Saved before anything is altered; it stays empty for a new host, which is how
                // the undo step knows to erase instead of restore.
                before = found->second;
            }
            if (found != records.Gateways.end() && g_SameGatewayLink(found->second, record)) {
                // The running link goes on; only the description may be news.
                changed = found->second.Description != record.Description;
                found->second.Description = record.Description;
                // Gives the caller's record the link that is running, in place of whatever it
                // carried.
                record.Client = found->second.Client;
                return true;
            }
            if (found != records.Gateways.end()) {
                stop_link(links, found->second);
            }
            // A link the caller's record carries (say, from a copy of another record) is not
            // one the store runs for this host.
            record.Client = start_link(links, record);
            records.Gateways[host] = record;
            return false;
        });
        // Storing an identical gateway counts as success although nothing is written, whereas
        // change_saved answers false when nothing changed.
        if (kept && !changed) {
            return true;
        }
        if (m_store->UpdateOptXML()) {
            return true;
        }
        // The file keeps the gateway as it was, and so does the server: the new link goes,
        // and the one the file names runs again.
        m_store->WithRecords([&](CGlobalRecords& records) {
            // The link was not touched on this path, so putting back the description is enough.
            // before has a value here because kept requires a stored entry.
            if (kept) {
                records.Gateways[host].Description = before->Description;
                return;
            }
            stop_link(links, records.Gateways[host]);
            record.Client.reset();
            if (before) {
                // The Client saved in before points to the link that was stopped above, so it is
                // replaced by a fresh one before the record goes back. For a disabled gateway
                // start_link gives null.
                before->Client = start_link(links, *before);
                records.Gateways[host] = *before;
            } else {
                records.Gateways.erase(host);
            }
        });
        return false;
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to add/update global gateway.", kErrorCategory);
    }
    return false;
}

bool CServerRecordLists::DeleteGateway(const CStdStr& host) {
    try {
        const std::shared_ptr<IGatewayLinks> links = current_gateway_links();
        // Covers the gap between erasing and a possible restore, in which another holder could
        // otherwise add the same host and then be overwritten.
        std::lock_guard<std::recursive_mutex> lock(m_store->GetMutex());
        CGateway removed;
        const bool found = m_store->WithRecords([&](CGlobalRecords& records) {
            const auto entry = records.Gateways.find(host);
            if (entry == records.Gateways.end()) {
                return false;
            }
            stop_link(links, entry->second);
            // Copied after stop_link, so the copy has no Client and a restore has to start a new
            // link.
            removed = entry->second;
            records.Gateways.erase(entry);
            return true;
        });
        if (!found) {
            return false;
        }
        if (m_store->UpdateOptXML()) {
            return true;
        }
        // The file still names the gateway, so the server keeps it and its link.
        removed.Client = start_link(links, removed);
        m_store->WithRecords([&](CGlobalRecords& records) { records.Gateways[host] = removed; });
        return false;
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to delete global gateway.", kErrorCategory);
    }
    return false;
}

// Sets a fingerprint only where none is held yet: an unknown host or a gateway already pinned
// answers false, and the stored fingerprint is not replaced. The file is written just when a pin
// was set.
bool CServerRecordLists::PinGatewayCertificate(const CStdStr& host, const CStdStr& fingerprint) {
    try {
        const bool pinned = m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.Gateways.find(host);
            if (found == records.Gateways.end() || !found->second.CertFingerprint.empty()) {
                return false;
            }
            found->second.CertFingerprint = fingerprint;
            found->second.RefusedCertificate.clear();
            return true;
        });
        return pinned && m_store->UpdateOptXML();
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to pin a gateway's certificate.", kErrorCategory);
    }
    return false;
}

// Answers true only when the value is new. If the same fingerprint is refused twice in a row, the
// first call gives true and the second false, so a caller can tell news from repetition. It does
// not write the file itself.
bool CServerRecordLists::SetGatewayRefusedCertificate(const CStdStr& host,
                                                      const CStdStr& fingerprint) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.Gateways.find(host);
            if (found == records.Gateways.end() ||
                found->second.RefusedCertificate == fingerprint) {
                return false;
            }
            found->second.RefusedCertificate = fingerprint;
            return true;
        });
    } catch (const std::exception&) {
    }
    return false;
}

// Adds the record to memory as given, without a trial, a link start or a file write. A host
// already present is left as it is and gives false.
bool CServerRecordLists::AddTempGateway(const CStdStr& host, const CGateway& record) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            if (records.Gateways.count(host)) {
                return false;
            }
            records.Gateways[host] = record;
            return true;
        });
    } catch (const std::exception&) {
    }
    return false;
}

// Erases by host alone; it neither stops a link nor writes the file.
bool CServerRecordLists::DeleteTempGateway(const CStdStr& host) {
    try {
        return m_store->WithRecords(
            [&](CGlobalRecords& records) { return records.Gateways.erase(host) > 0; });
    } catch (const std::exception&) {
    }
    return false;
}

bool CServerRecordLists::CheckGatewayCanUse(const CGateway& record) {
    const std::shared_ptr<IGatewayLinks> links = current_gateway_links();
    // With no links object installed the trial fails, so AddUpdateGateway then refuses an enabled
    // gateway.
    return links && links->CheckCanUse(record);
}

bool CServerRecordLists::CheckGateway(const CStdStr&) { return true; }

void CServerRecordLists::GetGatewayIPList(const CStdStr&, std::vector<CStdStr>&) {}

// SMTP records

void CServerRecordLists::GetSmtpOptList(std::vector<CStdStr>& names) {
    try {
        m_store->WithRecords([&](CGlobalRecords& records) {
            for (const auto& entry : records.SmtpServers) {
                // Only the names are given out, appended to the caller's list; GetSmtpOpt fetches
                // the rest of a record.
                names.push_back(entry.first);
            }
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global smpt option.", kErrorCategory);
    }
}

bool CServerRecordLists::GetSmtpOpt(const CStdStr& name, CSMTPServer& record) {
    try {
        return m_store->WithRecords([&](CGlobalRecords& records) {
            const auto found = records.SmtpServers.find(name);
            if (found == records.SmtpServers.end()) {
                return false;
            }
            record = found->second;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global smpt option.", kErrorCategory);
    }
    return false;
}

// Stores the record without testing it. CheckSmptCanUse is a separate step, and the CanUse it sets
// reaches the store only if the caller passes that record on to this method.
bool CServerRecordLists::AddUpdateSmtpOpt(const CStdStr& name, const CSMTPServer& record) {
    try {
        return change_saved(*m_store, &CGlobalRecords::SmtpServers, [&](auto& servers) {
            servers[name] = record;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to add/update global smpt option.", kErrorCategory);
    }
    return false;
}

bool CServerRecordLists::DeleteSmtpOpt(const CStdStr& name) {
    try {
        return change_saved(*m_store, &CGlobalRecords::SmtpServers,
                            [&](auto& servers) { return servers.erase(name) > 0; });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to delete global smpt option.", kErrorCategory);
    }
    return false;
}

// Runs the installed tester on the caller's record and leaves the store alone. reason may be null.
// With no tester installed the answer is false and the reason text is empty.
bool CServerRecordLists::CheckSmptCanUse(CSMTPServer& record, CStdStr* reason) {
    const SmtpTester tester = current_smtp_tester();
    CStdStr why;
    if (!tester || !tester(record, why)) {
        if (reason) {
            *reason = why;
        }
        return false;
    }
    record.CanUse = true;
    return true;
}

// Address rules and file masks

void CServerRecordLists::GetBlockIpList(std::vector<CBlockedIp>& rules) {
    try {
        // Emptied first, so a failed read leaves the caller with no rules instead of outdated
        // ones.
        rules.clear();
        m_store->WithRecords([&](CGlobalRecords& records) { rules = records.BlockedIps; });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global blockip option.", kErrorCategory);
    }
}

// Replaces the whole list, in the order given. The file is written even when the new list equals
// the old one, because the change always reports true.
bool CServerRecordLists::UpdateBlockIpList(const std::vector<CBlockedIp>& rules) {
    try {
        return change_saved(*m_store, &CGlobalRecords::BlockedIps, [&](auto& list) {
            list = rules;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to update global blockip option.", kErrorCategory);
    }
    return false;
}

// Appends at the end without looking for an equal rule, so adding the same rule twice stores it
// twice.
bool CServerRecordLists::AddBlockIp(const CBlockedIp& rule) {
    try {
        return change_saved(*m_store, &CGlobalRecords::BlockedIps, [&](auto& list) {
            list.push_back(rule);
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to add global blockip option.", kErrorCategory);
    }
    return false;
}

// Gives a copy of the masks in stored order; later edits of the store do not show in it.
void CServerRecordLists::GetFileMaskList(std::vector<CFileMask>& masks) {
    try {
        masks.clear();
        m_store->WithRecords([&](CGlobalRecords& records) { masks = records.FileMasks; });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to get global filemask option.", kErrorCategory);
    }
}

// An empty list is accepted and removes all masks. If the file cannot be written, the former list
// comes back and the answer is false.
bool CServerRecordLists::UpdateFileMaskList(const std::vector<CFileMask>& masks) {
    try {
        return change_saved(*m_store, &CGlobalRecords::FileMasks, [&](auto& list) {
            list = masks;
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to update global filemask option.", kErrorCategory);
    }
    return false;
}

// Like AddBlockIp, it appends without a check for duplicates and keeps the mask only if the file
// was written.
bool CServerRecordLists::AddFileMask(const CFileMask& mask) {
    try {
        return change_saved(*m_store, &CGlobalRecords::FileMasks, [&](auto& list) {
            list.push_back(mask);
            return true;
        });
    } catch (const std::exception&) {
        m_store->AddToSysLog("Failed to add global filemask option.", kErrorCategory);
    }
    return false;
}
