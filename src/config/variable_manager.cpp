#include "config/variable_manager.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <boost/filesystem.hpp>

#include "config/server_version.h"
#include "config/variable_sources.h"
#include "core/domain_names.h"
#include "core/global_function.h"

namespace {

enum class Variable {
    ServerYear,
    ServerMonth,
    ServerDay,
    ServerHour,
    YYYY,
    MM,
    DD,
    HH,
    mm,
    ss,
    ServerName,
    ServerVersion,
    CurrentTime,
    ServOnlineSessions,
    ServMaxOnlineSessions,
    ServLast24HSessions,
    ServAverageSessionLife,
    ServMaxSessionLife,
    ServTotalSessions,
    ServRealtimeDownloadSpeedKBS,
    ServAverageDownloadSpeedKBS,
    ServDownloadBytes,
    ServDownloadFiles,
    ServRealtimeUploadSpeedKBS,
    ServAverageUploadSpeedKBS,
    ServUploadBytes,
    ServUploadFiles,

    Domain,
    PathName,
    FileName,
    FileSize,
    IP,
    Protocol,
    Name,
    UserName,
    UserEmail,
    UserNote,
    UserMaxQuota,
    UserCurrentQuota,
    LastDir,
    Dir,
    ClientVersion,
    OldFilePath,
    NewFilePath,
    SessionID,
    ConnectID,
    ConRealtimeDownloadSpeedKBS,
    ConAverageDownloadSpeedKBS,
    ConDownloadFiles,
    ConRealtimeUploadSpeedKBS,
    ConAverageUploadSpeedKBS,
    ConUploadFiles,
    ConTransferBytes,
    ConTransferSpeedKBS,
    DomOnlineSessions,
    DomMaxOnlineSessions,
    DomLast24HSessions,
    DomAverageSessionLife,
    DomMaxSessionLife,
    DomTotalSessions,
    DomRealtimeDownloadSpeedKBS,
    DomAverageDownloadSpeedKBS,
    DomDownloadBytes,
    DomDownloadFiles,
    DomRealtimeUploadSpeedKBS,
    DomAverageUploadSpeedKBS,
    DomUploadBytes,
    DomUploadFiles,
};

struct VariableName {
    const char* text;
    Variable variable;
};

const VariableName kServerVariables[] = {
    {"%ServerYear", Variable::ServerYear},
    {"%ServerMonth", Variable::ServerMonth},
    {"%ServerDay", Variable::ServerDay},
    {"%ServerHour", Variable::ServerHour},
    {"%YYYY", Variable::YYYY},
    {"%MM", Variable::MM},
    {"%DD", Variable::DD},
    {"%HH", Variable::HH},
    {"%mm", Variable::mm},
    {"%ss", Variable::ss},
    {"%ServerName", Variable::ServerName},
    {"%ServerVersion", Variable::ServerVersion},
    {"%CurrentTime", Variable::CurrentTime},
    {"%ServOnlineSessions", Variable::ServOnlineSessions},
    {"%ServMaxOnlineSessions", Variable::ServMaxOnlineSessions},
    {"%ServLast24HSessions", Variable::ServLast24HSessions},
    {"%ServAverageSessionLife", Variable::ServAverageSessionLife},
    {"%ServMaxSessionLife", Variable::ServMaxSessionLife},
    {"%ServTotalSessions", Variable::ServTotalSessions},
    {"%ServRealtimeDownloadSpeedKBS", Variable::ServRealtimeDownloadSpeedKBS},
    {"%ServAverageDownloadSpeedKBS", Variable::ServAverageDownloadSpeedKBS},
    {"%ServDownloadBytes", Variable::ServDownloadBytes},
    {"%ServDownloadFiles", Variable::ServDownloadFiles},
    {"%ServRealtimeUploadSpeedKBS", Variable::ServRealtimeUploadSpeedKBS},
    {"%ServAverageUploadSpeedKBS", Variable::ServAverageUploadSpeedKBS},
    {"%ServUploadBytes", Variable::ServUploadBytes},
    {"%ServUploadFiles", Variable::ServUploadFiles},
};

const VariableName kSessionVariables[] = {
    {"%Domain", Variable::Domain},
    {"%PathName", Variable::PathName},
    {"%FileName", Variable::FileName},
    {"%FileSize", Variable::FileSize},
    {"%IP", Variable::IP},
    {"%Protocol", Variable::Protocol},
    {"%Name", Variable::Name},
    {"%UserName", Variable::UserName},
    {"%UserEmail", Variable::UserEmail},
    {"%UserNote", Variable::UserNote},
    {"%UserMaxQuota", Variable::UserMaxQuota},
    {"%UserCurrentQuota", Variable::UserCurrentQuota},
    {"%LastDir", Variable::LastDir},
    {"%Dir", Variable::Dir},
    {"%ClientVersion", Variable::ClientVersion},
    {"%OldFilePath", Variable::OldFilePath},
    {"%NewFilePath", Variable::NewFilePath},
    {"%SessionID", Variable::SessionID},
    {"%ConnectID", Variable::ConnectID},
    {"%ConRealtimeDownloadSpeedKBS", Variable::ConRealtimeDownloadSpeedKBS},
    {"%ConAverageDownloadSpeedKBS", Variable::ConAverageDownloadSpeedKBS},
    {"%ConDownloadFiles", Variable::ConDownloadFiles},
    {"%ConRealtimeUploadSpeedKBS", Variable::ConRealtimeUploadSpeedKBS},
    {"%ConAverageUploadSpeedKBS", Variable::ConAverageUploadSpeedKBS},
    {"%ConUploadFiles", Variable::ConUploadFiles},
    {"%ConTransferBytes", Variable::ConTransferBytes},
    {"%ConTransferSpeedKBS", Variable::ConTransferSpeedKBS},
    {"%DomOnlineSessions", Variable::DomOnlineSessions},
    {"%DomMaxOnlineSessions", Variable::DomMaxOnlineSessions},
    {"%DomLast24HSessions", Variable::DomLast24HSessions},
    {"%DomAverageSessionLife", Variable::DomAverageSessionLife},
    {"%DomMaxSessionLife", Variable::DomMaxSessionLife},
    {"%DomTotalSessions", Variable::DomTotalSessions},
    {"%DomRealtimeDownloadSpeedKBS", Variable::DomRealtimeDownloadSpeedKBS},
    {"%DomAverageDownloadSpeedKBS", Variable::DomAverageDownloadSpeedKBS},
    {"%DomDownloadBytes", Variable::DomDownloadBytes},
    {"%DomDownloadFiles", Variable::DomDownloadFiles},
    {"%DomRealtimeUploadSpeedKBS", Variable::DomRealtimeUploadSpeedKBS},
    {"%DomAverageUploadSpeedKBS", Variable::DomAverageUploadSpeedKBS},
    {"%DomUploadBytes", Variable::DomUploadBytes},
    {"%DomUploadFiles", Variable::DomUploadFiles},
};

using Value = std::optional<CStdStr>;

CStdStr IntText(int64_t value) { return g_Int64ToStr(value, "0"); }

CStdStr PaddedText(int value) {
    CStdStr text;
    text.Format("%02d", value);
    return text;
}

CStdStr SpeedText(double kbs) {
    CStdStr text;
    text.Format("%.3fKB/s", kbs);
    return text;
}

CStdStr BytesText(int64_t bytes) { return g_Int64ToStr(bytes, "0") + "Bytes"; }

Value StatisticValue(Variable variable, Variable first, const CVariableStatistic& statistic) {
    // The fourteen statistics variables of both groups stand in the same order.
    switch (static_cast<int>(variable) - static_cast<int>(first)) {
        case 0:
            return IntText(statistic.OnlineSessions);
        case 1:
            return IntText(statistic.MaxOnlineSessions);
        case 2:
            return IntText(statistic.Last24HSessions);
        case 3:
            return IntText(statistic.AverageSessionLife);
        case 4:
            return IntText(statistic.MaxSessionLife);
        case 5:
            return IntText(statistic.TotalSessions);
        case 6:
            return SpeedText(statistic.RealtimeDownloadSpeed);
        case 7:
            return SpeedText(statistic.AverageDownloadSpeed);
        case 8:
            return BytesText(statistic.DownloadBytes);
        case 9:
            return IntText(statistic.DownloadFiles);
        case 10:
            return SpeedText(statistic.RealtimeUploadSpeed);
        case 11:
            return SpeedText(statistic.AverageUploadSpeed);
        case 12:
            return BytesText(statistic.UploadBytes);
        case 13:
            return IntText(statistic.UploadFiles);
        default:
            return std::nullopt;
    }
}

bool InRange(Variable variable, Variable first, Variable last) {
    return variable >= first && variable <= last;
}

// The server-wide values, each read when its name is first met in the text.
class ServerValues {
public:
    virtual ~ServerValues() = default;

