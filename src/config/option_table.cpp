/*
 * Holds the option tables and the code that keeps, checks, reads and writes one table's values. An
 * option is known by its position in its table, while its XML element is found by name.
 * COptionValues has one slot per table entry, and the entry's Type decides whether that slot is an
 * integer (1) or text (0). LoadOptions and SetOption pass integers through CheckValue before
 * storing them, whereas ResetOpt and SetDefaultOption write them unchecked. No lock is taken here,
 * so an owner that shares a store between threads has to guard it.
 */
#include "config/option_table.h"

#include <limits>

#include <tinyxml.h>

namespace {

// The default is text for integer options too, because both kinds share the field; default_int
// parses it later. It must be a plain whole number inside min and max, since SetDefaultOption
// stores it without clamping. The builders are constexpr so that the tables are
// constant-initialized and can be read even while other static objects are being constructed.
constexpr t_Option IntRange(const char* name, const char* value, int32_t min, int32_t max) {
    return {name, 1, value, true, min, true, max};
}
// The trailing 0 is only a filler: g_ClampOption looks at the maximum only when its flag is set,
// so the option may rise to the largest 32-bit value.
constexpr t_Option IntAtLeast(const char* name, const char* value, int32_t min) {
    return {name, 1, value, true, min, false, 0};
}
// With both flags off, the full 32-bit range is accepted, negative numbers included.
constexpr t_Option IntAny(const char* name, const char* value) {
    return {name, 1, value, false, 0, false, 0};
}
// Type 0 makes g_ClampOption and CheckValue return at once, so the contents of a text option are
// not checked against anything here.
constexpr t_Option Text(const char* name, const char* value) {
    return {name, 0, value, false, 0, false, 0};
}

}  // namespace

