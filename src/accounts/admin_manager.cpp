/*
 * Keeps the administrators of the administration site and decides whether a sign-in may go ahead.
 * The list lives in m_vecAdmin and in one XML file. Failed sign-ins are counted twice: per address
 * in hashed chains, which block that address, and for the whole server in a queue of times, which
 * pauses addresses without an earlier sign-in. During such a pause ReserveSignInTurn hands out
 * spaced turns and IsSignInPaused uses them up. The entry points take the recursive m_mutex and
 * may call each other; helpers such as FindFailedIp and IsPausedStranger lock nothing and rely on
 * a caller that holds it.
 */
#include "accounts/admin_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "accounts/account_file_blocks.h"
#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "config/ip_rule.h"
#include "core/digest_equals.h"
#include "core/global_function.h"
#include "core/ip_address.h"
#include "core/md5_sum.h"
#include "core/name_validation.h"
#include "core/sha256.h"
#include "core/utf8_text.h"
#include "core/xml_file.h"

namespace {

constexpr const char* kRootName = "ADMIN_ACCOUNTS";
constexpr const char* kDescription = "Tulm FTP Server Admin Accounts";
constexpr const char* kAdminElement = "ADMIN";
constexpr const char* kStoreFailed = "Failed to store administrator configure.";
constexpr const char* kLoadFailed = "Failed to load administrator configure.";

constexpr size_t kMd5DigestLength = 32;
// Longer than any address key ("ffff:...:ffff/64" and the like).
constexpr size_t kMaxAddressKey = 64;
// A failure more than this long after the last one counted starts the count again.
constexpr time_t kFailureWindow = 60;
constexpr int kFailuresToBlock = 4;

CStdStr SwitchText(bool on) { return on ? "1" : "0"; }

void ReadSwitch(const TiXmlElement& parent, const char* name, bool& field) {
    CStdStr text;
    // An absent element leaves the field as it was, which for ReadAdmin is the default of a fresh
    // CAdmin, so a file lacking the element still loads.
    if (g_ReadTextElement(parent, name, text)) {
        field = g_StrToBool(text, false);
    }
}

// The last sign-in time and address are left out, being run-time fields; the address keys of
// sign-ins go to a text file of their own.
void WriteAdmin(TiXmlElement& root, const CAdmin& admin) {
    TiXmlElement element(kAdminElement);
    g_AppendTextElement(element, "Admin_Name", admin.Admin_Name);
    g_AppendTextElement(element, "Password", admin.Password);
    g_AppendTextElement(element, "Type", g_IntToStr(admin.Type, "0"));
    g_AppendTextElement(element, "Readonly", SwitchText(admin.Readonly));
    g_AppendTextElement(element, "IsDomainAdmin", SwitchText(admin.IsDomainAdmin));
    g_AppendTextElement(element, "DomainList", admin.DomainList);
    g_AppendTextElement(element, "MyDirectory", admin.MyDirectory);
    g_WriteAddressRuleBlocks(element, admin.Blocked_Ip);
    root.InsertEndChild(element);
}

// False for an element without Admin_Name.
bool ReadAdmin(const TiXmlElement& element, CAdmin& admin) {
    if (!g_ReadTextElement(element, "Admin_Name", admin.Admin_Name)) {
        return false;
    }
    g_ReadTextElement(element, "Password", admin.Password);
    CStdStr type;
    if (g_ReadTextElement(element, "Type", type)) {
        admin.Type = g_StrToInt(type, 0);
    }
    ReadSwitch(element, "Readonly", admin.Readonly);
    ReadSwitch(element, "IsDomainAdmin", admin.IsDomainAdmin);
    g_ReadTextElement(element, "DomainList", admin.DomainList);
    g_ReadTextElement(element, "MyDirectory", admin.MyDirectory);
    g_ReadAddressRuleBlocks(element, admin.Blocked_Ip);
    return true;
}

// Linear search by exact, case-sensitive name; the end iterator means that no administrator has
// it. The result points into the given vector and is lost when that vector changes size.
template <typename Admins>
auto FindAdmin(Admins& admins, const CStdStr& name) {
    auto found = admins.begin();
    while (found != admins.end() && found->Admin_Name != name) {
        ++found;
    }
    return found;
}

CStdStr LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions below: month 0 prints as 01.
    // A time that cannot be converted gives an empty text.
    if (!localtime_r(&now, &local)) {
        return CStdStr();
    }
    CStdStr text;
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// What a name cannot hold as it is on its line in the file of known addresses, and its code.
const std::pair<char, const char*> kNameCodes[] = {{'%', "%25"}, {'\r', "%0D"}, {'\n', "%0A"}};

// An administrator's name in the file of known addresses, on the rest of its key's line.
std::string encoded_name(const std::string& name) {
    std::string text;
    for (const char c : name) {
        const auto* coded = std::find_if(std::begin(kNameCodes), std::end(kNameCodes),
                                         [c](const auto& entry) { return entry.first == c; });
        if (coded != std::end(kNameCodes)) {
            text += coded->second;
        } else {
            // A blank needs no code, since the loader splits a line at its first blank and no key
            // contains one.
            text += c;
        }
    }
    return text;
}

// Undoes encoded_name in one pass. Because the percent sign is coded too, a name that holds the
// literal text %0A is stored as %250A and comes back as %0A, not as a line feed. A percent sign
// that starts none of the codes is kept as it stands.
std::string decoded_name(const std::string& text) {
    std::string name;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto* coded =
            std::find_if(std::begin(kNameCodes), std::end(kNameCodes),
                         [&](const auto& entry) { return text.compare(i, 3, entry.second) == 0; });
        if (coded != std::end(kNameCodes)) {
            name += coded->first;
            i += 2;
        } else {
            name += text[i];
        }
    }
    return name;
}

