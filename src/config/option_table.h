#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/std_string.h"

class TiXmlElement;

// One entry of an option table. Type 1 is an integer option, 0 a text option; Default holds the
// value as text for both. An integer option may be bounded below, above, both or not at all.
struct t_Option {
    const char* Name;
    int Type;
    const char* Default;
    bool HasMin;
    int32_t Min;
    bool HasMax;
    int32_t Max;
};

constexpr int DOMAIN_OPTIONS_NUM = 168;
constexpr int GLOBAL_OPTIONS_NUM = 38;
constexpr int ADMIN_OPTIONS_NUM = 9;

extern const t_Option m_Domain_Options[DOMAIN_OPTIONS_NUM];
extern const t_Option m_Global_Options[GLOBAL_OPTIONS_NUM];
extern const t_Option m_Admin_Options[ADMIN_OPTIONS_NUM];

// The value of one option: an integer or a text.
using OptionValue = std::variant<int32_t, CStdStr>;

// Indices of the domain table.
namespace DomainOption {
enum Index : int {
    Domain_Max_Session = 0,
    Domain_Per_Ip_Max_Session = 1,
    Per_Session_Max_Download_Speed = 2,
    Per_Session_Max_Upload_Speed = 3,
    Domain_Max_Download_Speed = 4,
    Domain_Max_Upload_Speed = 5,
    Per_User_Max_Download_Speed = 6,
    Per_User_Max_Upload_Speed = 7,
    Passive_Type = 8,
    Pasv_Ip_Refresh_Interval = 9,
    Fixed_Ip = 10,
    Web_Ip = 11,
    DNS_Ip = 12,
    Enable_UPnP_For_Passive_Ports = 13,
    Min_Passive_Port = 14,
    Max_Passive_Port = 15,
    Transfer_Buffer_Size = 16,
    Userdata_Access_Style = 17,
    MYSQL_Address = 18,
    MYSQL_Port = 19,
    MYSQL_Username = 20,
    MYSQL_Password = 21,
    MYSQL_DatabaseName = 22,
    MYSQL_UnixSocket = 23,
    ODBC_DSN_Address = 24,
    ODBC_DSN_Username = 25,
    ODBC_DSN_Password = 26,
    Enable_Mode_Z_support = 27,
    Default_Compression_level = 28,
    Min_Compression_level = 29,
    Max_Compression_level = 30,
    Enable_SFV_Check = 31,
    SFV_Check_Create_Missing = 32,
    SFV_Check_Bad_File = 33,
    SFV_Check_Create_Progress = 34,
    SFV_Check_Send_Result = 35,
    Anti_Hammer_Enable = 36,
    Anti_Hammer_Block_Time = 37,
    Anti_Hammer_Login_Failed_Counts = 38,
    Anti_Hammer_Interval = 39,
    Anti_Hammer_Send_Message = 40,
    SSL_Name = 41,
    SSH_Name = 42,
    SSH_Use_UTF8 = 43,
    SMTP_Name = 44,
    Enable_FXP = 45,
    Enable_WebLink = 46,
    Enable_Logfile = 47,
    Logfile_Name = 48,
    Logfile_Maxsize = 49,
    Message_Log_File_Enable = 50,
    Message_Log_Scrn_Enable = 51,
    Security_Log_File_Enable = 52,
    Security_Log_Scrn_Enable = 53,
    FTP_Command_Log_File_Enable = 54,
    FTP_Command_Log_Scrn_Enable = 55,
    FTP_Response_Log_File_Enable = 56,
    FTP_Response_Log_Scrn_Enable = 57,
    WEB_Command_Log_File_Enable = 58,
    WEB_Command_Log_Scrn_Enable = 59,
    WEB_Response_Log_File_Enable = 60,
    WEB_Response_Log_Scrn_Enable = 61,
    SSH_Command_Log_File_Enable = 62,
    SSH_Command_Log_Scrn_Enable = 63,
    SSH_Response_Log_File_Enable = 64,
    SSH_Response_Log_Scrn_Enable = 65,
    ODBC_Error_Log_File_Enable = 66,
    ODBC_Error_Log_Scrn_Enable = 67,
    MYSQL_Error_Log_File_Enable = 68,
    MYSQL_Error_Log_Scrn_Enable = 69,
    LUA_Error_Log_File_Enable = 70,
    LUA_Error_Log_Scrn_Enable = 71,
    Mail_Error_Log_File_Enable = 72,
    Mail_Error_Log_Scrn_Enable = 73,
    File_Error_Log_File_Enable = 74,
    File_Error_Log_Scrn_Enable = 75,
    Normal_Error_Log_File_Enable = 76,
    Normal_Error_Log_Scrn_Enable = 77,
    Message_Welcome = 78,
    Message_Login = 79,
    Message_Change_Dir = 80,
    Message_Dir_List = 81,
    Message_File_Upload = 82,
    Message_File_Download = 83,
    Message_System_Command = 84,
    Message_Quit_Command = 85,
    Enable_UPnP_For_Listener_Ports = 86,
    Max_Number_Sessions_Per_User_Account = 87,
    Max_Sessions_Per_Ip_For_User_Account = 88,
    Command_Timeout_Min = 89,
    Enable_Domain_Logo = 90,
    Transfer_Timeout_Minutes = 91,
    ADUser_Enable = 92,
    ADUser_Domain = 93,
    ADUser_Directory = 94,
    ADUser_Enable_OwnDir = 95,
    ADUser_Enable_FileRead = 96,
    ADUser_Enable_FileWrite = 97,
    ADUser_Enable_FileAppend = 98,
    ADUser_Enable_FileDelete = 99,
    ADUser_Enable_DirRename = 100,
    ADUser_Enable_DirList = 101,
    ADUser_Enable_DirCreate = 102,
    ADUser_Enable_DirDelete = 103,
    ADUser_Enable_FileRename = 104,
    ADUser_Enable_ZipFile = 105,
    ADUser_Enable_UnzipFile = 106,
    ADUser_User_Mapping = 107,
    LDAP_Enable = 108,
    LDAP_Host = 109,
    LDAP_Port = 110,
    LDAP_UseSSL = 111,
    LDAP_BindDN = 112,
    LDAP_BindPass = 113,
    LDAP_BaseDN = 114,
    LDAP_Filter = 115,
    LDAP_Directory = 116,
    LDAP_Enable_OwnDir = 117,
    LDAP_Enable_FileRead = 118,
    LDAP_Enable_FileWrite = 119,
    LDAP_Enable_FileAppend = 120,
    LDAP_Enable_FileDelete = 121,
    LDAP_Enable_DirRename = 122,
    LDAP_Enable_DirList = 123,
    LDAP_Enable_DirCreate = 124,
    LDAP_Enable_DirDelete = 125,
    LDAP_Enable_FileRename = 126,
    LDAP_Enable_ZipFile = 127,
    LDAP_Enable_UnzipFile = 128,
    LDAP_User_Mapping = 129,
    LDAP_Group_Mapping = 130,
    LDAP_Version = 131,
    LDAP_Dir_Lowercase = 132,
    WebLink_Speed = 133,
    LIST_TIME_GMT = 134,
    Logfile_Compress = 135,
    Enable_UTF8_ON = 136,
    Enable_AUTH_ON = 137,
    Use_LANIP_For_LAN_Client_Passive = 138,
    Min_Password_Length = 139,
    Password_Have_Numerals = 140,
    Password_Have_Lowercase = 141,
    Password_Have_Uppercase = 142,
    Password_Have_Nonalphanumeric = 143,
    Enable_NTFS_Permission = 144,
    EnableSHA256 = 145,
    Enable_HTTPS_Redirect = 146,
    HTTPS_Redirect_Port = 147,
    Change_Password_Firstlogon = 148,
    Enable_UploadLink = 149,
    UploadLink_Speed = 150,
    Additional_HTTP_Headers = 151,
    Allow_Passive_Active_Mode = 152,
    Passive_Listener_Timeout = 153,
    Auto_Passive_Port_Forward = 154,
    MYSQL_Set_UTF8 = 155,
    Enable_Domain = 156,
    Auto_Active_Port_Forward = 157,
    Weblink_URL = 158,
    Enable_Symbolic_Link = 159,
    Enable_Welcome_Message = 160,
    Welcome_Message = 161,
    Keep_Old_Weblink = 162,
    Uplink_Overwrite_File = 163,
    SSH_Banner = 164,
    HTTP_KeepAlive = 165,
    Max_Path_Depth = 166,
    Max_Unzip_Size = 167,
};
}  // namespace DomainOption