    virtual Value Resolve(Variable variable) {
        if (InRange(variable, Variable::ServerYear, Variable::ss)) {
            const std::tm* local = LocalTime();
            return local ? Value(DateValue(variable, *local)) : std::nullopt;
        }
        switch (variable) {
            case Variable::ServerName:
                return CStdStr(SERVER_NAME);
            case Variable::ServerVersion:
                return CStdStr(SERVER_VERSION);
            case Variable::CurrentTime:
                return g_GetCurrentTimeGMT();
            default:
                break;
        }
        if (InRange(variable, Variable::ServOnlineSessions, Variable::ServUploadFiles)) {
            return StatisticValue(variable, Variable::ServOnlineSessions, ServerStatistic());
        }
        return std::nullopt;
    }

private:
    static CStdStr DateValue(Variable variable, const std::tm& local) {
        switch (variable) {
            case Variable::ServerYear:
                return IntText(local.tm_year + 1900);
            case Variable::ServerMonth:
                return IntText(local.tm_mon + 1);
            case Variable::ServerDay:
                return IntText(local.tm_mday);
            case Variable::ServerHour:
                return IntText(local.tm_hour);
            case Variable::YYYY: {
                CStdStr year;
                year.Format("%04d", local.tm_year + 1900);
                return year;
            }
            case Variable::MM:
                return PaddedText(local.tm_mon + 1);
            case Variable::DD:
                return PaddedText(local.tm_mday);
            case Variable::HH:
                return PaddedText(local.tm_hour);
            case Variable::mm:
                return PaddedText(local.tm_min);
            default:
                return PaddedText(local.tm_sec);
        }
    }