// The domain compression levels 29 and 30 also bound each other (COptionValues::CheckValue).
extern constexpr t_Option m_Domain_Options[DOMAIN_OPTIONS_NUM] = {
    IntAtLeast("Domain_Max_Session", "0", 0),
    IntAtLeast("Domain_Per_Ip_Max_Session", "0", 0),
    IntAtLeast("Per_Session_Max_Download_Speed", "0", 0),
    IntAtLeast("Per_Session_Max_Upload_Speed", "0", 0),
    IntAtLeast("Domain_Max_Download_Speed", "0", 0),
    IntAtLeast("Domain_Max_Upload_Speed", "0", 0),
    IntAtLeast("Per_User_Max_Download_Speed", "0", 0),
    IntAtLeast("Per_User_Max_Upload_Speed", "0", 0),
    IntRange("Passive_Type", "0", 0, 3),
    IntRange("Pasv_Ip_Refresh_Interval", "60", 1, 10000),
    Text("Fixed_Ip", ""),
    Text("Web_Ip", "http://getip.example.com/w/getIP.php"),
    Text("DNS_Ip", ""),
    IntAny("Enable_UPnP_For_Passive_Ports", "0"),
    IntRange("Min_Passive_Port", "1024", 1024, 65535),
    IntRange("Max_Passive_Port", "1054", 1024, 65535),
    IntRange("Transfer_Buffer_Size", "65535", 4096, 500000),
    IntRange("Userdata_Access_Style", "1", 1, 3),
    Text("MYSQL_Address", "localhost"),
    IntRange("MYSQL_Port", "3306", 1, 65535),
    Text("MYSQL_Username", "root"),
    Text("MYSQL_Password", ""),
    Text("MYSQL_DatabaseName", "tulf_database"),
    Text("MYSQL_UnixSocket", ""),
    Text("ODBC_DSN_Address", ""),
    Text("ODBC_DSN_Username", ""),
    Text("ODBC_DSN_Password", ""),
    IntRange("Enable_Mode_Z_support", "0", 0, 1),
    IntRange("Default_Compression_level", "8", 1, 9),
    IntRange("Min_Compression_level", "1", 1, 9),
    IntRange("Max_Compression_level", "9", 1, 9),
    IntRange("Enable_SFV_Check", "0", 0, 1),
    IntRange("SFV_Check_Create_Missing", "0", 0, 1),
    IntRange("SFV_Check_Bad_File", "0", 0, 2),
    IntRange("SFV_Check_Create_Progress", "0", 0, 2),
    IntRange("SFV_Check_Send_Result", "0", 0, 1),
    IntRange("Anti_Hammer_Enable", "1", 0, 1),
    IntAtLeast("Anti_Hammer_Block_Time", "120", 0),
    IntAtLeast("Anti_Hammer_Login_Failed_Counts", "5", 0),
    IntAtLeast("Anti_Hammer_Interval", "60", 0),
    IntRange("Anti_Hammer_Send_Message", "1", 0, 1),
    Text("SSL_Name", "tulf_default_ssl"),
    Text("SSH_Name", "tulf_default_ssh"),
    IntRange("SSH_Use_UTF8", "1", 0, 1),
    Text("SMTP_Name", ""),
    IntRange("Enable_FXP", "0", 0, 1),
    IntRange("Enable_WebLink", "0", 0, 1),
    IntRange("Enable_Logfile", "1", 0, 1),
    Text("Logfile_Name", "%Y-%M-%D.log"),
    IntAtLeast("Logfile_Maxsize", "102400", 0),
    IntRange("Message_Log_File_Enable", "1", 0, 1),
    IntRange("Message_Log_Scrn_Enable", "1", 0, 1),
    IntRange("Security_Log_File_Enable", "1", 0, 1),
    IntRange("Security_Log_Scrn_Enable", "1", 0, 1),
    IntRange("FTP_Command_Log_File_Enable", "1", 0, 1),
    IntRange("FTP_Command_Log_Scrn_Enable", "1", 0, 1),
    IntRange("FTP_Response_Log_File_Enable", "1", 0, 1),
    IntRange("FTP_Response_Log_Scrn_Enable", "1", 0, 1),
    IntRange("WEB_Command_Log_File_Enable", "1", 0, 1),
    IntRange("WEB_Command_Log_Scrn_Enable", "1", 0, 1),
    IntRange("WEB_Response_Log_File_Enable", "1", 0, 1),
    IntRange("WEB_Response_Log_Scrn_Enable", "1", 0, 1),
    IntRange("SSH_Command_Log_File_Enable", "1", 0, 1),
    IntRange("SSH_Command_Log_Scrn_Enable", "1", 0, 1),
    IntRange("SSH_Response_Log_File_Enable", "1", 0, 1),
    IntRange("SSH_Response_Log_Scrn_Enable", "1", 0, 1),
    IntRange("ODBC_Error_Log_File_Enable", "1", 0, 1),
    IntRange("ODBC_Error_Log_Scrn_Enable", "1", 0, 1),
    IntRange("MYSQL_Error_Log_File_Enable", "1", 0, 1),
    IntRange("MYSQL_Error_Log_Scrn_Enable", "1", 0, 1),
    IntRange("LUA_Error_Log_File_Enable", "1", 0, 1),
    IntRange("LUA_Error_Log_Scrn_Enable", "1", 0, 1),
    IntRange("Mail_Error_Log_File_Enable", "1", 0, 1),
    IntRange("Mail_Error_Log_Scrn_Enable", "1", 0, 1),
    IntRange("File_Error_Log_File_Enable", "1", 0, 1),
    IntRange("File_Error_Log_Scrn_Enable", "1", 0, 1),
    IntRange("Normal_Error_Log_File_Enable", "1", 0, 1),
    IntRange("Normal_Error_Log_Scrn_Enable", "1", 0, 1),
    Text("Message_Welcome", "%ServerName ready..."),
    Text("Message_Login", "User %Name logged in."),
    Text("Message_Change_Dir", "CWD command ok. \"%Dir\" is current directory."),
    Text("Message_Dir_List", "Transfer ok."),
    Text("Message_File_Upload",
         "File received ok. Transferred:%ConTransferBytes;Average speed is:%ConTransferSpeedKBS"),
    Text("Message_File_Download",
         "File sent ok. Transferred:%ConTransferBytes;Average speed is:%ConTransferSpeedKBS"),
    Text("Message_System_Command", "UNIX Type: L8"),
    Text("Message_Quit_Command", "Goodbye."),
    IntAny("Enable_UPnP_For_Listener_Ports", "0"),
    IntAny("Max_Number_Sessions_Per_User_Account", "0"),
    IntAtLeast("Max_Sessions_Per_Ip_For_User_Account", "0", 0),
    IntAny("Command_Timeout_Min", "0"),
    IntRange("Enable_Domain_Logo", "0", 0, 1),
    IntAny("Transfer_Timeout_Minutes", "0"),
    IntRange("ADUser_Enable", "0", 0, 1),
    Text("ADUser_Domain", ""),
    Text("ADUser_Directory", ""),
    IntRange("ADUser_Enable_OwnDir", "0", 0, 1),
    IntRange("ADUser_Enable_FileRead", "1", 0, 1),
    IntRange("ADUser_Enable_FileWrite", "0", 0, 1),
    IntRange("ADUser_Enable_FileAppend", "0", 0, 1),
    IntRange("ADUser_Enable_FileDelete", "0", 0, 1),
    IntRange("ADUser_Enable_DirRename", "0", 0, 1),
    IntRange("ADUser_Enable_DirList", "1", 0, 1),
    IntRange("ADUser_Enable_DirCreate", "0", 0, 1),
    IntRange("ADUser_Enable_DirDelete", "0", 0, 1),
    IntRange("ADUser_Enable_FileRename", "0", 0, 1),
    IntRange("ADUser_Enable_ZipFile", "0", 0, 1),
    IntRange("ADUser_Enable_UnzipFile", "0", 0, 1),
    Text("ADUser_User_Mapping", "ADUser001:LocalUser001\nADUser002:LocalUser002"),
    IntRange("LDAP_Enable", "0", 0, 1),
    Text("LDAP_Host", "localhost"),
    IntRange("LDAP_Port", "389", 1, 65535),
    IntRange("LDAP_UseSSL", "0", 0, 1),
    Text("LDAP_BindDN", ""),
    Text("LDAP_BindPass", ""),
    Text("LDAP_BaseDN", ""),
    Text("LDAP_Filter", "(&(objectClass=posixAccount)(uid=%s))"),
    Text("LDAP_Directory", ""),
    IntRange("LDAP_Enable_OwnDir", "0", 0, 1),
    IntRange("LDAP_Enable_FileRead", "1", 0, 1),
    IntRange("LDAP_Enable_FileWrite", "0", 0, 1),
    IntRange("LDAP_Enable_FileAppend", "0", 0, 1),
    IntRange("LDAP_Enable_FileDelete", "0", 0, 1),
    IntRange("LDAP_Enable_DirRename", "0", 0, 1),
    IntRange("LDAP_Enable_DirList", "1", 0, 1),
    IntRange("LDAP_Enable_DirCreate", "0", 0, 1),
    IntRange("LDAP_Enable_DirDelete", "0", 0, 1),
    IntRange("LDAP_Enable_FileRename", "0", 0, 1),
    IntRange("LDAP_Enable_ZipFile", "0", 0, 1),
    IntRange("LDAP_Enable_UnzipFile", "0", 0, 1),
    Text("LDAP_User_Mapping", "LDAPUser001:LocalUser001\nLDAPUser002:LocalUser002"),
    Text("LDAP_Group_Mapping",
         "CN=ADGroup1,CN=Builtin,DC=example,DC=com:LocalUser1\n"
         "CN=ADGroup2,CN=Builtin,DC=example,DC=com:LocalUser2"),
    IntRange("LDAP_Version", "3", 2, 3),
    IntRange("LDAP_Dir_Lowercase", "0", 0, 1),
    IntAtLeast("WebLink_Speed", "0", 0),
    IntRange("LIST_TIME_GMT", "1", 0, 1),
    IntRange("Logfile_Compress", "1", 0, 1),
    IntRange("Enable_UTF8_ON", "1", 0, 1),
    IntRange("Enable_AUTH_ON", "1", 0, 1),
    IntRange("Use_LANIP_For_LAN_Client_Passive", "1", 0, 1),
    IntRange("Min_Password_Length", "0", 0, 32),
    IntRange("Password_Have_Numerals", "0", 0, 1),
    IntRange("Password_Have_Lowercase", "0", 0, 1),
    IntRange("Password_Have_Uppercase", "0", 0, 1),
    IntRange("Password_Have_Nonalphanumeric", "0", 0, 1),
    IntRange("Enable_NTFS_Permission", "0", 0, 1),
    IntRange("EnableSHA256", "1", 0, 1),
    IntRange("Enable_HTTPS_Redirect", "0", 0, 1),
    IntRange("HTTPS_Redirect_Port", "443", 1, 65535),
    IntRange("Change_Password_Firstlogon", "0", 0, 1),
    IntRange("Enable_UploadLink", "0", 0, 1),
    IntAtLeast("UploadLink_Speed", "0", 0),
    Text("Additional_HTTP_Headers", ""),
    IntRange("Allow_Passive_Active_Mode", "1", 1, 3),
    IntRange("Passive_Listener_Timeout", "30", 1, 100),
    IntRange("Auto_Passive_Port_Forward", "0", 0, 1),
    IntRange("MYSQL_Set_UTF8", "1", 0, 1),
    IntRange("Enable_Domain", "1", 0, 1),
    IntAny("Auto_Active_Port_Forward", "0"),
    Text("Weblink_URL", ""),
    IntRange("Enable_Symbolic_Link", "0", 0, 1),
    IntRange("Enable_Welcome_Message", "0", 0, 1),
    Text("Welcome_Message", ""),
    IntRange("Keep_Old_Weblink", "0", 0, 1),
    IntRange("Uplink_Overwrite_File", "0", 0, 1),
    Text("SSH_Banner", "TulmFTPServer"),
    IntRange("HTTP_KeepAlive", "1", 0, 1),
    // Components of the deepest virtual path a user may create; every lookup walks them all.
    IntRange("Max_Path_Depth", "256", 1, 4096),
    // Megabytes one unzip may write, also where no quota applies.
    IntRange("Max_Unzip_Size", "1024", 1, 1048576),
};