CStdStr Lowered(const CStdStr& text) {
    CStdStr lowered(text);
    lowered.MakeLower();
    return lowered;
}

}  // namespace

CAdminManager::CAdminManager() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool file_present = [] {
        boost::system::error_code ignored;
        const CStdStr path = AdminFilePath();
        return boost::filesystem::exists(path.c_str(), ignored) ||
               boost::filesystem::exists((path + ".bakfile").c_str(), ignored);
    }();
    // A file that exists but cannot be loaded turns the flag off. Close then skips its store,
    // which would otherwise replace the administrators still in that file with the list in memory.
    // A missing file is a different case, as there is nothing to overwrite.
    if (!LoadAdmin(m_vecAdmin) && file_present) {
        m_bListMatchesFile = false;
    }
    LoadKnownAddresses();
}

CAdminManager::~CAdminManager() {
    // Chains can be long; unlinking node by node keeps the destruction off the stack.
    for (std::unique_ptr<CAntiHack>& head : m_hackArray) {
        while (head) {
            // The move empties the node's own link before the node is destroyed, so its destructor
            // finds no chain to recurse into.
            head = std::move(head->m_pNext);
        }
    }
}

void CAdminManager::Close() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_bListMatchesFile) {
            StoreAdmin(m_vecAdmin);
        }
    }
    // The mutex is a member, so the block above has to release it before the object goes. The
    // manager must have been created with new, and nothing may use it after this call.
    delete this;
}

CStdStr CAdminManager::AdminFilePath() { return g_GetAppPath() + "Data/_ADMINISTRATOR/admins.xml"; }

CStdStr CAdminManager::KnownAddressFilePath() {
    return g_GetAppPath() + "Data/_ADMINISTRATOR/signin_addresses.txt";
}

void CAdminManager::LoadKnownAddresses() {
    std::ifstream file(KnownAddressFilePath().c_str());
    std::string line;
    // Only what reads as an address key is taken; whatever else the file holds is passed over.
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        if (key.empty() || key.size() > kMaxAddressKey ||
            key.find_first_not_of("0123456789abcdefABCDEF.:/") != std::string::npos) {
            continue;
        }
        const CStdStr name =
            blank == std::string::npos ? CStdStr() : decoded_name(line.substr(blank + 1));
        std::deque<CStdStr>& keys = m_mapKnownAddresses[name];
        keys.emplace_back(key);
        // Keys stand oldest first in the file, so dropping from the front keeps the latest ones,
        // just as UpdateAdminLogin does.
        if (keys.size() > kKnownAddressesPerAdmin) {
            keys.pop_front();
        }
    }
}