    // Read once, so that every date variable of one text shows the same moment.
    const std::tm* LocalTime() {
        if (!m_time_read) {
            m_time_read = true;
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            if (localtime_r(&now, &local)) {
                m_local = local;
            }
        }
        return m_local ? &*m_local : nullptr;
    }

    // Sums, maxima and the means of the domains' averages over every loaded domain; a domain
    // without a session registry counts with zeros.
    const CVariableStatistic& ServerStatistic() {
        if (m_server_statistic) {
            return *m_server_statistic;
        }
        CVariableStatistic total;
        IVariableSources* sources = g_GetVariableSources();
        const IDomainNames* domains = g_GetDomainNames();
        int64_t life_sum = 0;
        int counted = 0;
        for (const CStdStr& domain :
             domains ? domains->LoadedDomainNames() : std::vector<CStdStr>()) {
            ++counted;
            CVariableStatistic one;
            if (sources && !sources->GetConStatistic(domain, one)) {
                one = CVariableStatistic();
            }
            total.OnlineSessions += one.OnlineSessions;
            total.Last24HSessions += one.Last24HSessions;
            total.TotalSessions += one.TotalSessions;
            total.RealtimeDownloadSpeed += one.RealtimeDownloadSpeed;
            total.RealtimeUploadSpeed += one.RealtimeUploadSpeed;
            total.DownloadBytes += one.DownloadBytes;
            total.UploadBytes += one.UploadBytes;
            total.DownloadFiles += one.DownloadFiles;
            total.UploadFiles += one.UploadFiles;
            total.MaxSessionLife = std::max(total.MaxSessionLife, one.MaxSessionLife);
            life_sum += one.AverageSessionLife;
            total.AverageDownloadSpeed += one.AverageDownloadSpeed;
            total.AverageUploadSpeed += one.AverageUploadSpeed;
        }
        if (counted > 0) {
            total.AverageSessionLife = static_cast<int>(life_sum / counted);
            total.AverageDownloadSpeed /= counted;
            total.AverageUploadSpeed /= counted;
        }
        total.MaxOnlineSessions = sources ? sources->GetServerMaxOnlineSessions() : 0;
        m_server_statistic = total;
        return *m_server_statistic;
    }

    bool m_time_read = false;
    std::optional<std::tm> m_local;
    std::optional<CVariableStatistic> m_server_statistic;
};

CStdStr ProtocolName(int protocol) {
    switch (protocol) {
        case 2:
            return "FTPES";
        case 4:
            return "FTPS";
        case 8:
            return "HTTP";
        case 16:
            return "HTTPS";
        case 32:
            return "SFTP";
        default:
            return "FTP";
    }
}

CStdStr FileNameOf(const CStdStr& path) {
    size_t separator = path.rfind('/');
    if (separator == CStdStr::npos) {
        separator = path.rfind('\\');
    }
    return separator == CStdStr::npos ? CStdStr() : CStdStr(path.substr(separator + 1));
}

// The server-wide values and those of one session of one domain.
class SessionValues : public ServerValues {
public:
    SessionValues(const CStdStr& domain, int32_t session_id, IDomainVariableSource& source)
        : m_domain(domain), m_session_id(session_id), m_source(source) {}