// The position of an entry is its index, so an insertion in the middle shifts every later option
// for code that uses indexes; new entries belong at the end, together with a higher
// GLOBAL_OPTIONS_NUM. Too many entries do not compile, but too few do, and leave unnamed ones at
// the end. Renaming an entry makes LoadOptions pass over the element written under the old name.
// The extern gives the array external linkage, which a namespace-scope constexpr lacks by default.
extern constexpr t_Option m_Global_Options[GLOBAL_OPTIONS_NUM] = {
    IntRange("SystemLogfileEnable", "1", 0, 1),
    Text("SystemLogfileFilename", "System-%Y-%M-%D.log"),
    IntAtLeast("SystemLogfileMaxsize", "0", 0),
    IntRange("SystemLogfileSystemEnable", "1", 0, 1),
    IntRange("SystemLogscreenSystemEnable", "1", 0, 1),
    IntRange("SystemLogfileTaskEnable", "1", 0, 1),
    IntRange("SystemLogscreenTaskEnable", "1", 0, 1),
    IntRange("EnableListCache", "0", 0, 1),
    IntRange("EnableThumbnail", "1", 0, 1),
    IntRange("EnableEd2kLink", "1", 0, 1),
    IntAny("MaxDownloadSpeed", "0"),
    IntAny("MaxUploadSpeed", "0"),
    IntRange("EnableOnlineEdit", "1", 0, 1),
    IntRange("MaxThreadPool", "8", 0, 256),
    Text("ServerPassword", ""),
    IntRange("DisableSSLv3", "1", 0, 1),
    IntRange("EnableFips", "1", 0, 1),
    IntRange("EnableChmod", "0", 0, 1),
    IntRange("AllowFTPProtC", "1", 0, 1),
    Text("DefaultFilePerm", "0600"),
    Text("DefaultFolderPerm", "0755"),
    Text("AuditDatabaseFilename", "audit_db"),
    IntRange("AuditDatabaseEnable", "1", 0, 1),
    IntRange("EnableSHA256", "0", 0, 1),
    IntRange("EnableMFMT", "0", 0, 1),
    IntRange("DisableTLSv1", "1", 0, 1),
    Text("OpenSSLCiphers",
         "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
         "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384"),
    Text("SFTPKexAlgos",
         "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
         "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512"),
    Text("SFTPEncAlgos", "aes256-ctr,aes192-ctr,aes128-ctr,chacha20-poly1305@openssh.com"),
    Text("SFTPMacAlgos",
         "hmac-sha2-256,hmac-sha2-512,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com"),
    Text("SSHLogPath", ""),
    IntRange("SSHLogLevel", "1", 0, 4),
    IntRange("DisableTLSv1_1", "1", 0, 1),
    IntRange("DisableECDSAKey", "0", 0, 1),
    Text("WebLinkPath", "_WEBLINK"),
    Text("UploadLinkPath", "_UPLOADLINK"),
    IntRange("AutoRecovery", "1", 0, 1),
    Text("SFTPHostKey", "ssh-rsa,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256"),
};