// Writes a temporary file and renames it over the real one, so a failed write leaves the previous
// list in place. The inner block closes the stream before the rename. Logging a failure is left to
// the caller.
bool CAdminManager::StoreKnownAddresses() {
    const std::string path(KnownAddressFilePath());
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        for (const auto& share : m_mapKnownAddresses) {
            for (const CStdStr& key : share.second) {
                file << key;
                if (!share.first.empty()) {
                    file << ' ' << encoded_name(share.first);
                }
                file << "\n";
            }
        }
        if (!file.flush()) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    ::chmod(temporary.c_str(), S_IRUSR | S_IWUSR);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Merges the file into admins without emptying it first, then writes the result back, so that
// elements skipped for want of a name disappear from the file too. False means that the directory,
// the file or its root element could not be used.
bool CAdminManager::LoadAdmin(std::vector<CAdmin>& admins) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        if (!g_AdminDirValid()) {
            return false;
        }
        TiXmlDocument doc;
        if (!g_LoadXmlFile(doc, AdminFilePath())) {
            return false;
        }
        const TiXmlElement* root = doc.FirstChildElement(kRootName);
        if (!root) {
            return false;
        }
        for (const TiXmlElement* element = root->FirstChildElement(kAdminElement); element;
             element = element->NextSiblingElement(kAdminElement)) {
            CAdmin admin;
            if (!ReadAdmin(*element, admin)) {
                continue;
            }
            // Names stay unique: when the file holds one twice, the later element replaces the
            // earlier one and takes its place in the order.
            const auto listed = FindAdmin(admins, admin.Admin_Name);
            if (listed != admins.end()) {
                *listed = admin;
            } else {
                admins.push_back(admin);
            }
        }
        // A failed rewrite is logged there; the list itself was read.
        StoreAdmin(admins);
        return true;
    } catch (const std::exception&) {
        AddToAdminLog(kLoadFailed, 2);
        return false;
    }
}

bool CAdminManager::StoreAdmin(const std::vector<CAdmin>& admins) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool saved = false;
    try {
        if (!g_AdminDirValid()) {
            return false;
        }
        TiXmlDocument doc;
        TiXmlElement* root = g_NewAccountDocument(doc, kRootName, kDescription);
        for (const CAdmin& admin : admins) {
            WriteAdmin(*root, admin);
        }
        saved = g_SaveXmlFile(doc, AdminFilePath());
    } catch (const std::exception&) {
        saved = false;
    }
    // After a successful store the file equals the list, whatever it held before. A flag turned
    // off by the constructor comes on again here, and Close may store once more.
    if (saved) {
        m_bListMatchesFile = true;
    } else {
        AddToAdminLog(kStoreFailed, 2);
    }
    return saved;
}

bool CAdminManager::FileUnreadable() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return !m_bListMatchesFile;
}

void CAdminManager::GetAdminList(std::vector<CAdmin>& admins) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    admins = m_vecAdmin;
}

bool CAdminManager::GetAdmin(const CStdStr& name, CAdmin& admin) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = FindAdmin(m_vecAdmin, name);
    if (found == m_vecAdmin.end()) {
        return false;
    }
    admin = *found;
    return true;
}

bool CAdminManager::CheckAdmin(const CStdStr& name, const CStdStr& password) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CAdmin admin;
    // An administrator without a stored digest cannot sign in by password, not even with an empty
    // one.
    if (!GetAdmin(name, admin) || admin.Password.empty()) {
        return false;
    }
    // The length of the stored digest selects the hash: 32 hexadecimal digits are compared with
    // MD5, any other length with SHA-256. The stored text is lowered first, so a digest written in
    // capitals matches as well.
    const CStdStr digest = admin.Password.size() == kMd5DigestLength
                               ? MD5Sum(password).GetHash()
                               : CStdStr(make_sha256(password));
    return g_DigestEquals(digest, Lowered(admin.Password));
}