    Value Resolve(Variable variable) override {
        if (variable < Variable::Domain) {
            return ServerValues::Resolve(variable);
        }
        if (InRange(variable, Variable::ConRealtimeDownloadSpeedKBS,
                    Variable::ConTransferSpeedKBS)) {
            return TransferValue(variable, Transfer());
        }
        if (InRange(variable, Variable::DomOnlineSessions, Variable::DomUploadFiles)) {
            return StatisticValue(variable, Variable::DomOnlineSessions, DomainStatistic());
        }
        switch (variable) {
            case Variable::Domain:
                return m_domain;
            case Variable::PathName:
                return LastFile();
            case Variable::FileName:
                return FileNameOf(LastFile());
            case Variable::FileSize: {
                boost::system::error_code error;
                const uintmax_t size = boost::filesystem::file_size(LastFile().c_str(), error);
                return error ? std::nullopt : Value(IntText(static_cast<int64_t>(size)));
            }
            case Variable::IP:
                return m_source.GetIP(m_session_id);
            case Variable::Protocol:
                return ProtocolName(m_source.GetProtocolType(m_session_id));
            case Variable::Name:
                return UserName();
            case Variable::UserName:
                return User().NotesName;
            case Variable::UserEmail:
                return User().NotesEmail;
            case Variable::UserNote:
                return User().NotesMemo;
            case Variable::UserMaxQuota:
                return IntText(User().MaxQuota);
            case Variable::UserCurrentQuota:
                return IntText(User().CurrentQuota);
            case Variable::LastDir:
                return m_source.GetLastDir(m_session_id);
            case Variable::Dir:
                return m_source.GetDir(m_session_id);
            case Variable::ClientVersion:
                return m_source.GetClientVersion(m_session_id);
            case Variable::OldFilePath:
                return m_source.GetOldFilePath(m_session_id);
            case Variable::NewFilePath:
                return m_source.GetNewFilePath(m_session_id);
            case Variable::SessionID:
            case Variable::ConnectID:
                return IntText(m_session_id);
            default:
                return std::nullopt;
        }
    }

private:
    static Value TransferValue(Variable variable, const CVariableTransfer& transfer) {
        switch (variable) {
            case Variable::ConRealtimeDownloadSpeedKBS:
                return SpeedText(transfer.RealtimeDownloadSpeed);
            case Variable::ConAverageDownloadSpeedKBS:
                return SpeedText(transfer.AverageDownloadSpeed);
            case Variable::ConDownloadFiles:
                return IntText(transfer.DownloadFiles);
            case Variable::ConRealtimeUploadSpeedKBS:
                return SpeedText(transfer.RealtimeUploadSpeed);
            case Variable::ConAverageUploadSpeedKBS:
                return SpeedText(transfer.AverageUploadSpeed);
            case Variable::ConUploadFiles:
                return IntText(transfer.UploadFiles);
            case Variable::ConTransferBytes:
                return BytesText(transfer.LastTransferBytes);
            default:
                return SpeedText(transfer.LastTransferSpeed);
        }
    }

    const CStdStr& LastFile() {
        if (!m_last_file) {
            m_last_file = m_source.GetLastFile(m_session_id);
        }
        return *m_last_file;
    }

    const CStdStr& UserName() {
        if (!m_user_name) {
            m_user_name = m_source.GetUserName(m_session_id);
        }
        return *m_user_name;
    }

    const CVariableUser& User() {
        if (!m_user) {
            CVariableUser user;
            if (UserName().empty() || !m_source.GetUserCopy(UserName(), user)) {
                user = CVariableUser();
            }
            m_user = user;
        }
        return *m_user;
    }

    // A session the registry does not know shows zeros.
    const CVariableTransfer& Transfer() {
        if (!m_transfer) {
            CVariableTransfer transfer;
            if (!m_source.GetSessionTransfStatis(m_session_id, transfer)) {
                transfer = CVariableTransfer();
            }
            m_transfer = transfer;
        }
        return *m_transfer;
    }

    const CVariableStatistic& DomainStatistic() {
        if (!m_domain_statistic) {
            CVariableStatistic statistic;
            m_source.GetConStatistic(statistic);
            m_domain_statistic = statistic;
        }
        return *m_domain_statistic;
    }

