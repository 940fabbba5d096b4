/*
 * Carries an SSH login from the client's first request to an admitted account. authenticate()
 * reads the library's messages in a loop, fixes the user name at the first request, loads that
 * account's rules into an AuthState and hands passwords and keys to PasswordSteps and
 * PublicKeySteps. Those call ssh_check_user and ssh_check_public_key, which consult the account
 * store, count failures, and leave their outcome in session flags that the loop reads after each
 * request. Once what the account requires is proved, AdmitLoggedIn is asked for a running
 * session's place. CheckUserAdmission then applies the connection limits, and RefuseAdmission
 * turns a refusal code into an event, a log reason and a text for the client.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "accounts/account_codes.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_session.h"
#include "sftp/ssh_event_sink.h"
#include "vfs/user_file_manager.h"

namespace {

// A login proved by a signature clears the user's own failed logins from the address.
void ClearOwnLoginFailures(const CStdStr& domain, const CStdStr& address, const CStdStr& user) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    // Clearing follows the same option that makes the checks below count failures: with it off
    // nothing is counted here, so there is nothing to clear.
    if (!options.valid() || options->GetOptionVal(DomainOption::Anti_Hammer_Enable) != 1) {
        return;
    }
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(domain));
    if (connections.valid()) {
        connections->ClearLoginFailedCnt(address, user);
    }
}

constexpr const char* kKeyMarker = "AAAAB3N";  // base64 of the "ssh-rsa" and "ssh-dss" names
// The offered text is cut to this length before it is compared, while keys from the file are not
// cut, so a listed key longer than this cannot match.
constexpr size_t kMaxOfferedKeyLength = 10240;
// Applied on top of kMaxCredentialLength: the BeforeSSHLoginEvent handler gets the stored
// password, but CheckUser gets at most its first 256 characters.
constexpr size_t kMaxPasswordChecked = 256;
// An authorised-key file is read whole; one larger than this is not read at all.
constexpr off_t kMaxKeyFileSize = 1024 * 1024;
// Kinds of skipped lines named in the domain log, and the length of each.
constexpr size_t kMaxSkippedKinds = 8;
constexpr size_t kMaxKindLength = 64;
// Longest wait for what the library holds to leave before a disconnect is written, and how
// many polls may find work before it (a client that keeps sending ends them).
constexpr int kPendingFlushMs = 2000;
constexpr int kLeavePolls = 16;
constexpr const char* kStoreUnreachable =
    "The account store cannot be reached. Please try again later.";

// The library's getters return a null pointer for a field the client did not send; callers here
// get an empty string instead and test for that.
CStdStr TextOrEmpty(const char* text) { return text ? CStdStr(text) : CStdStr(); }

// A login the account's own limits refuse: the event raised (-1 for none), the reason for the
// domain log, and what the client is told in the disconnect. {user}, {address} and {limit}
// stand for the account, the client's address and the limit that was reached.
struct AdmissionRefusal {
    // The code returned by CheckUserConnection, and the key by which RefuseAdmission finds the
    // row.
    int result;
    int event;
    const char* reason;
    const char* told;
};

// The order of rows does not matter, as each code appears once. A code without a row falls back to
// kOtherAdmissionRefusal, so a new limit in the account store needs a row here before the client
// is told about it in particular.
constexpr AdmissionRefusal kAdmissionRefusals[] = {
    {ERROR_MAX_CONNECT_ACCOUNT, SSH_EVENT_TOO_MANY_CONNECTIONS_PER_ACCOUNT,
     "Too many users logged for account {user}.",
     "Too many sessions of this account are logged in. Try again when one has ended."},
    {ERROR_MAX_IP_ACCOUNT, SSH_EVENT_TOO_MANY_CONNECTIONS_PER_IP,
     "Only {limit} sessions from same IP be allowed concurrently.",
     "Only {limit} sessions of this account from your address may be logged in at once. Try "
     "again when one has ended."},
    {ERROR_IP_BANNED, -1, "The IP {address} is denied.",
     "This account may not log in from your address."},
    {ERROR_MAX_CONNECT_GROUP, SSH_EVENT_EXCEED_MAX_SESSION_ON_GROUP,
     "Exceed max sessions allowed of group.",
     "Too many sessions of this account's group are logged in. Try again when one has ended."},
    {ERROR_MAX_IP_GROUP, SSH_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_GROUP,
     "Exceed max sessions allowed of group for per IP.",
     "Too many sessions of this account's group are logged in from your address. Try again "
     "when one has ended."},
    {ERROR_MAX_CONNECT_DOMAIN, SSH_EVENT_EXCEED_MAX_SESSION_ON_DOMAIN,
     "Exceed max sessions allowed of domain.", "Too many users are logged in. Try again later."},
    {ERROR_MAX_IP_DOMAIN, SSH_EVENT_EXCEED_MAX_SESSION_PER_IP_ON_DOMAIN,
     "Exceed max sessions allowed of domain for per IP.",
     "Too many sessions are logged in from your address. Try again when one has ended."},
};

// The result of 0 is never looked up, since this row is chosen only when the search of the table
// finds nothing; the event of -1 means that none is raised.
constexpr AdmissionRefusal kOtherAdmissionRefusal = {
    0, -1, "Internal error.", "The login could not be completed. Try again later."};

// The session is built on the library's message interface, whose credential getters the library
// marks deprecated in favour of its callback interface; they still do what is needed here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
CStdStr MessagePassword(ssh_message message) {
    return TextOrEmpty(ssh_message_auth_password(message));
}
ssh_key MessagePublicKey(ssh_message message) { return ssh_message_auth_pubkey(message); }
int MessagePublicKeyState(ssh_message message) { return ssh_message_auth_publickey_state(message); }
#pragma GCC diagnostic pop

// The base64 text of the public key of a public-key request, ready for comparison; "" when it
// cannot be exported.
CStdStr OfferedKeyText(ssh_message message) {
    // The key still belongs to the message and must not be freed here; the exported base64 text is
    // the caller's and is released once it has been copied.
    ssh_key key = MessagePublicKey(message);
    char* base64 = nullptr;
    if (!key || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || !base64) {
        return CStdStr();
    }
    CStdStr text(base64);
    ssh_string_free_char(base64);
    return SFTPsession::NormalizeKeyText(text.Left(static_cast<int>(kMaxOfferedKeyLength)));
}

}  // namespace

// Gives file keys and offered keys one form, so that they can be compared as plain strings:
// "AAAAB3Nza==\r\n" becomes "AAAAB3Nza". Both sides must go through it; dropping or changing it on
// one side alone would make valid keys fail. Blanks are kept, but ReadAllPublicKeys has already
// ended a key at the first one.
CStdStr SFTPsession::NormalizeKeyText(const CStdStr& key) {
    CStdStr text;
    text.reserve(key.size());
    for (const char c : key) {
        if (c != '=' && c != '-' && c != '\r' && c != '\n' && c != '\t') {
            text += c;
        }
    }
    return text;
}

// Names, for the domain log, what stands on lines that hold no RSA or DSA key. Blank lines and
// lines starting with '#' are passed over, a kind is listed once however often it occurs, and
// reading stops at eight kinds.
std::vector<CStdStr> SFTPsession::SkippedKeyKinds(const std::string& text) {
    std::vector<CStdStr> kinds;
    std::istringstream lines(text);
    std::string line;
    while (kinds.size() < kMaxSkippedKinds && std::getline(lines, line)) {
        if (line.find(kKeyMarker) != std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string word; words >> word;) {
            tokens.push_back(word);
        }
        if (tokens.empty() || tokens[0][0] == '#') {
            continue;
        }
        // Options may come before the kind, which stands just before the key text.
        CStdStr shown = "text without a key";
        // Finds the first word that starts like key text and takes the word before it as the kind.
        // "no-pty ssh-ed25519 AAAAC3..." stops at index 2 and gives "ssh-ed25519"; a line that
        // begins with the key text gives "key text without its kind", and one with no such word
        // keeps the text set above.
        for (size_t index = 0; index < tokens.size(); ++index) {
            if (tokens[index].compare(0, 4, "AAAA") != 0) {
                continue;
            }
            shown = "key text without its kind";
            if (index > 0) {
                shown.clear();
                for (const char c : tokens[index - 1].substr(0, kMaxKindLength)) {
                    // The file's content goes into a log line, so control characters and bytes
                    // outside printable ASCII are shown as '?'. The test holds whether char is
                    // signed or not: a byte of 0x80 or more is either negative or above 0x7f.
                    shown += c > ' ' && c < 0x7f ? c : '?';
                }
            }
            break;
        }
        if (std::find(kinds.begin(), kinds.end(), shown) == kinds.end()) {
            kinds.push_back(shown);
        }
    }
    return kinds;
}

// Appends to keys without clearing it, so the caller empties the list first. A path that is
// refused, missing, too large or unreadable leaves both outputs untouched; ReadUserSettings then
// sees no keys and logs that none was read.
void SFTPsession::ReadAllPublicKeys(const CStdStr& path, std::vector<CStdStr>& keys,
                                    std::vector<CStdStr>* skipped_kinds) {
    if (path.Find("../") >= 0 || path.Find("..\\") >= 0) {
        return;
    }
    struct stat info {};
    // Only a regular file is opened: reading a pipe or a device could block the login or never
    // end. A file of exactly kMaxKeyFileSize is still read.
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > kMaxKeyFileSize) {
        return;
    }
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // A key ends at the first blank, tab or line end after it, or at the end of the file.
    static const char kKeyEnd[] = " \t\r\n";
    size_t position = 0;
    // Each pass takes one key and continues at its end. The marker holds none of the end
    // characters, so end is always past position and the loop moves forward; a key that runs to
    // the end of the file sets position to the text's size, where the next search finds nothing.
    while ((position = text.find(kKeyMarker, position)) != std::string::npos) {
        size_t end = text.find_first_of(kKeyEnd, position);
        if (end == std::string::npos) {
            end = text.size();
        }
        keys.push_back(NormalizeKeyText(text.substr(position, end - position)));
        position = end;
    }
    if (skipped_kinds) {
        *skipped_kinds = SkippedKeyKinds(text);
    }
}

// Runs once per login, when the first request has fixed m_strUser. It decides which proofs the
// account needs and loads the keys that ssh_check_public_key compares against.
void SFTPsession::ReadUserSettings(AuthState& state) {
    state.settings_read = true;
    bool key_auth = false;
    int method = 0;
    CStdStr key_path;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!users.valid()) {
            // Without the domain's user manager the AuthState keeps its initial requirements and
            // no key is loaded.
            return;
        }
        key_path = users->GetSSHPublicKeyPath(m_strUser, key_auth, method);
    }
    state.key_auth_enabled = key_auth;
    if (key_auth) {
        // Method 0 lets the key alone sign the user in. With another method the password
        // requirement stays as it was, so that password and key can both be needed.
        if (method == 0) {
            state.password_required = false;
        }
        m_vecAuthorizedKeys.clear();
        std::vector<CStdStr> skipped;
        ReadAllPublicKeys(key_path, m_vecAuthorizedKeys, &skipped);
        // A key of another kind would otherwise fail its sign-in without a trace.
        CStdStr kinds;
        for (const CStdStr& kind : skipped) {
            kinds += (kinds.empty() ? "" : ", ") + kind;
        }
        CStdStr line;
        if (m_vecAuthorizedKeys.empty()) {
            // Fills the gap after "other kinds" in the message: skipped kinds ssh-ed25519 and
            // ecdsa-sha2-nistp256 give " (ssh-ed25519, ecdsa-sha2-nistp256)", while an empty list
            // gives the general example.
            const CStdStr others = kinds.empty() ? CStdStr(" such as Ed25519") : " (" + kinds + ")";
            line.Format(
                "No RSA or DSA key (ssh-rsa, ssh-dss) was read from the public key file '%s' of "
                "user %s; other kinds%s are not read, so the user cannot sign in with a key.",
                key_path.c_str(), m_strUser.c_str(), others.c_str());
        } else if (!skipped.empty()) {
            line.Format(
                "Lines of the public key file '%s' of user %s were skipped (%s); only its RSA "
                "and DSA keys (ssh-rsa, ssh-dss) sign the user in.",
                key_path.c_str(), m_strUser.c_str(), kinds.c_str());
        }
        if (!line.empty()) {
            AddToDomainLog(line, DOMAIN_LOG_SECURITY);
        }
    }
}

// Tells whether a proof is still outstanding, which decides the reply to a single request. A key
// accepted without its signature no longer counts as pending here, so this must not be used to
// decide that the login is complete; authenticate() also requires m_bKeySigned for that.
bool SFTPsession::IsPending(const AuthState& state) const {
    return (state.password_required && !m_bPasswordAccepted) ||
           (state.key_auth_enabled && !m_bKeyAccepted);
}

// Returns true only when the required proofs are given and AdmitLoggedIn has granted a place;
// false ends the session. PasswordSteps and PublicKeySteps answer requests that leave a proof
// outstanding, while the final success is sent here.
bool SFTPsession::authenticate() {
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!connections.valid() || !users.valid()) {
            SetCloseReason("Internal error.");
            return false;
        }
    }
    // The proofs belong to one run of this method: a flag left over from earlier would count as a
    // proof that this client never gave.
    m_bKeyAccepted = false;
    m_bKeySigned = false;
    m_bPasswordAccepted = false;
    AuthState state;

    for (;;) {
        // The client's turn: its deadline runs again.
        m_startup.Answering(false);
        ssh_message message = ssh_message_get(m_session);
        // No message means that the connection ended or failed while waiting; no close reason is
        // set on this path.
        if (!message) {
            return false;
        }
        if (ssh_message_type(message) != SSH_REQUEST_AUTH) {
            if (ssh_message_type(message) == SSH_REQUEST_SERVICE) {
                m_startup.Reached(CSshStartups::Stage::ServiceRequested);
            }
            ssh_message_reply_default(message);
        } else {
            m_startup.Reached(CSshStartups::Stage::Authenticating);
            // However long the account store or a running session's place takes, the login
            // waits on the server.
            m_startup.Answering(true);
            const int method = ssh_message_subtype(message);
            // A keyboard-interactive answer carries no user name of its own.
            const bool kbdint_answer = method == SSH_AUTH_METHOD_INTERACTIVE &&
                                       ssh_message_auth_kbdint_is_response(message) != 0;
            if (!kbdint_answer) {
                const CStdStr user = TextOrEmpty(ssh_message_auth_user(message));
                if (m_strUser.empty()) {
                    if (user.empty()) {
                        SetCloseReason("Username is empty!");
                        ssh_message_free(message);
                        return false;
                    }
                    m_strUser = user.Left(static_cast<int>(kMaxCredentialLength));
                    CStdStr line;
                    line.Format("The user %s started SSH authentication.", m_strUser.c_str());
                    AddToDomainLog(line, DOMAIN_LOG_MESSAGE);
                    ReadUserSettings(state);
                } else if (user.Left(static_cast<int>(kMaxCredentialLength)) != m_strUser) {
                    CStdStr reason;
                    reason.Format("User '%s' changed the username into '%s'.", m_strUser.c_str(),
                                  user.c_str());
                    SetCloseReason(reason);
                    ssh_message_free(message);
                    return false;
                }
            }
            switch (method) {
                case SSH_AUTH_METHOD_PUBLICKEY:
                    PublicKeySteps(message, state);
                    break;
                case SSH_AUTH_METHOD_PASSWORD:
                    PasswordSteps(message, MessagePassword(message), state);
                    break;
                case SSH_AUTH_METHOD_INTERACTIVE:
                    // The first request of this method is answered with one prompt, whose echo of
                    // 0 asks the client to hide the typing. The answer comes as a later message
                    // and then takes the same path as a plain password.
                    if (!kbdint_answer) {
                        const char* prompts[] = {"Password: "};
                        char echo[] = {0};
                        ssh_message_auth_interactive_request(
                            message, "Interactive ssh authentication", "Type your password", 1,
                            prompts, echo);
                    } else if (ssh_userauth_kbdint_getnanswers(m_session) > 0) {
                        const char* answer = ssh_userauth_kbdint_getanswer(m_session, 0);
                        if (answer) {
                            PasswordSteps(message, answer, state);
                        }
                    }
                    break;
                default:
                    ssh_message_reply_default(message);
                    break;
            }
            // Tested before completion and without an earlier reply to the request: the checks
            // return silently on an unreachable store, so that the client gets this disconnect
            // text rather than a failure that reads as a wrong password.
            if (m_bStoreUnreachable) {
                ssh_session_set_disconnect_message(m_session, kStoreUnreachable);
                SetCloseReason(kStoreUnreachable);
                ssh_message_free(message);
                return false;
            }
            if (m_bBlockedAtLogin) {
                // The failure is answered as any other first; the block then ends the session.
                LetNextPacketLeave();
                EndBlockedSession();
                ssh_message_free(message);
                return false;
            }
            // For a key-only account an offer without signature sets m_bKeyAccepted alone, so the
            // loop goes on; the signed request then sets m_bKeySigned and completes the login.
            // Where the password is needed too, the proofs may come in either order.
            const bool complete = !(state.password_required && !m_bPasswordAccepted) &&
                                  !(state.key_auth_enabled && !m_bKeyAccepted) &&
                                  !(state.key_auth_enabled && !m_bKeySigned);
            if (complete) {
                // Proved credentials are answered as such even without a running session's
                // place: a refused login would read as a wrong password. The disconnect, whose
                // text says why, answers the client's channel.
                const bool admitted = AdmitLoggedIn();
                ssh_message_auth_reply_success(message, 0);
                ssh_message_free(message);
                if (!admitted) {
                    AwaitFirstChannel();
                    return false;
                }
                // The banner is the client's own text and may be missing, so it is cut to the
                // credential limit before it is logged and stored.
                m_strClientIdentification = TextOrEmpty(ssh_get_clientbanner(m_session))
                                                .Left(static_cast<int>(kMaxCredentialLength));
                CStdStr line;
                line.Format("SSH authentication completed successfully. Client information: %s",
                            m_strClientIdentification.c_str());
                AddToDomainLog(line, DOMAIN_LOG_MESSAGE);
                CMultiBase<CConnectionManager>::PTR connections(
                    CMultiBase<CConnectionManager>::getinstance(m_strDomain));
                if (connections.valid()) {
                    connections->SetClientVersion(m_nConnectionId, m_strClientIdentification);
                }
                return true;
            }
        }
        ssh_message_free(message);
        // Counts each message that did not finish the login, service requests and key offers
        // included, so a client cannot keep the loop going by sending requests that prove nothing.
        if (++state.messages >= kAuthMessageLimit) {
            SetCloseReason("SSH authentication failed.");
            return false;
        }
    }
}

// Used after a success reply to a login that got no running session's place. It waits for the
// client to open a channel, since from then on the client is past its login and takes the
// disconnect as the answer to that request. Other messages get the default reply, and their number
// is limited in case no channel is ever opened.
void SFTPsession::AwaitFirstChannel() {
    for (int examined = 0; examined < kAuthMessageLimit; ++examined) {
        ssh_message message = ssh_message_get(m_session);
        if (!message) {
            return;
        }
        // The open request is freed without a reply, as the disconnect that follows answers it.
        const bool channel_open = ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN;
        if (!channel_open) {
            ssh_message_reply_default(message);
        }
        ssh_message_free(message);
        if (channel_open) {
            break;
        }
    }
    LetNextPacketLeave();
}

void SFTPsession::LetNextPacketLeave() {
    // The library writes a packet at once only when a poll has found the connection writable
    // since its last write; otherwise a disconnect could stay in its buffer when the connection
    // closes. A poll may itself write (what the library held, a window adjustment for data that
    // came), which uses its finding up: polls go on until one finds nothing to do, as then the
    // finding stands and nothing waits.
    ssh_event event = ssh_event_new();
    if (!event) {
        return;
    }
    if (ssh_event_add_session(event, m_session) == SSH_OK) {
        for (int round = 0; round < kLeavePolls; ++round) {
            ssh_blocking_flush(m_session, kPendingFlushMs);
            const int polled = ssh_event_dopoll(event, 0);
            // With a timeout of 0, SSH_AGAIN means that the poll found nothing to do, which is the
            // state wanted here; after an error further polls would not help.
            if (polled == SSH_AGAIN || polled == SSH_ERROR) {
                break;
            }
        }
        // The session is taken out before the event is freed, because it lives on and the
        // disconnect is still to be sent through it.
        ssh_event_remove_session(event, m_session);
    }
    ssh_event_free(event);
}

// Checks a password given directly or as a keyboard-interactive answer. When it completes the
// login no reply is sent here, because authenticate() must ask for a place first and then sends
// the success itself.
void SFTPsession::PasswordSteps(ssh_message message, const CStdStr& password, AuthState& state) {
    if (password.empty()) {
        SetCloseReason("Password is empty!");
        return;
    }
    m_strPassword = password.Left(static_cast<int>(kMaxCredentialLength));
    if (state.password_required && !m_bPasswordAccepted) {
        if (ssh_check_user()) {
            m_bPasswordAccepted = true;
            if (IsPending(state)) {
                // The second argument marks a partial success: the password was right, but the key
                // is still to come.
                ssh_message_auth_reply_success(message, 1);
            }
            return;
        }
        if (m_bStoreUnreachable) {
            return;
        }
        AddToDomainLog("Failed in user/password authentication.", DOMAIN_LOG_MESSAGE);
    }
    if (IsPending(state)) {
        // Reached after a wrong password, and also when the account's password is not needed or
        // already accepted while its key is outstanding.
        ssh_message_reply_default(message);
    }
}

// Clients usually offer a key without a signature first and sign only after the server has said it
// would accept it. Both requests come through here; one whose signature did not verify has another
// state and skips straight to the reply at the end.
void SFTPsession::PublicKeySteps(ssh_message message, AuthState& state) {
    const int key_state = MessagePublicKeyState(message);
    const bool signed_request = key_state == SSH_PUBLICKEY_STATE_VALID;
    if (signed_request || key_state == SSH_PUBLICKEY_STATE_NONE) {
        m_strOfferedKey = OfferedKeyText(message);
        if (!m_strOfferedKey.empty() && state.key_auth_enabled) {
            if (signed_request && m_bKeyAccepted && m_strOfferedKey == m_strListKey) {
                // The signed request for the key just accepted from an offer: ssh_check_public_key
                // has already matched it and left it in m_strListKey, so the account is not
                // checked a second time. A signed request for a different key takes the branch
                // below and is checked in full.
                m_bKeySigned = true;
                ClearOwnLoginFailures(m_strDomain, m_strClientAddress, m_strUser);
            } else if (!m_bKeyAccepted || signed_request) {
                if (ssh_check_public_key()) {
                    m_bKeyAccepted = true;
                    if (signed_request) {
                        m_bKeySigned = true;
                        ClearOwnLoginFailures(m_strDomain, m_strClientAddress, m_strUser);
                        if (state.password_required && !m_bPasswordAccepted) {
                            ssh_message_auth_reply_success(message, 1);
                        }
                    } else {
                        ssh_message_auth_reply_pk_ok_simple(message);
                    }
                    return;
                }
                if (m_bStoreUnreachable) {
                    return;
                }
                AddToDomainLog("Failed in public key authentication.", DOMAIN_LOG_MESSAGE);
            }
        }
    }
    if (IsPending(state)) {
        const CStdStr client = TextOrEmpty(ssh_get_clientbanner(m_session));
        // Clients with this name in their banner get a partial success in place of the default
        // reply. Only the reply differs: the flags that decide the login stay as they are.
        if (client.Find("Cyberduck") >= 0) {
            ssh_message_auth_reply_success(message, 1);
        } else {
            ssh_message_reply_default(message);
        }
    }
}

// Checks m_strPassword for m_strUser. False may mean a wrong password, a cancelled login, a
// missing manager or an unreachable store; callers tell the last one apart by m_bStoreUnreachable.
bool SFTPsession::ssh_check_user() {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    ISshEventSink* events = g_GetSshEventSink();
    if (!connections.valid() || !users.valid() || !options.valid() || !events ||
        !events->HasEventManager(m_strDomain)) {
        return false;
    }
    bool self_authenticated = false;
    // The event handler runs before the account store and may cancel the login, or set
    // self_authenticated to vouch for the user, in which case CheckUser is not called at all.
    if (!events->BeforeSSHLoginEvent(m_strDomain, self_authenticated, m_nConnectionId, m_strUser,
                                     m_strPassword)) {
        SetCloseReason("SSH authentication failed, cancelled by SSH_BEFORE_LOGIN_EVENT!");
        return false;
    }
    const bool anti_hammer = options->GetOptionVal(DomainOption::Anti_Hammer_Enable) == 1;
    const int result =
        self_authenticated
            ? static_cast<int>(OK_CHECK_CONNECTION)
            : users->CheckUser(m_strUser, m_strPassword.Left(static_cast<int>(kMaxPasswordChecked)),
                               m_strClientAddress, CON_PROTOCOL_SSH, true);
    // Returns before the failure is counted: an outage of the store says nothing about the
    // password and must not lead to a block of the address.
    if (result == ERROR_STORE_UNREACHABLE) {
        m_bStoreUnreachable = true;
        return false;
    }
    if (result == OK_CHECK_CONNECTION) {
        if (anti_hammer) {
            connections->ClearLoginFailedCnt(m_strClientAddress, m_strUser);
        }
        AddToDomainLog("User/password authentication OK.", DOMAIN_LOG_MESSAGE);
        return true;
    }
    // With the option off the count is not touched, as the && stops there. A true result means
    // that this failure reached the block, which authenticate() acts on after the request has been
    // answered.
    if (anti_hammer && connections->IncLoginFailedCount(
                           m_strClientAddress, m_strUser,
                           options->GetOptionVal(DomainOption::Anti_Hammer_Login_Failed_Counts),
                           options->GetOptionVal(DomainOption::Anti_Hammer_Block_Time),
                           options->GetOptionVal(DomainOption::Anti_Hammer_Interval))) {
        events->DoSSHEvent(m_strDomain, SSH_EVENT_EXCEED_USERPASS, m_nConnectionId);
        m_bBlockedAtLogin = true;
    }
    return false;
}

// Checks the account first and the offered key second. CheckUser often runs here with an empty
// password, as a key may come before any password. A refusal by CheckUser counts as a failed
// login, whereas a key that is merely not in the list does not, so a client may offer several keys
// in turn.
bool SFTPsession::ssh_check_public_key() {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    ISshEventSink* events = g_GetSshEventSink();
    if (!connections.valid() || !users.valid() || !options.valid() || !events ||
        !events->HasEventManager(m_strDomain)) {
        return false;
    }
    const bool anti_hammer = options->GetOptionVal(DomainOption::Anti_Hammer_Enable) == 1;
    const int result =
        users->CheckUser(m_strUser, m_strPassword.Left(static_cast<int>(kMaxPasswordChecked)),
                         m_strClientAddress, CON_PROTOCOL_SSH, false);
    if (result == ERROR_STORE_UNREACHABLE) {
        m_bStoreUnreachable = true;
        return false;
    }
    if (result != OK_CHECK_CONNECTION) {
        if (anti_hammer && connections->IncLoginFailedCount(
                               m_strClientAddress, m_strUser,
                               options->GetOptionVal(DomainOption::Anti_Hammer_Login_Failed_Counts),
                               options->GetOptionVal(DomainOption::Anti_Hammer_Block_Time),
                               options->GetOptionVal(DomainOption::Anti_Hammer_Interval))) {
            events->DoSSHEvent(m_strDomain, SSH_EVENT_EXCEED_USERPASS, m_nConnectionId);
            m_bBlockedAtLogin = true;
        }
        return false;
    }
    // A key offered without its signature proves nothing: the failures stay until one is signed.
    for (const CStdStr& key : m_vecAuthorizedKeys) {
        // Set before the comparison, so that after a match it holds the matching entry, against
        // which PublicKeySteps compares the signed request that follows.
        m_strListKey = key;
        if (!key.empty() && key == m_strOfferedKey) {
            AddToDomainLog("Public key authentication OK.", DOMAIN_LOG_MESSAGE);
            return true;
        }
    }
    return false;
}

// Prepares the refusal without closing the connection: it sets the texts and m_bRefusedAtLogin,
// which makes AwaitRefusedClient wait for the client to read them.
void SFTPsession::RefuseAdmission(ISshEventSink& events, int result, int limit) {
    const auto* refusal =
        std::find_if(std::begin(kAdmissionRefusals), std::end(kAdmissionRefusals),
                     [result](const AdmissionRefusal& row) { return row.result == result; });
    const AdmissionRefusal& row =
        refusal != std::end(kAdmissionRefusals) ? *refusal : kOtherAdmissionRefusal;
    if (row.event >= 0) {
        events.DoSSHEvent(m_strDomain, row.event, m_nConnectionId);
    }
    CStdStr count;
    count.Format("%d", limit);
    // Fills both texts of a row. With a limit of 3, the reason for ERROR_MAX_IP_ACCOUNT reads
    // "Only 3 sessions from same IP be allowed concurrently."
    const auto filled = [&](const char* text) {
        CStdStr filled_text(text);
        // The account's name last: whatever it holds stays as it is.
        filled_text.Replace("{limit}", count);
        filled_text.Replace("{address}", m_strClientAddress);
        filled_text.Replace("{user}", m_strUser);
        return filled_text;
    };
    SetCloseReason(filled(row.reason));
    ssh_session_set_disconnect_message(m_session, filled(row.told).c_str());
    m_bRefusedAtLogin = true;
}

// Applies the connection limits of account, group and domain after the credentials are proved,
// then records the login. When CheckUserConnection succeeds the session is counted for the user,
// and that count must be given back on any later path that does not end logged in.
bool SFTPsession::CheckUserAdmission() {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    ISshEventSink* events = g_GetSshEventSink();
    if (!users.valid() || !events || !events->HasEventManager(m_strDomain)) {
        SetCloseReason("Internal error.");
        return false;
    }
    int limit = 0;
    const int result = users->CheckUserConnection(m_strUser, m_strClientAddress, false, limit);
    if (result != OK_CHECK_CONNECTION) {
        RefuseAdmission(*events, result, limit);
        return false;
    }
    bool ended = false;
    {
        // Reading m_nEnded and setting m_bLoggedIn under one lock settles who gives the count
        // back. Done separately, a close in between could leave the user counted for a session
        // that no longer exists.
        std::lock_guard<std::recursive_mutex> lock(m_closeLock);
        ended = m_nEnded != 0;
        m_bLoggedIn = !ended;
    }
    // Closed meanwhile: the close handler has deregistered without this session's count.
    if (ended) {
        users->DecUserConnection(m_strUser, m_strClientAddress);
        return false;
    }
    CStdStr line;
    line.Format("The user %s logged in successfully via SSH.", m_strUser.c_str());
    AddToDomainLog(line, DOMAIN_LOG_MESSAGE, CDomainLog::Cap::Exempt);
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->SetUserName(m_nConnectionId, m_strUser);
        }
    }
    events->DoSSHEvent(m_strDomain, SSH_EVENT_USER_LOGGED_IN, m_nConnectionId);
    users->UpdateUserLogin(m_strUser, m_strClientAddress);
    g_CheckHomeFolderSoon(m_strDomain, m_strUser);
    return true;
}