void CAdminManager::UpdateAdminLogin(const CStdStr& name, const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CStdStr key = g_ClientAddressKey(address);
    std::deque<CStdStr>& keys = m_mapKnownAddresses[name];
    // The file is written only when the list changes: not for every sign-in from the same place.
    if (keys.empty() || keys.back() != key) {
        // An address used before moves to the end instead of being listed twice: with the keys A,
        // B, C a sign-in from A leaves B, C, A. The front is therefore the address unused for the
        // longest time, and it is the one dropped when the list is full.
        const auto known = std::find(keys.begin(), keys.end(), key);
        if (known != keys.end()) {
            keys.erase(known);
        }
        keys.push_back(key);
        if (keys.size() > kKnownAddressesPerAdmin) {
            keys.pop_front();
        }
        if (!StoreKnownAddresses()) {
            AddToAdminLog("Failed to store the addresses of administrator sign-ins in " +
                              KnownAddressFilePath() + ". ",
                          2);
        }
    }
    const auto found = FindAdmin(m_vecAdmin, name);
    if (found != m_vecAdmin.end()) {
        found->LastLoginIp = address;
        found->LastLoginTime = LocalTimeText();
    }
}

// Both write the list with the change first and take it over only once it is stored: an
// administrator the file lacks must not sign in until the next start.
bool CAdminManager::AddAdmin(CAdmin& admin) {
    // Every administrator shares one XML file: a name that is not UTF-8 would spoil it for all.
    if (!isStrictUTF8(admin.Admin_Name.data(), admin.Admin_Name.size())) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<CAdmin> changed = m_vecAdmin;
    const auto found = FindAdmin(changed, admin.Admin_Name);
    // A name already listed makes this an edit. The last sign-in is carried over, also into the
    // caller's record, because the edit would otherwise blank these run-time fields.
    if (found != changed.end()) {
        admin.LastLoginTime = found->LastLoginTime;
        admin.LastLoginIp = found->LastLoginIp;
        *found = admin;
    } else {
        changed.push_back(admin);
    }
    if (!StoreAdmin(changed)) {
        return false;
    }
    m_vecAdmin = std::move(changed);
    return true;
}

bool CAdminManager::DeleteAdmin(const CStdStr& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<CAdmin> changed = m_vecAdmin;
    const auto found = FindAdmin(changed, name);
    // An unknown name is no error: the unchanged list is stored, and the result tells whether that
    // worked.
    if (found != changed.end()) {
        changed.erase(found);
    }
    if (!StoreAdmin(changed)) {
        return false;
    }
    m_vecAdmin = std::move(changed);
    // The deleted administrator's addresses must stop counting as known, or they would still pass
    // the pause for strangers. If this second file cannot be written, the deletion stands and the
    // failure is logged.
    if (m_mapKnownAddresses.erase(name) != 0 && !StoreKnownAddresses()) {
        AddToAdminLog("Failed to store the addresses of administrator sign-ins in " +
                          KnownAddressFilePath() + ". ",
                      2);
    }
    return true;
}

int CAdminManager::CheckAdminIPMasked(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<CBlockedIp> rules;
    CSingletonBase<CAdminOptionManager>::instance()->GetBlockIpList(rules);
    // Here 0 means admitted and 1 refused, the reverse of CheckIpSuccess below.
    return g_IsIpAdmitted(rules, Lowered(address)) ? 0 : 1;
}

int CAdminManager::CheckIpSuccess(const CStdStr& name, const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = FindAdmin(m_vecAdmin, name);
    // A name that is not listed has no address rules to apply and gives 1; CheckAdmin refuses such
    // a name by itself.
    if (found == m_vecAdmin.end()) {
        return 1;
    }
    return g_IsIpAdmitted(found->Blocked_Ip, Lowered(address)) ? 1 : 0;
}

// Expects a key made by g_ClientAddressKey, not a raw address, and returns null when no node has
// it. The chain owns the node and AddFailedIp may hand it to another address later, so the pointer
// is good only while m_mutex is held.
CAntiHack* CAdminManager::FindFailedIp(const CStdStr& address) {
    CAntiHack* node = m_hackArray[g_GetHashCode(address.c_str(), kHackBuckets)].get();
    while (node && node->m_strAddress != address) {
        node = node->m_pNext.get();
    }
    return node;
}

namespace {

constexpr size_t kNamesPerAddress = 8;

void count_for_name(CAntiHack& node, const CStdStr& name) {
    if (name.empty()) {
        return;
    }
    for (auto& entry : node.m_vecByName) {
        if (entry.first == name) {
            ++entry.second;
            return;
        }
    }
    // Limits what one address can make the server remember. Failures under a ninth name still
    // raise the node's total, but RemoveFailedIp cannot subtract them by that name.
    if (node.m_vecByName.size() < kNamesPerAddress) {
        node.m_vecByName.emplace_back(name, 1);
    }
}

// Resets a node in place, for its own address or a new one. m_pNext is left alone, so the nodes
// behind it stay linked.
void start_over(CAntiHack& node, const CStdStr& address, time_t now) {
    node.m_strAddress = address;
    node.m_nFailCount = 0;
    node.m_vecByName.clear();
    node.m_tLastTime = now;
}

}  // namespace