    const CStdStr m_domain;
    const int32_t m_session_id;
    IDomainVariableSource& m_source;
    std::optional<CStdStr> m_last_file;
    std::optional<CStdStr> m_user_name;
    std::optional<CVariableUser> m_user;
    std::optional<CVariableTransfer> m_transfer;
    std::optional<CVariableStatistic> m_domain_statistic;
};

// The longest known name that starts at position in text, or null.
const VariableName* NameAt(const CStdStr& text, size_t position, bool with_session) {
    const VariableName* best = nullptr;
    size_t best_length = 0;
    auto consider = [&](const VariableName& name) {
        const size_t length = std::strlen(name.text);
        if (length > best_length && text.compare(position, length, name.text) == 0) {
            best = &name;
            best_length = length;
        }
    };
    for (const VariableName& name : kServerVariables) {
        consider(name);
    }
    if (with_session) {
        for (const VariableName& name : kSessionVariables) {
            consider(name);
        }
    }
    return best;
}

// One pass from left to right: what a value inserts is never looked at again.
CStdStr Expand(const CStdStr& text, bool with_session, ServerValues& values,
               const CVariableManager::ValueQuoter& quote) {
    CStdStr result;
    result.reserve(text.size());
    size_t position = 0;
    for (;;) {
        const size_t percent = text.find('%', position);
        if (percent == CStdStr::npos) {
            result.append(text, position, CStdStr::npos);
            return result;
        }
        result.append(text, position, percent - position);
        const VariableName* name = NameAt(text, percent, with_session);
        if (!name) {
            result += '%';
            position = percent + 1;
            continue;
        }
        const size_t length = std::strlen(name->text);
        const Value value = values.Resolve(name->variable);
        if (!value) {
            result.append(text, percent, length);
        } else if (quote) {
            result += quote(*value);
        } else {
            result += *value;
        }
        position = percent + length;
    }
}

CVariableManager::ValueQuoter SqlQuoter(bool quote_sql) {
    return quote_sql ? CVariableManager::ValueQuoter(g_QuoteSqlText)
                     : CVariableManager::ValueQuoter();
}

}  // namespace

CVariableManager::CVariableManager(const CStdStr& domain) : CMultiBase<CVariableManager>(domain) {}

CVariableManager::~CVariableManager() = default;

void CVariableManager::Close() { delete this; }

CStdStr CVariableManager::ReplaceGlobalVariable(const CStdStr& text) {
    return ReplaceGlobalVariableQuoted(text, ValueQuoter());
}

CStdStr CVariableManager::ReplaceGlobalVariableQuoted(const CStdStr& text,
                                                      const ValueQuoter& quote) {
    if (text.find('%') == CStdStr::npos) {
        return text;
    }
    ServerValues values;
    return Expand(text, false, values, quote);
}

CStdStr CVariableManager::ReplaceVariable(const CStdStr& text, int32_t session_id, bool quote_sql) {
    return ReplaceVariableQuoted(text, session_id, SqlQuoter(quote_sql));
}

CStdStr CVariableManager::ReplaceVariable(const CStdStr& text, const CStdStr& user_name,
                                          bool quote_sql) {
    return ReplaceVariableQuoted(text, user_name, SqlQuoter(quote_sql));
}

CStdStr CVariableManager::ReplaceVariableQuoted(const CStdStr& text, int32_t session_id,
                                                const ValueQuoter& quote) {
    if (text.find('%') == CStdStr::npos) {
        return text;
    }
    IVariableSources* sources = g_GetVariableSources();
    std::unique_ptr<IDomainVariableSource> source;
    if (session_id != 0 && sources) {
        source = sources->OpenDomain(m_strDomain);
    }
    if (!source) {
        return ReplaceGlobalVariableQuoted(text, quote);
    }
    SessionValues values(m_strDomain, session_id, *source);
    return Expand(text, true, values, quote);
}

CStdStr CVariableManager::ReplaceVariableQuoted(const CStdStr& text, const CStdStr& user_name,
                                                const ValueQuoter& quote) {
    if (text.find('%') == CStdStr::npos) {
        return text;
    }
    IVariableSources* sources = g_GetVariableSources();
    const int32_t session_id = sources ? sources->GetSessionID(m_strDomain, user_name) : -1;
    if (session_id != -1) {
        return ReplaceVariableQuoted(text, session_id, quote);
    }
    return ReplaceGlobalVariableQuoted(text, quote);
}

CStdStr g_QuoteSqlText(const CStdStr& value) {
    CStdStr quoted;
    quoted.reserve(value.size());
    for (const char c : value) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted;
}

CStdStr g_QuoteShellWord(const CStdStr& value) {
    CStdStr quoted("'");
    for (const char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}
