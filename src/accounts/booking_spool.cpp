#include "accounts/booking_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <tinyxml.h>

#include "core/xml_file.h"

namespace {

// The numeric counters with their attribute names, in file order.
struct NumberField {
    const char* name;
    int64_t CBookedCounters::*member;
};
const NumberField kNumbers[] = {
    {"CurrentCredit", &CBookedCounters::CurrentCredit},
    {"CurrentQuota", &CBookedCounters::CurrentQuota},
    {"CurLimitUploadSize", &CBookedCounters::CurLimitUploadSize},
    {"CurLimitDownloadLimit", &CBookedCounters::CurLimitDownloadLimit},
    {"LimitResetTime", &CBookedCounters::LimitResetTime},
    {"TotalReceivedBytes", &CBookedCounters::TotalReceivedBytes},
    {"TotalSentBytes", &CBookedCounters::TotalSentBytes},
    {"LoginCount", &CBookedCounters::LoginCount},
    {"FileDownload", &CBookedCounters::FileDownload},
    {"FileUpload", &CBookedCounters::FileUpload},
    {"FailedDownload", &CBookedCounters::FailedDownload},
    {"FailedUpload", &CBookedCounters::FailedUpload},
};
// What a login changes, and no limit reads.
bool LoginField(int64_t CBookedCounters::*member) { return member == &CBookedCounters::LoginCount; }
// A write of the counters alone leaves the reset time of a database's record as it was, so the
// time tells nothing of which write a record holds.
bool Compared(int64_t CBookedCounters::*member) {
    return member != &CBookedCounters::LimitResetTime;
}

const char kRoot[] = "BOOKINGS_KEPT";

void WriteCounters(TiXmlElement& element, const CBookedCounters& counters) {
    for (const NumberField& field : kNumbers) {
        element.SetAttribute(field.name, std::to_string(counters.*field.member));
    }
    element.SetAttribute("LastLoginIp", counters.LastLoginIp.c_str());
    element.SetAttribute("LastLoginTime", counters.LastLoginTime.c_str());
}

bool ReadNumber(const TiXmlElement& element, const char* name, int64_t& value) {
    const char* text = element.Attribute(name);
    if (!text || !*text) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long read = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = read;
    return true;
}

bool ReadCounters(const TiXmlElement& element, CBookedCounters& counters) {
    for (const NumberField& field : kNumbers) {
        if (!ReadNumber(element, field.name, counters.*field.member)) {
            return false;
        }
    }
    const char* address = element.Attribute("LastLoginIp");
    const char* time = element.Attribute("LastLoginTime");
    counters.LastLoginIp = address ? address : "";
    counters.LastLoginTime = time ? time : "";
    return true;
}

// Makes the removal of a file in the folder durable.
void SyncFolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool CBookedCounters::operator==(const CBookedCounters& other) const {
    return SameBookings(other) && LoginCount == other.LoginCount &&
           LastLoginIp == other.LastLoginIp && LastLoginTime == other.LastLoginTime;
}

bool CBookedCounters::SameBookings(const CBookedCounters& other) const {
    for (const NumberField& field : kNumbers) {
        if (Compared(field.member) && !LoginField(field.member) &&
            this->*field.member != other.*field.member) {
            return false;
        }
    }
    return true;
}

CBookedCounters g_BookedCounters(const CUser& user) {
    CBookedCounters counters;
    counters.CurrentCredit = user.CurrentCredit;
    counters.CurrentQuota = user.CurrentQuota;
    counters.CurLimitUploadSize = user.CurLimitUploadSize;
    counters.CurLimitDownloadLimit = user.CurLimitDownloadLimit;
    counters.LimitResetTime = user.LimitResetTime;
    counters.TotalReceivedBytes = user.TotalReceivedBytes;
    counters.TotalSentBytes = user.TotalSentBytes;
    counters.LoginCount = user.LoginCount;
    counters.FileDownload = user.FileDownload;
    counters.FileUpload = user.FileUpload;
    counters.FailedDownload = user.FailedDownload;
    counters.FailedUpload = user.FailedUpload;
    counters.LastLoginIp = user.LastLoginIp;
    counters.LastLoginTime = user.LastLoginTime;
    return counters;
}

void g_ApplyBookedCounters(const CBookedCounters& counters, CUser& user) {
    user.CurrentCredit = counters.CurrentCredit;
    user.CurrentQuota = counters.CurrentQuota;
    user.CurLimitUploadSize = counters.CurLimitUploadSize;
    user.CurLimitDownloadLimit = counters.CurLimitDownloadLimit;
    user.LimitResetTime = counters.LimitResetTime;
    user.TotalReceivedBytes = counters.TotalReceivedBytes;
    user.TotalSentBytes = counters.TotalSentBytes;
    user.LoginCount = static_cast<int>(counters.LoginCount);
    user.FileDownload = static_cast<int>(counters.FileDownload);
    user.FileUpload = static_cast<int>(counters.FileUpload);
    user.FailedDownload = static_cast<int>(counters.FailedDownload);
    user.FailedUpload = static_cast<int>(counters.FailedUpload);
    user.LastLoginIp = counters.LastLoginIp;
    user.LastLoginTime = counters.LastLoginTime;
}

CBookingSpool::CBookingSpool(CStdStr path) : m_strPath(std::move(path)) {}

bool CBookingSpool::Load() {
    m_entries.clear();
    m_bDirty = false;
    struct stat info {};
    if (::stat(m_strPath.c_str(), &info) != 0 &&
        ::stat((m_strPath + ".bakfile").c_str(), &info) != 0) {
        m_bReadable = true;
        return true;
    }
    TiXmlDocument doc;
    const TiXmlElement* root =
        g_LoadXmlFile(doc, m_strPath) ? doc.FirstChildElement(kRoot) : nullptr;
    m_bReadable = root != nullptr;
    if (!root) {
        return false;
    }
    for (const TiXmlElement* user = root->FirstChildElement("User"); user;
         user = user->NextSiblingElement("User")) {
        const char* name = user->Attribute("Name");
        const TiXmlElement* value = user->FirstChildElement("Value");
        Entry entry;
        int64_t since = 0;
        if (!name || !*name || !value || !ReadCounters(*value, entry.Value)) {
            m_bReadable = false;
            continue;
        }
        if (ReadNumber(*user, "Since", since)) {
            entry.Since = static_cast<std::time_t>(since);
        }
        for (const TiXmlElement* base = user->FirstChildElement("Base"); base;
             base = base->NextSiblingElement("Base")) {
            CBookedCounters counters;
            if (ReadCounters(*base, counters)) {
                entry.Bases.push_back(counters);
            } else {
                m_bReadable = false;
            }
        }
        m_entries[name] = std::move(entry);
    }
    return m_bReadable;
}

bool CBookingSpool::Save() {
    // A file read only in part would lose the entries that did not read.
    if (!m_bReadable) {
        return false;
    }
    if (!m_bDirty) {
        return true;
    }
    if (m_entries.empty()) {
        if (::unlink(m_strPath.c_str()) != 0 && errno != ENOENT) {
            g_NoteXmlSaveError(errno);
            return false;
        }
        SyncFolderOf(m_strPath);
        m_bDirty = false;
        return true;
    }
    TiXmlDocument doc;
    doc.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
    TiXmlElement root(kRoot);
    root.SetAttribute("Description",
                      "Bookings the account store did not take yet; the server stores them once "
                      "it answers. Do not edit.");
    if (!m_strStore.empty()) {
        root.SetAttribute("Store", m_strStore.c_str());
    }
    for (const auto& [name, entry] : m_entries) {
        TiXmlElement user("User");
        user.SetAttribute("Name", name.c_str());
        user.SetAttribute("Since", std::to_string(static_cast<long long>(entry.Since)));
        TiXmlElement value("Value");
        WriteCounters(value, entry.Value);
        user.InsertEndChild(value);
        for (const CBookedCounters& base : entry.Bases) {
            TiXmlElement element("Base");
            WriteCounters(element, base);
            user.InsertEndChild(element);
        }
        root.InsertEndChild(user);
    }
    doc.InsertEndChild(root);
    if (!g_ReplaceXmlFile(doc, m_strPath)) {
        return false;
    }
    m_bDirty = false;
    return true;
}

std::vector<CStdStr> CBookingSpool::Names() const {
    std::vector<CStdStr> names;
    for (const auto& entry : m_entries) {
        names.push_back(entry.first);
    }
    return names;
}

const CBookingSpool::Entry* CBookingSpool::Find(const CStdStr& user_name) const {
    const auto found = m_entries.find(user_name);
    return found == m_entries.end() ? nullptr : &found->second;
}

void CBookingSpool::Keep(const CStdStr& user_name, const CBookedCounters& value,
                         std::vector<CBookedCounters> bases, std::time_t now) {
    auto found = m_entries.find(user_name);
    if (found != m_entries.end()) {
        // The store holds one of the bases known already, or a write's since.
        for (CBookedCounters& base : bases) {
            found->second.Bases.push_back(std::move(base));
        }
        m_bDirty = m_bDirty || found->second.Value != value || !bases.empty();
        found->second.Value = value;
        return;
    }
    Entry entry;
    entry.Value = value;
    entry.Bases = std::move(bases);
    entry.Since = now;
    m_entries[user_name] = std::move(entry);
    m_bDirty = true;
}

bool CBookingSpool::SetValue(const CStdStr& user_name, const CBookedCounters& value) {
    const auto found = m_entries.find(user_name);
    if (found == m_entries.end()) {
        return false;
    }
    if (found->second.Value != value) {
        found->second.Value = value;
        m_bDirty = true;
    }
    return true;
}

void CBookingSpool::AddBase(const CStdStr& user_name, const CBookedCounters& value) {
    const auto found = m_entries.find(user_name);
    if (found != m_entries.end()) {
        found->second.Bases.push_back(value);
        m_bDirty = true;
    }
}

void CBookingSpool::Rebase(const CStdStr& user_name, const CBookedCounters& held) {
    const auto found = m_entries.find(user_name);
    if (found != m_entries.end()) {
        found->second.Bases.assign(1, held);
        m_bDirty = true;
    }
}

void CBookingSpool::Remove(const CStdStr& user_name) {
    if (m_entries.erase(user_name) != 0) {
        m_bDirty = true;
    }
}

std::optional<CBookedCounters> CBookingSpool::Merge(const Entry& entry,
                                                    const CBookedCounters& held) {
    if (held == entry.Value) {
        return std::nullopt;
    }
    for (const CBookedCounters& base : entry.Bases) {
        if (held == base) {
            return entry.Value;
        }
    }
    if (entry.Bases.empty()) {
        return entry.Value;
    }
    // Another writer changed the record since: what was kept goes on top of its counts.
    const CBookedCounters& latest = entry.Bases.back();
    CBookedCounters merged = held;
    for (const NumberField& field : kNumbers) {
        merged.*field.member =
            held.*field.member + (entry.Value.*field.member - latest.*field.member);
    }
    merged.LimitResetTime = entry.Value.LimitResetTime;
    merged.LastLoginIp = entry.Value.LastLoginIp;
    merged.LastLoginTime = entry.Value.LastLoginTime;
    return merged;
}