void CAdminManager::AddFailedIp(const CStdStr& client, const CStdStr& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const time_t now = CurrentSeconds();
    const CStdStr address = g_ClientAddressKey(client);
    DropOldServerFailures(now);
    m_dequeServerFailures.push_back(now);
    // IsPausedStranger only asks whether this many failures fall within the window, so older times
    // beyond that number are of no use and the queue stays bounded.
    if (m_dequeServerFailures.size() > static_cast<size_t>(kServerFailuresPerMinute)) {
        m_dequeServerFailures.pop_front();
    }
    std::unique_ptr<CAntiHack>* link = &m_hackArray[g_GetHashCode(address.c_str(), kHackBuckets)];

    CAntiHack* node = FindFailedIp(address);
    if (node) {
        if (now - node->m_tLastTime > kFailureWindow && node->m_nFailCount >= kFailuresToBlock) {
            start_over(*node, address, now);
        } else {
            ++node->m_nFailCount;
            count_for_name(*node, name);
        }
        // Each failure counted here moves the time forward, so a blocked address that fails again
        // waits the full 60 seconds from that moment.
        node->m_tLastTime = now;
    } else {
        // Looks for a node whose last failure has passed the window and takes it over for the new
        // address. That needs no relinking, since both addresses hash to this bucket. If none is
        // found, link ends at the empty tail of the chain, where the new node is attached.
        while (*link && !node) {
            if (now - (*link)->m_tLastTime > kFailureWindow) {
                node = link->get();
                start_over(*node, address, now);
            } else {
                link = &(*link)->m_pNext;
            }
        }
        if (!node) {
            *link = std::make_unique<CAntiHack>();
            node = link->get();
            start_over(*node, address, now);
            node->m_nFailCount = 1;
            count_for_name(*node, name);
        }
    }
    // Equality rather than "at least" logs the block once: the fourth failure writes the line, a
    // fifth or sixth does not.
    if (node->m_nFailCount == kFailuresToBlock) {
        AddToAdminLog("Address " + address + " is blocked from administrator sign-in for " +
                          CStdStr(std::to_string(kFailureWindow)) + " s after " +
                          CStdStr(std::to_string(kFailuresToBlock)) + " failed sign-ins. ",
                      2);
    }
}

void CAdminManager::RemoveFailedIp(const CStdStr& address, const CStdStr& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CAntiHack* known = FindFailedIp(g_ClientAddressKey(address));
    if (!known) {
        return;
    }
    // Without a name the whole address is forgiven. The node stays in its chain with a count of 0,
    // for a later failure to use.
    if (name.empty()) {
        known->m_nFailCount = 0;
        known->m_vecByName.clear();
        known->m_tLastTime = CurrentSeconds();
        return;
    }
    for (auto entry = known->m_vecByName.begin(); entry != known->m_vecByName.end(); ++entry) {
        if (entry->first == name) {
            // Only the failures under this name are taken off. With 3 failures, 2 for one name and
            // 1 for another, clearing the first leaves 1, so success under one name does not wipe
            // out the attempts on others.
            known->m_nFailCount = std::max(0, known->m_nFailCount - entry->second);
            known->m_vecByName.erase(entry);
            return;
        }
    }
}

int CAdminManager::IsAdminIpBlocked(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CAntiHack* known = FindFailedIp(g_ClientAddressKey(address));
    if (!known) {
        return 0;
    }
    const bool recent = CurrentSeconds() - known->m_tLastTime < kFailureWindow;
    return known->m_nFailCount >= kFailuresToBlock && recent ? 1 : 0;
}

int CAdminManager::BlockedSecondsLeft(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CAntiHack* known = FindFailedIp(g_ClientAddressKey(address));
    if (!known || known->m_nFailCount < kFailuresToBlock) {
        return 0;
    }
    // With the last failure 45 seconds ago, 15 are left. The result is above 0 exactly when
    // IsAdminIpBlocked gives 1, as both measure from m_tLastTime.
    const time_t left = kFailureWindow - (CurrentSeconds() - known->m_tLastTime);
    return left > 0 ? static_cast<int>(left) : 0;
}