// Indices of the server-wide table.
namespace GlobalOption {
enum Index : int {
    SystemLogfileEnable = 0,
    SystemLogfileFilename = 1,
    SystemLogfileMaxsize = 2,
    SystemLogfileSystemEnable = 3,
    SystemLogscreenSystemEnable = 4,
    SystemLogfileTaskEnable = 5,
    SystemLogscreenTaskEnable = 6,
    EnableListCache = 7,
    EnableThumbnail = 8,
    EnableEd2kLink = 9,
    MaxDownloadSpeed = 10,
    MaxUploadSpeed = 11,
    EnableOnlineEdit = 12,
    MaxThreadPool = 13,
    ServerPassword = 14,
    DisableSSLv3 = 15,
    EnableFips = 16,
    EnableChmod = 17,
    AllowFTPProtC = 18,
    DefaultFilePerm = 19,
    DefaultFolderPerm = 20,
    AuditDatabaseFilename = 21,
    AuditDatabaseEnable = 22,
    EnableSHA256 = 23,
    EnableMFMT = 24,
    DisableTLSv1 = 25,
    OpenSSLCiphers = 26,
    SFTPKexAlgos = 27,
    SFTPEncAlgos = 28,
    SFTPMacAlgos = 29,
    SSHLogPath = 30,
    SSHLogLevel = 31,
    DisableTLSv1_1 = 32,
    DisableECDSAKey = 33,
    WebLinkPath = 34,
    UploadLinkPath = 35,
    AutoRecovery = 36,
    SFTPHostKey = 37,
};
}  // namespace GlobalOption