// A name has to be unique only within its own table, because LoadOptions searches the one root it
// is given. EnableSHA256, for example, stands in all three tables, with different defaults and
// limits.
extern constexpr t_Option m_Admin_Options[ADMIN_OPTIONS_NUM] = {
    IntRange("HttpPort", "5466", 1, 65535),
    IntRange("HttpSecure", "0", 0, 1),
    Text("SSLName", "tulf_default_ssl"),
    IntRange("AdminLogfileEnable", "1", 0, 1),
    Text("AdminLogfileFileName", "Admin-%Y-%M-%D.log"),
    IntAtLeast("AdminLogfileMaxsize", "0", 0),
    IntAny("EnablePortUPnP", "0"),
    Text("ListenerAddress", ""),
    IntAny("EnableSHA256", "1"),
};

// The switch has no default label, so a compiler can warn when a new table is not handled. A value
// outside the enumeration falls through to 0, which makes g_FindOption reject every index for it.
int g_OptionCount(OptionTable table) {
    switch (table) {
        case OptionTable::Domain:
            return DOMAIN_OPTIONS_NUM;
        case OptionTable::Global:
            return GLOBAL_OPTIONS_NUM;
        case OptionTable::Admin:
            return ADMIN_OPTIONS_NUM;
    }
    return 0;
}