void CAdminManager::DropOldServerFailures(time_t now) {
    // Times are appended in the order of a clock that never runs back, so the oldest is in front
    // and the loop can stop at the first one still inside the window.
    while (!m_dequeServerFailures.empty() &&
           now - m_dequeServerFailures.front() >= kFailureWindow) {
        m_dequeServerFailures.pop_front();
    }
}

// An address counts as known when it belongs to any administrator, not just to the one now signing
// in. It takes a key from g_ClientAddressKey.
bool CAdminManager::IsKnownAddress(const CStdStr& key) const {
    for (const auto& share : m_mapKnownAddresses) {
        if (std::find(share.second.begin(), share.second.end(), key) != share.second.end()) {
            return true;
        }
    }
    // The addresses of the stored last sign-ins survive a restart.
    return std::any_of(m_vecAdmin.begin(), m_vecAdmin.end(), [&key](const CAdmin& admin) {
        return !admin.LastLoginIp.empty() && g_ClientAddressKey(admin.LastLoginIp) == key;
    });
}

bool CAdminManager::IsPausedStranger(const CStdStr& address, time_t now) {
    DropOldServerFailures(now);
    // Falling below the limit ends the pause and rearms the log flag, so each pause is reported
    // once, when it first holds up a stranger.
    if (m_dequeServerFailures.size() < static_cast<size_t>(kServerFailuresPerMinute)) {
        m_bPauseLogged = false;
        return false;
    }
    // Loopback addresses and those of earlier sign-ins are let through, so a flood of failures
    // from elsewhere does not shut out the administrators who normally sign in.
    if (address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1" ||
        IsKnownAddress(g_ClientAddressKey(address))) {
        return false;
    }
    if (!m_bPauseLogged) {
        m_bPauseLogged = true;
        AddToAdminLog("Administrator sign-in from new addresses is paused: " +
                          CStdStr(std::to_string(kServerFailuresPerMinute)) +
                          " failed sign-ins in the last minute. ",
                      2);
    }
    return true;
}

bool CAdminManager::IsSignInPaused(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const time_t now = CurrentSeconds();
    if (!IsPausedStranger(address, now)) {
        return false;
    }
    const CShareOwner owner = g_ShareOwnerOfAddress(address);
    // A stranger gets through the pause only with a turn whose moment has come. The turn is
    // removed on use, so a second attempt needs a new one.
    const auto turn = std::find_if(
        m_dequeTurns.begin(), m_dequeTurns.end(),
        [&owner, now](const Turn& entry) { return entry.address == owner && entry.slot <= now; });
    if (turn == m_dequeTurns.end()) {
        return true;
    }
    DropTurn(turn);
    return false;
}

bool CAdminManager::FailedLately(const CShareOwner& address, time_t now) {
    const CAntiHack* node = FindFailedIp(g_ClientAddressKey(address.member));
    return node && node->m_nFailCount > 0 && now - node->m_tLastTime <= kFailureWindow;
}

// Both ends of the wait count, hence the added 1: if the longest wait were 60 seconds and a turn
// took 5, the slots 0, 5, ... 60 would make 13.
CFairShare::Limits CAdminManager::TurnLimits() {
    CFairShare::Limits limits;
    // The turns that fit within the longest wait, from now on.
    limits.capacity = kStrangerLongestWait / kStrangerTurnSeconds + 1;
    limits.member_room = {0, 1};
    // A turn not yet come can go to another: its sign-in then waits for nothing.
    limits.units_give_way = true;
    limits.newcomer_displaces_equal = true;
    return limits;
}

void CAdminManager::DropTurn(std::deque<Turn>::iterator turn) {
    // ReleasePassedTurns may already have given this turn back to the share; the flag keeps it
    // from being given back twice.
    if (turn->counted) {
        m_turnShare.Give(turn->address);
    }
    m_dequeTurns.erase(turn);
}