// Indices of the administration table.
namespace AdminOption {
enum Index : int {
    HttpPort = 0,
    HttpSecure = 1,
    SSLName = 2,
    AdminLogfileEnable = 3,
    AdminLogfileFileName = 4,
    AdminLogfileMaxsize = 5,
    EnablePortUPnP = 6,
    ListenerAddress = 7,
    EnableSHA256 = 8,
};
}  // namespace AdminOption

enum class OptionTable { Domain, Global, Admin };

// An integer element that a load could not take as written: a whole number outside the option's
// range (clamped), or a text that is no whole number (refused; the value held stays).
struct COptionLoadNote {
    int Index = 0;
    CStdStr Text;
    bool Refused = false;
    int32_t Used = 0;
};

// The log line for a note: the file, the element, the text as written and the value in use.
CStdStr g_OptionLoadNoteText(OptionTable table, const CStdStr& path, const COptionLoadNote& note);

int g_OptionCount(OptionTable table);

// The entry at index, or null when the index lies outside the table.
const t_Option* g_FindOption(OptionTable table, int index);

// Strict conversion of a whole text to a signed 32-bit integer: an optional sign and decimal
// digits, nothing else. False leaves value untouched.
bool g_ParseOptionInt(const char* text, int32_t& value);

// Raises value to the entry's minimum and then lowers it to its maximum, where it has them.
void g_ClampOption(const t_Option& entry, int32_t& value);

// The values of one option table under the rules the three option stores share. It takes no
// lock: each store calls it under its own mutex. Every index is checked against the table; an
// index outside it reads as 0 or "" and changes nothing.
class COptionValues {
public:
    explicit COptionValues(OptionTable table);

    OptionTable Table() const { return m_Table; }
    int Count() const { return static_cast<int>(m_Values.size()); }

    // 0 for a text entry.
    int32_t GetOptionVal(int index) const;
    // "" for an integer entry; a text entry's value otherwise.
    CStdStr GetOptionStr(int index) const;

    // Applies the index's range in place. The domain compression levels 29 and 30 bound each
    // other through the values held at the moment of the check.
    void CheckValue(int index, int32_t& value) const;

    // Converts the value to the entry's type first: a text for an integer option must convert
    // strictly (otherwise it is refused), an integer for a text option becomes its decimal text.
    // Answers true when a value was stored, so the caller must write its file; false when it was
    // refused or equal to the held value (compared before clamping).
    bool SetOption(int index, OptionValue value);

    // Every integer entry to 0 and every text entry to "", not the defaults.
    void ResetOpt();
    // Every entry to the table's default.
    void SetDefaultOption();

    // Takes each option from the first child of root named after it. An absent element, or an
    // integer element whose text is no whole number, keeps the value held; a whole number
    // outside the range, however long, is clamped to it. Each refusal and clamp is added to
    // notes when given.
    void LoadOptions(const TiXmlElement& root, std::vector<COptionLoadNote>* notes = nullptr);
    // Appends one child per option, in index order, each with one text node.
    void StoreOptions(TiXmlElement& root) const;

private:
    OptionTable m_Table;
    const t_Option* m_Entries;
    std::vector<OptionValue> m_Values;
};