// Each case has to name the array whose size g_OptionCount returns for the same table, since that
// count is the only bound applied before the pointer is indexed.
static const t_Option* table_entries(OptionTable table) {
    switch (table) {
        case OptionTable::Domain:
            return m_Domain_Options;
        case OptionTable::Global:
            return m_Global_Options;
        case OptionTable::Admin:
            return m_Admin_Options;
    }
    return nullptr;
}

// The range test comes first because it also covers an unknown table: its count is 0, so the null
// pointer from table_entries is never indexed. Callers get null for a bad index and must test for
// it.
const t_Option* g_FindOption(OptionTable table, int index) {
    if (index < 0 || index >= g_OptionCount(table)) {
        return nullptr;
    }
    return &table_entries(table)[index];
}

// Accepts an optional sign followed by decimal digits and nothing else: "", "-", " 5" and "5k" are
// all refused. The output is written only on success, and default_int relies on that to end up
// with 0 when a default does not parse.
bool g_ParseOptionInt(const char* text, int32_t& value) {
    if (!text) {
        return false;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    // Accumulate towards the sign so that the lowest value converts without overflow.
    constexpr int64_t upper = std::numeric_limits<int32_t>::max();
    // The negative side reaches one further: "-2147483648" passes with a magnitude of 2147483648,
    // while "2147483648" is refused.
    const int64_t limit = negative ? upper + 1 : upper;
    int64_t magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        // The limit is tested after every digit, so the magnitude is at most 2147483648 before it
        // is multiplied and the product stays far inside 64 bits. Testing only after the loop
        // would let a long run of digits overflow.
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            return false;
        }
    }
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// A whole number too long for 32 bits still names a side of the range: it reads as the nearest
// 32-bit value, which the option's range then clamps.
static bool parse_saturated_int(const char* text, int32_t& value) {
    // Once the strict parse has failed, a text that still consists of a sign and digits can only
    // be out of range, so the sign alone picks the result: "99999999999" gives 2147483647 and
    // "-99999999999" gives -2147483648. Text with any other character is refused here as well.
    if (g_ParseOptionInt(text, value)) {
        return true;
    }
    if (!text) {
        return false;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    for (const char* digit = p; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
    }
    value = negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    return true;
}

CStdStr g_OptionLoadNoteText(OptionTable table, const CStdStr& path, const COptionLoadNote& note) {
    const t_Option* entry = g_FindOption(table, note.Index);
    // The text is the operator's; it is cut short and kept on one line.
    CStdStr written;
    // Bytes are counted, not characters: a text of 40 bytes is shown whole, and a longer one as
    // its first 40 followed by three dots.
    for (const char c : note.Text) {
        if (written.size() >= 40) {
            written += "...";
            break;
        }
        // The cast matters where char is signed: a byte from 0x80 up would be negative, compare
        // below 0x20 and turn every accented letter into question marks.
        written += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
    CStdStr line;
    // Both formats take the same four arguments in the same order, so a change to one has to be
    // made in the other. The number is the value kept after a refusal, or the one stored after
    // clamping.
    line.Format(note.Refused ? "%s: %s \"%s\" is not a whole number; %d is kept."
                             : "%s: %s \"%s\" is out of range; %d is used.",
                path.c_str(), entry ? entry->Name : "", written.c_str(), note.Used);
    return line;
}

// The maximum is applied last, so it wins if a caller passes a minimum above it. CheckValue passes
// temporary entries with a narrowed range, so the entry need not come from a table.
void g_ClampOption(const t_Option& entry, int32_t& value) {
    if (entry.Type != 1) {
        return;
    }
    if (entry.HasMin && value < entry.Min) {
        value = entry.Min;
    }
    if (entry.HasMax && value > entry.Max) {
        value = entry.Max;
    }
}

static int32_t default_int(const t_Option& entry) {
    int32_t value = 0;
    g_ParseOptionInt(entry.Default, value);
    return value;
}

// A new store holds 0 and empty text, not the table defaults, and such a 0 may lie below an
// option's minimum, as with MYSQL_Port. An owner that wants the defaults calls SetDefaultOption.
// ResetOpt also gives each slot the variant alternative that fits its Type, on which the getters
// and the comparison in SetOption depend.
COptionValues::COptionValues(OptionTable table)
    : m_Table(table), m_Entries(table_entries(table)), m_Values(g_OptionCount(table)) {
    ResetOpt();
}

// Nothing is converted: a text option answers 0 even if its text is a number, just as a bad index
// does.
int32_t COptionValues::GetOptionVal(int index) const {
    if (index < 0 || index >= Count()) {
        return 0;
    }
    const auto* value = std::get_if<int32_t>(&m_Values[index]);
    return value ? *value : 0;
}

// An integer option answers an empty string here, so StoreOptions formats integers itself.
CStdStr COptionValues::GetOptionStr(int index) const {
    if (index < 0 || index >= Count()) {
        return CStdStr();
    }
    const auto* value = std::get_if<CStdStr>(&m_Values[index]);
    return value ? *value : CStdStr();
}

void COptionValues::CheckValue(int index, int32_t& value) const {
    if (index < 0 || index >= Count()) {
        return;
    }
    const t_Option& entry = m_Entries[index];
    if (entry.Type != 1) {
        return;
    }
    // The table test is needed because the same index means another option in the other tables.
    // The upper bound is the maximum level held now: with a maximum of 6, a request for 8 becomes
    // 6. A held 0 means the store was only reset, so the table's own limit of 9 applies; otherwise
    // every level would be forced down to 0.
    if (m_Table == OptionTable::Domain && index == DomainOption::Min_Compression_level) {
        const int32_t max_level = GetOptionVal(DomainOption::Max_Compression_level);
        g_ClampOption({entry.Name, 1, entry.Default, true, entry.Min, true,
                       max_level == 0 ? entry.Max : max_level},
                      value);
        return;
    }
    // The mirror case: with a minimum of 3, a request for 1 becomes 3. Because each level is
    // bounded by the other, the order of two changes counts. To go from 1 and 3 to 5 and 8, set
    // the maximum first; a minimum of 5 set first would be cut to 3.
    if (m_Table == OptionTable::Domain && index == DomainOption::Max_Compression_level) {
        const int32_t min_level = GetOptionVal(DomainOption::Min_Compression_level);
        g_ClampOption({entry.Name, 1, entry.Default, true, min_level == 0 ? entry.Min : min_level,
                       true, entry.Max},
                      value);
        return;
    }
    g_ClampOption(entry, value);
}

// True means a value was stored; false covers a bad index, refused text and a value already held,
// without telling them apart.
bool COptionValues::SetOption(int index, OptionValue value) {
    if (index < 0 || index >= Count()) {
        return false;
    }
    const t_Option& entry = m_Entries[index];
    // Brings the value to the alternative of the option's type, so "12" becomes 12 for an integer
    // option and 5 becomes "5" for a text option. The strict parser is used, so a number too long
    // for 32 bits is refused here, whereas LoadOptions clamps it.
    if (entry.Type == 1) {
        if (const auto* text = std::get_if<CStdStr>(&value)) {
            int32_t number = 0;
            if (!g_ParseOptionInt(text->c_str(), number)) {
                return false;
            }
            value = number;
        }
    } else if (const auto* number = std::get_if<int32_t>(&value)) {
        CStdStr text;
        text.Format("%d", *number);
        value = text;
    }
    // Variants are equal only when they hold the same alternative, so this test has to follow the
    // conversion above. It compares the value as requested, before clamping.
    if (m_Values[index] == value) {
        return false;
    }
    if (auto* number = std::get_if<int32_t>(&value)) {
        CheckValue(index, *number);
    }
    m_Values[index] = std::move(value);
    return true;
}

void COptionValues::ResetOpt() {
    for (int index = 0; index < Count(); ++index) {
        if (m_Entries[index].Type == 1) {
            m_Values[index] = int32_t{0};
        } else {
            m_Values[index] = CStdStr();
        }
    }
}

// The defaults bypass CheckValue, so the table itself must keep them in range and the default
// minimum compression level no higher than the maximum.
void COptionValues::SetDefaultOption() {
    ResetOpt();
    for (int index = 0; index < Count(); ++index) {
        const t_Option& entry = m_Entries[index];
        if (entry.Type == 1) {
            m_Values[index] = default_int(entry);
        } else {
            m_Values[index] = CStdStr(entry.Default);
        }
    }
}

// An option without an element keeps what the store held, so the caller decides beforehand whether
// that is 0 or the default. Options are read in table order, not file order: on a store with
// default levels, a file with minimum 5 and maximum 3 first stores 5, then raises the maximum to 5
// and reports it. The notes pointer may be null when no report is wanted.
void COptionValues::LoadOptions(const TiXmlElement& root, std::vector<COptionLoadNote>* notes) {
    for (int index = 0; index < Count(); ++index) {
        const t_Option& entry = m_Entries[index];
        const TiXmlElement* element = root.FirstChildElement(entry.Name);
        if (!element) {
            continue;
        }
        // TinyXML returns null for an element without text; both parsers refuse that, so an
        // integer option keeps its value and is reported with an empty text.
        const char* text = element->GetText();
        if (entry.Type == 1) {
            int32_t number = 0;
            int32_t written = 0;
            // The strict result is kept beside the saturated one to tell whether the stored number
            // is what the file says. For Passive_Type, "7" gives 7 here and 3 after the check, so
            // it is reported.
            const bool exact = g_ParseOptionInt(text, written);
            if (parse_saturated_int(text, number)) {
                CheckValue(index, number);
                m_Values[index] = number;
                // Comparing the numbers is not enough, because a failed strict parse leaves 0
                // behind: "-99999999999" for WebLink_Speed is clamped to 0, equals that 0, and
                // would go unreported.
                if (notes && (!exact || number != written)) {
                    notes->push_back({index, CStdStr(text), false, number});
                }
            } else if (notes) {
                // The slot has not been touched, so the value reported is the one that stays in
                // force.
                notes->push_back({index, CStdStr(text ? text : ""), true, GetOptionVal(index)});
            }
        } else {
            m_Values[index] = CStdStr(text);
        }
    }
}

// Writes every option, defaults included, so a later change of a table default does not reach
// files already saved. Elements are appended without removing old ones, and LoadOptions takes the
// first of a name, so the root must not already hold these options.
void COptionValues::StoreOptions(TiXmlElement& root) const {
    for (int index = 0; index < Count(); ++index) {
        const t_Option& entry = m_Entries[index];
        CStdStr text;
        if (entry.Type == 1) {
            text.Format("%d", GetOptionVal(index));
        } else {
            text = GetOptionStr(index);
        }
        TiXmlElement element(entry.Name);
        // InsertEndChild stores a copy, so the temporary text and the local element may go out of
        // scope. The text has to go in before the element is copied into the root.
        element.InsertEndChild(TiXmlText(text.c_str()));
        root.InsertEndChild(element);
    }
}