// Must run before the share is asked, so that passed turns no longer use up capacity. Slots are
// handed out in rising order and keep their place when they change owner, so the front turn is the
// oldest.
void CAdminManager::ReleasePassedTurns(time_t now) {
    // A turn not taken soon after it came is given up; the list stays short.
    while (!m_dequeTurns.empty() && now - m_dequeTurns.front().slot > kStrangerLongestWait) {
        DropTurn(m_dequeTurns.begin());
    }
    // One whose moment has passed holds none of the turns to come: a sign-in that went away
    // before its turn must not keep another from the next. A late one still finds it.
    for (Turn& turn : m_dequeTurns) {
        if (turn.counted && turn.slot < now) {
            m_turnShare.Give(turn.address);
            turn.counted = false;
        }
    }
}

// Returns the seconds until the caller's turn, 0 meaning at once. The answer is -1 both when the
// address is not paused and needs no turn, and when no turn can be had.
int CAdminManager::ReserveSignInTurn(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const time_t now = CurrentSeconds();
    if (!IsPausedStranger(address, now)) {
        return -1;
    }
    ReleasePassedTurns(now);
    const CShareOwner owner = g_ShareOwnerOfAddress(address);
    // Turns are spaced from the last one handed out, but never lie in the past. With now at 100,
    // the next turn at 110 and 5 seconds per turn, the caller waits 10 seconds and the next turn
    // moves to 115.
    const time_t slot = std::max(now, m_tNextTurn);
    const auto future_turn_of = [this, now](const CShareOwner& holder) {
        return std::find_if(m_dequeTurns.begin(), m_dequeTurns.end(), [&](const Turn& turn) {
            return turn.address == holder && turn.slot > now;
        });
    };
    // The callback tells the share which holders still have a turn to come, since only those have
    // something to give up.
    const CFairShare::Verdict verdict = m_turnShare.Ask(owner, 1, [&](const CShareOwner& holder) {
        return future_turn_of(holder) != m_dequeTurns.end();
    });
    // A free place in the share is not enough: the slot itself must also lie within the longest
    // wait. Otherwise the caller can only take over a turn that someone else holds.
    if (verdict.Granted() && slot - now <= kStrangerLongestWait) {
        m_tNextTurn = slot + kStrangerTurnSeconds;
        m_dequeTurns.push_back(Turn{owner, slot});
        m_turnShare.Take(owner);
        return static_cast<int>(slot - now);
    }
    if (!verdict.has_giver) {
        return -1;
    }
    // Of the holders as heavy as the one the share names, an address that signed in wrongly
    // lately gives way first; and such an address takes no turn of one that did not.
    CShareOwner giver = verdict.giver;
    if (!FailedLately(giver, now)) {
        const CShareOwner heaviest = giver;
        // A holder qualifies only if it weighs the same as the named one, both in its group and by
        // itself, so the share's own order is not overturned. Among several, the one with the
        // lowest Since value is chosen.
        for (const Turn& turn : m_dequeTurns) {
            const CShareOwner& holder = turn.address;
            if (turn.slot > now && FailedLately(holder, now) &&
                m_turnShare.Held(holder.group) == m_turnShare.Held(heaviest.group) &&
                m_turnShare.Held(holder) == m_turnShare.Held(heaviest) &&
                (giver == heaviest || m_turnShare.Since(holder) < m_turnShare.Since(giver))) {
                giver = holder;
            }
        }
    }
    if (FailedLately(owner, now) && !FailedLately(giver, now)) {
        return -1;
    }
    // The giver's soonest turn that has not come yet becomes the newcomer's.
    const auto given = future_turn_of(giver);
    if (given == m_dequeTurns.end()) {
        return -1;
    }
    // The turn is given back before its address is overwritten, as the share must be told the old
    // holder. The slot and m_tNextTurn stay as they are, so the queue keeps its order; the former
    // holder finds no turn here any more and has to reserve again.
    m_turnShare.Give(given->address);
    given->address = owner;
    m_turnShare.Take(owner);
    return static_cast<int>(given->slot - now);
}

void CAdminManager::AddToAdminLog(const CStdStr& text, int category) {
    CSingletonBase<CAdminLog>::instance()->AddLog(category, text);
}

// The steady clock does not jump when the system time is set, so blocks and turns keep their
// length. Its values count from an arbitrary start and must not be mixed with calendar times such
// as those of LocalTimeText.
time_t CAdminManager::CurrentSeconds() {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
