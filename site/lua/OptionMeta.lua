-- What the administration pages say about each option and event: one row per option with its
-- group, label, one-line help, unit and, where the stored number stands for a choice, the
-- choices. Rows are found by the option's element name, so a renumbered table still matches;
-- an option without a row is still shown, under its own name.
--
-- Row fields: [1] element name, [2] group key, [3] label, [4] help; optional `unit`, `type`
-- ("bool", "number", "enum", "text", "lines", "certificate", "sshkey", "mailserver"), `choices`
-- ({ value, label } pairs) and `placeholder`. Without `type` the server's table decides: an
-- integer from 0 to 1 is a tick box, another integer a number, a text a text field.

local M = {}

local KBS = "KB/s"

local PASSIVE_TYPES = {
  { 0, "Local address" }, { 1, "Fixed address below" }, { 2, "Looked up on the web" }, { 3, "Resolved from a DNS name" },
}
local ACCOUNT_STORES = { { 1, "XML files" }, { 2, "MySQL database" }, { 3, "ODBC data source" } }
local DATA_MODES = { { 1, "Passive and active" }, { 2, "Passive only" }, { 3, "Active only" } }
local BAD_FILES = { { 0, "Leave a tag file" }, { 1, "Rename to .bad" }, { 2, "Leave no mark" } }
local PROGRESS_MARKERS = { { 0, "As empty folders" }, { 1, "As empty files" }, { 2, "None" } }
local LDAP_VERSIONS = { { 2, "Version 2" }, { 3, "Version 3" } }
local SSH_LOG_LEVELS = {
  { 0, "Off" }, { 1, "Warnings" }, { 2, "Protocol" }, { 3, "Packets" }, { 4, "Everything" },
}

M.GROUPS = {
  domain = {
    { "connections", "Connections and sessions" },
    { "limits", "Speed limits and transfers" },
    { "passive", "FTP passive and active mode" },
    { "ftp", "FTP features" },
    { "security", "Security and TLS" },
    { "passwords", "Passwords" },
    { "ssh", "SFTP (SSH)" },
    { "web", "Web client and links" },
    { "messages", "Messages and mail" },
    { "files", "Files and folders" },
    { "storage", "Account storage" },
    { "logging", "Logging" },
    { "ad", "Windows domain (AD) accounts" },
    { "ldap", "LDAP accounts" },
  },
  server = {
    { "features", "Features" },
    { "limits", "Speed and threads" },
    { "security", "Security and TLS" },
    { "ssh", "SFTP (SSH)" },
    { "files", "Files and links" },
    { "logging", "Logging" },
  },
  admin = {
    { "site", "Site" },
    { "logging", "Logging" },
  },
}

-- Rights given to accounts that sign in through a directory service; the same eleven for AD
-- and LDAP, in the order of their options.
local function directory_rights(prefix, group, service)
  local rights = {
    { "FileRead", "Read files", "download files" }, { "FileWrite", "Write files", "upload new files" },
    { "FileAppend", "Append to files", "resume or append to files" },
    { "FileDelete", "Delete files", "delete files" }, { "DirRename", "Rename folders", "rename folders" },
    { "DirList", "List folders", "list folder contents" }, { "DirCreate", "Make folders", "make folders" },
    { "DirDelete", "Delete folders", "delete folders" }, { "FileRename", "Rename files", "rename files" },
    { "ZipFile", "Zip", "pack files into zip archives" }, { "UnzipFile", "Unzip", "unpack zip archives" },
  }
  local rows = {}
  for _, right in ipairs(rights) do
    rows[#rows + 1] = { prefix .. right[1], group, right[2], service .. " accounts may " .. right[3] .. "." }
  end
  return rows
end

-- A pair of switches per log category: one for the log file, one for the live log screen.
local function log_switches(rows, element, what)
  rows[#rows + 1] = { element .. "_Log_File_Enable", "logging", what .. " in the log file",
    "Writes " .. what:lower() .. " to the domain's log file." }
  rows[#rows + 1] = { element .. "_Log_Scrn_Enable", "logging", what .. " on screen",
    "Shows " .. what:lower() .. " in the live log." }
end

local function domain_rows()
  local rows = {
    { "Domain_Max_Session", "connections", "Most sessions", "Sessions the domain takes at once; 0 for no limit.", unit = "sessions" },
    { "Domain_Per_Ip_Max_Session", "connections", "Most sessions per address", "Sessions one client address may hold at once; 0 for no limit.", unit = "sessions" },
    { "Max_Number_Sessions_Per_User_Account", "connections", "Most sessions per account", "Sessions one account may hold when neither the account nor its group sets a limit; 0 for no limit.", unit = "sessions" },
    { "Max_Sessions_Per_Ip_For_User_Account", "connections", "Most sessions per account and address", "Sessions one account may hold from one address when neither account nor group sets a limit; 0 for no limit.", unit = "sessions" },
    { "Command_Timeout_Min", "connections", "Idle time-out", "A session that sends no command for this long is closed, unless the account or group sets its own; 0 for never.", unit = "minutes" },
    { "Transfer_Timeout_Minutes", "connections", "No-transfer time-out", "A session that transfers nothing for this long is closed, unless the account or group sets its own; 0 for never.", unit = "minutes" },
    { "HTTP_KeepAlive", "connections", "Keep web connections open", "Lets browsers reuse one connection for several requests." },
    { "Enable_HTTPS_Redirect", "connections", "Send web visitors to HTTPS", "Plain HTTP requests are redirected to the HTTPS port below." },
    { "HTTPS_Redirect_Port", "connections", "HTTPS port for the redirect", "Port named in the redirect to HTTPS.", unit = "port" },
    { "Enable_UPnP_For_Listener_Ports", "connections", "Forward listener ports (UPnP)", "Asks the router to forward the domain's listener ports; this server requests no mapping.", type = "bool" },

    { "Per_Session_Max_Download_Speed", "limits", "Download speed per session", "Cap for each session's downloads when neither account nor group sets one; 0 for no limit.", unit = KBS },
    { "Per_Session_Max_Upload_Speed", "limits", "Upload speed per session", "Cap for each session's uploads when neither account nor group sets one; 0 for no limit.", unit = KBS },
    { "Per_User_Max_Download_Speed", "limits", "Download speed per account", "Budget shared by all downloads of one account when neither account nor group sets one; 0 for no limit.", unit = KBS },
    { "Per_User_Max_Upload_Speed", "limits", "Upload speed per account", "Budget shared by all uploads of one account when neither account nor group sets one; 0 for no limit.", unit = KBS },
    { "Domain_Max_Download_Speed", "limits", "Download speed of the domain", "Budget shared by every download of the domain; 0 for no limit.", unit = KBS },
    { "Domain_Max_Upload_Speed", "limits", "Upload speed of the domain", "Budget shared by every upload of the domain; 0 for no limit.", unit = KBS },
    { "WebLink_Speed", "limits", "Web link download speed", "Cap for downloads through web links; 0 for no limit.", unit = KBS },
    { "UploadLink_Speed", "limits", "Upload link speed", "Cap for uploads through upload links; 0 for no limit.", unit = KBS },
    { "Transfer_Buffer_Size", "limits", "Transfer buffer size", "Size of each read and write of a transfer; larger suits fast links.", unit = "bytes" },
    { "Max_Unzip_Size", "limits", "Largest unzip", "Most data one unzip may write, also where no quota applies.", unit = "MB" },

    { "Passive_Type", "passive", "Address announced for passive mode", "How the server finds the address it gives clients in passive replies.", type = "enum", choices = PASSIVE_TYPES },
    { "Fixed_Ip", "passive", "Fixed passive address", "Address given to clients when the fixed address is chosen above." },
    { "Web_Ip", "passive", "Address look-up service", "Web address that answers with this server's public address, used when the address is looked up on the web." },
    { "DNS_Ip", "passive", "DNS name for passive mode", "Host name whose first address is given to clients when a DNS name is chosen above." },
    { "Pasv_Ip_Refresh_Interval", "passive", "Refresh the public address every", "Time between two look-ups of the public address.", unit = "minutes" },
    { "Min_Passive_Port", "passive", "Lowest passive port", "First port of the range used for passive data connections.", unit = "port" },
    { "Max_Passive_Port", "passive", "Highest passive port", "Last port of the range used for passive data connections.", unit = "port" },
    { "Use_LANIP_For_LAN_Client_Passive", "passive", "Local address for local clients", "Clients on a private network are given the server's local address in passive replies." },
    { "Allow_Passive_Active_Mode", "passive", "Data connection modes", "Which ways of opening data connections FTP clients may use.", type = "enum", choices = DATA_MODES },
    { "Passive_Listener_Timeout", "passive", "Wait for a passive connection", "How long a passive port waits for the client to connect.", unit = "seconds" },
    { "Enable_UPnP_For_Passive_Ports", "passive", "Forward passive ports (UPnP)", "Asks the router to forward the passive ports; this server requests no mapping.", type = "bool" },
    { "Auto_Passive_Port_Forward", "passive", "Forward passive ports through the gateway", "A session that came through a relay gateway has its passive port forwarded there." },
    { "Auto_Active_Port_Forward", "passive", "Forward active ports through the gateway", "A session that came through a relay gateway has its active data port forwarded there.", type = "bool" },
    { "Enable_FXP", "passive", "Allow FXP (site to site)", "Data connections may go to another host than the client's own." },

    { "Enable_UTF8_ON", "ftp", "UTF-8 file names", "FTP clients may switch file names to UTF-8." },
    { "LIST_TIME_GMT", "ftp", "Listing times in UTC", "File times in FTP listings are given in UTC instead of the server's local time." },
    { "Enable_Mode_Z_support", "ftp", "Allow compressed transfers (MODE Z)", "FTP clients may compress transfers." },
    { "Default_Compression_level", "ftp", "Default compression level", "Level used when a client compresses without naming one (1 fastest, 9 smallest).", unit = "level" },
    { "Min_Compression_level", "ftp", "Lowest compression level", "Lowest level a client may ask for.", unit = "level" },
    { "Max_Compression_level", "ftp", "Highest compression level", "Highest level a client may ask for.", unit = "level" },
    { "Enable_SFV_Check", "ftp", "Check uploads against SFV files", "Uploaded files are checked against the checksums of the folder's SFV file." },
    { "SFV_Check_Create_Missing", "ftp", "Mark missing files", "When an SFV file arrives, leaves a .missing marker for each file it lists that is not there yet." },
    { "SFV_Check_Bad_File", "ftp", "A file that fails the check", "What happens to an upload whose checksum does not match.", type = "enum", choices = BAD_FILES },
    { "SFV_Check_Create_Progress", "ftp", "Progress markers", "Shows how complete a release folder is with progress and complete markers.", type = "enum", choices = PROGRESS_MARKERS },
    { "SFV_Check_Send_Result", "ftp", "Send the check result", "The client is told the result of the SFV check after each upload." },

    { "SSL_Name", "security", "TLS certificate", "Certificate the domain's FTPS and HTTPS listeners present.", type = "certificate" },
    { "Enable_AUTH_ON", "security", "Allow FTP over TLS (AUTH)", "FTP clients may switch a plain connection to TLS." },
    { "Anti_Hammer_Enable", "security", "Block addresses that keep failing", "Counts failed logins per address and blocks an address that fails too often." },
    { "Anti_Hammer_Login_Failed_Counts", "security", "Failed logins before a block", "Failed logins within the window below that block an address.", unit = "logins" },
    { "Anti_Hammer_Interval", "security", "Window for counting failures", "Time within which failed logins are counted.", unit = "seconds" },
    { "Anti_Hammer_Block_Time", "security", "Block length", "How long a blocked address stays refused.", unit = "seconds" },
    { "Anti_Hammer_Send_Message", "security", "Tell blocked FTP clients", "A blocked FTP client is told so, and for how long, before its connection closes. Off, it is closed on without a word and only the domain log says why; SFTP and web clients are always told." },

    { "Min_Password_Length", "passwords", "Shortest password", "Least length of a new password when the account sets none.", unit = "characters" },
    { "Password_Have_Numerals", "passwords", "Passwords need a digit", "A new password must contain a digit." },
    { "Password_Have_Lowercase", "passwords", "Passwords need a lower-case letter", "A new password must contain a lower-case letter." },
    { "Password_Have_Uppercase", "passwords", "Passwords need an upper-case letter", "A new password must contain an upper-case letter." },
    { "Password_Have_Nonalphanumeric", "passwords", "Passwords need a symbol", "A new password must contain a character that is neither a letter nor a digit." },
    { "EnableSHA256", "passwords", "Store passwords as SHA-256", "New passwords are stored as SHA-256 digests instead of MD5." },
    { "Change_Password_Firstlogon", "passwords", "Change password at first login", "Accounts that may change their password must do so when they first sign in." },

    { "SSH_Name", "ssh", "SSH host key", "Host key the domain's SFTP listeners present.", type = "sshkey" },
    { "SSH_Use_UTF8", "ssh", "UTF-8 file names over SFTP", "File names are sent to SFTP clients as UTF-8." },
    { "SSH_Banner", "ssh", "SSH banner", "Text shown to SFTP clients before they sign in.", type = "lines" },

    { "Enable_WebLink", "web", "Allow web links", "Web client users may share files through download links." },
    { "Enable_UploadLink", "web", "Allow upload links", "Web client users may hand out links through which others upload." },
    { "Weblink_URL", "web", "Address of web links", "Start of the links handed out, such as https://files.example.com; empty to use the address of the request.", placeholder = "https://" },
    { "Keep_Old_Weblink", "web", "Keep links of moved files", "Links stay when their file is removed or moved." },
    { "Uplink_Overwrite_File", "web", "Upload links overwrite", "An upload through a link replaces a file of the same name instead of storing a renamed copy." },
    { "Enable_Domain_Logo", "web", "Show the domain's own logo", "The web client shows the domain's login picture and logo when it has one." },
    { "Additional_HTTP_Headers", "web", "Extra HTTP headers", "Header lines added to every web answer, one per line.", type = "lines" },

    { "Message_Welcome", "messages", "Welcome message (FTP)", "Text FTP clients see when they connect; may hold variables such as %ServerName." },
    { "Message_Login", "messages", "Login message", "Reply to a successful FTP login; may hold %Name." },
    { "Message_Change_Dir", "messages", "Folder change message", "Reply to a change of folder; may hold %Dir." },
    { "Message_Dir_List", "messages", "Listing done message", "Reply after a folder listing." },
    { "Message_File_Upload", "messages", "Upload done message", "Reply after an upload; may hold the bytes and speed." },
    { "Message_File_Download", "messages", "Download done message", "Reply after a download; may hold the bytes and speed." },
    { "Message_System_Command", "messages", "System type reply", "Reply to the FTP SYST command." },
    { "Message_Quit_Command", "messages", "Goodbye message", "Reply when an FTP client signs off." },
    { "Enable_Welcome_Message", "messages", "Show a welcome text in the web client", "The web client shows the text below after sign-in." },
    { "Welcome_Message", "messages", "Web client welcome text", "Text shown in the web client after sign-in; may hold variables.", type = "lines" },
    { "SMTP_Name", "messages", "Mail server", "Mail server used for the domain's event mails.", type = "mailserver" },

    { "Enable_Symbolic_Link", "files", "Follow symbolic links", "Paths may pass through symbolic links; off refuses them." },
    { "Enable_NTFS_Permission", "files", "Use file-system permissions", "The operating system's own file permissions also apply to accounts." },
    { "Max_Path_Depth", "files", "Deepest folder path", "Most folders one path may go down.", unit = "folders" },

    { "Userdata_Access_Style", "storage", "Where accounts are kept", "Store of the domain's users and groups. A new choice takes effect when the domain is next started, with the accounts that store holds: none are copied, and those of the old store come back if you switch back.", type = "enum", choices = ACCOUNT_STORES },
    { "MYSQL_Address", "storage", "MySQL host", "Host of the MySQL account database." },
    { "MYSQL_Port", "storage", "MySQL port", "Port of the MySQL account database.", unit = "port" },
    { "MYSQL_UnixSocket", "storage", "MySQL socket", "Local socket of the MySQL server; empty to connect by host and port." },
    { "MYSQL_DatabaseName", "storage", "MySQL database", "Database holding the account tables." },
    { "MYSQL_Username", "storage", "MySQL user", "User name for the MySQL account database." },
    { "MYSQL_Password", "storage", "MySQL password", "Password for the MySQL account database." },
    { "MYSQL_Set_UTF8", "storage", "MySQL in UTF-8", "The MySQL connection exchanges text as UTF-8." },
    { "ODBC_DSN_Address", "storage", "ODBC data source", "Name of the ODBC data source holding the accounts." },
    { "ODBC_DSN_Username", "storage", "ODBC user", "User name for the ODBC data source." },
    { "ODBC_DSN_Password", "storage", "ODBC password", "Password for the ODBC data source." },

    { "Enable_Logfile", "logging", "Write a log file", "Writes the domain's log to files." },
    { "Logfile_Name", "logging", "Log file name", "Name of the log file; %Y, %M, %D, %MM, %DD and %HH stand for the date and hour." },
    { "Logfile_Maxsize", "logging", "Largest log file", "A log file that reaches this size is continued in a new one; 0 for no limit.", unit = "KB" },
    { "Logfile_Compress", "logging", "Compress old log files", "Log files of past days are compressed." },
  }
  for _, category in ipairs({
    { "Message", "Messages" }, { "Security", "Security events" }, { "FTP_Command", "FTP commands" },
    { "FTP_Response", "FTP replies" }, { "WEB_Command", "Web requests" }, { "WEB_Response", "Web replies" },
    { "SSH_Command", "SFTP requests" }, { "SSH_Response", "SFTP replies" }, { "ODBC_Error", "ODBC errors" },
    { "MYSQL_Error", "MySQL errors" }, { "LUA_Error", "Lua script errors" }, { "Mail_Error", "Mail errors" },
    { "File_Error", "File errors" }, { "Normal_Error", "Other errors" },
  }) do
    log_switches(rows, category[1], category[2])
  end
  local directory = {
    { "ADUser_Enable", "ad", "Allow Windows domain logins", "Accounts of the Windows domain below may sign in." },
    { "ADUser_Domain", "ad", "Windows domain", "Name of the Windows (Active Directory) domain." },
    { "ADUser_Directory", "ad", "Home folder base", "Folder under which these accounts get their home folders." },
    { "ADUser_Enable_OwnDir", "ad", "Own home folder each", "Each account gets a folder of its own name below the base." },
    { "ADUser_User_Mapping", "ad", "Account mapping", "One line per mapping: directory name, a colon, local account name; * matches any characters.", type = "lines" },

    { "LDAP_Enable", "ldap", "Allow LDAP logins", "Accounts of the LDAP directory below may sign in." },
    { "LDAP_Host", "ldap", "LDAP host", "Host of the LDAP directory." },
    { "LDAP_Port", "ldap", "LDAP port", "Port of the LDAP directory.", unit = "port" },
    { "LDAP_UseSSL", "ldap", "LDAP over TLS", "Connects with TLS (ldaps). The directory's certificate must come from a CA this machine trusts and name the host above. To trust a private CA, copy its certificate to /usr/local/share/ca-certificates/ and run update-ca-certificates, or set TLS_CACERT in /etc/ldap/ldap.conf and restart the server." },
    { "LDAP_Version", "ldap", "LDAP protocol version", "Protocol version spoken with the directory.", type = "enum", choices = LDAP_VERSIONS },
    { "LDAP_BindDN", "ldap", "Bind DN", "Distinguished name used to search the directory." },
    { "LDAP_BindPass", "ldap", "Bind password", "Password of the bind DN." },
    { "LDAP_BaseDN", "ldap", "Base DN", "Where in the directory accounts are searched." },
    { "LDAP_Filter", "ldap", "Search filter", "Filter that finds an account; %s stands for the login name." },
    { "LDAP_Directory", "ldap", "Home folder base", "Folder under which LDAP accounts get their home folders." },
    { "LDAP_Enable_OwnDir", "ldap", "Own home folder each", "Each account gets a folder of its own name below the base." },
    { "LDAP_Dir_Lowercase", "ldap", "Lower-case folder names", "The folder of each account is named in lower case." },
    { "LDAP_User_Mapping", "ldap", "Account mapping", "One line per mapping: LDAP name, a colon, local account name; * matches any characters.", type = "lines" },
    { "LDAP_Group_Mapping", "ldap", "Group mapping", "One line per mapping: LDAP group, a colon, local account whose settings members get.", type = "lines" },
  }
  for _, row in ipairs(directory) do
    rows[#rows + 1] = row
  end
  for _, row in ipairs(directory_rights("ADUser_Enable_", "ad", "Windows domain")) do
    rows[#rows + 1] = row
  end
  for _, row in ipairs(directory_rights("LDAP_Enable_", "ldap", "LDAP")) do
    rows[#rows + 1] = row
  end
  return rows
end

local SERVER_ROWS = {
  { "EnableListCache", "features", "Cache folder listings", "Keeps recent folder listings to answer repeated requests faster." },
  { "EnableThumbnail", "features", "Picture thumbnails", "The web client shows small previews of pictures." },
  { "EnableEd2kLink", "features", "Offer ed2k links", "The web client offers ed2k links for files." },
  { "EnableOnlineEdit", "features", "Edit text files in the browser", "Web client users may edit text files online." },
  { "EnableChmod", "features", "Allow permission changes", "FTP SITE CHMOD and SFTP may change file permissions." },
  { "EnableMFMT", "features", "Allow changes of file times", "Clients may set a file's modification time." },
  { "AutoRecovery", "features", "Restart after a crash", "The server starts again by itself when it stops unexpectedly." },

  { "MaxDownloadSpeed", "limits", "Download speed of the server", "Budget shared by every download of every domain; 0 for no limit.", unit = KBS },
  { "MaxUploadSpeed", "limits", "Upload speed of the server", "Budget shared by every upload of every domain; 0 for no limit.", unit = KBS },
  { "MaxThreadPool", "limits", "Worker threads", "Threads that do slow work such as archives and copies.", unit = "threads" },

  { "ServerPassword", "security", "Link secret", "Secret mixed into the identifiers of web and upload links." },
  { "DisableSSLv3", "security", "Turn off SSL 2 and 3", "Old SSL versions are refused." },
  { "DisableTLSv1", "security", "Turn off TLS 1.0", "TLS 1.0 is refused." },
  { "DisableTLSv1_1", "security", "Turn off TLS 1.1", "TLS 1.1 is refused." },
  { "OpenSSLCiphers", "security", "TLS ciphers", "Cipher list of the TLS listeners, separated by colons; \"default\" keeps the library's list.", type = "lines" },
  { "EnableFips", "security", "FIPS mode", "Asks for FIPS-approved cryptography." },
  { "AllowFTPProtC", "security", "Allow unprotected FTP data (PROT C)", "FTPS clients may send file data without encryption." },
  { "EnableSHA256", "security", "Store passwords as SHA-256", "Server-wide records keep passwords as SHA-256 digests." },

  { "SFTPKexAlgos", "ssh", "Key exchange methods", "SSH key exchange methods offered, separated by commas.", type = "lines" },
  { "SFTPEncAlgos", "ssh", "Ciphers", "SSH ciphers offered, separated by commas.", type = "lines" },
  { "SFTPMacAlgos", "ssh", "Message authentication", "SSH MAC methods offered, separated by commas.", type = "lines" },
  { "SFTPHostKey", "ssh", "Host key types", "Host key types offered, separated by commas.", type = "lines" },
  { "DisableECDSAKey", "ssh", "Turn off the ECDSA host key", "Only the RSA host key is offered." },
  { "SSHLogLevel", "ssh", "SSH debug detail", "How much the SSH library writes to its debug log.", type = "enum", choices = SSH_LOG_LEVELS },
  { "SSHLogPath", "ssh", "SSH debug log file", "File for the SSH library's debug log; empty for none." },

  { "DefaultFilePerm", "files", "Permissions of new files", "Octal permission bits of files saved by the web editor, such as 0600." },
  { "DefaultFolderPerm", "files", "Permissions of new folders", "Octal permission bits of folders the server makes, such as 0755." },
  { "WebLinkPath", "files", "Web link folder", "Folder that holds the web link files." },
  { "UploadLinkPath", "files", "Upload link folder", "Folder that holds the upload link files." },

  { "SystemLogfileEnable", "logging", "Write the system log to a file", "Writes the server's own log to files." },
  { "SystemLogfileFilename", "logging", "System log file name", "Name of the system log file; %Y, %M and %D stand for the date." },
  { "SystemLogfileMaxsize", "logging", "Largest system log file", "A log file that reaches this size is continued in a new one; 0 for no limit.", unit = "KB" },
  { "SystemLogfileSystemEnable", "logging", "Server events in the log file", "Writes server events to the system log file." },
  { "SystemLogscreenSystemEnable", "logging", "Server events on screen", "Shows server events in the live log." },
  { "SystemLogfileTaskEnable", "logging", "Scheduled tasks in the log file", "Writes scheduled task runs to the system log file." },
  { "SystemLogscreenTaskEnable", "logging", "Scheduled tasks on screen", "Shows scheduled task runs in the live log." },
  { "AuditDatabaseEnable", "logging", "Keep the audit database", "Records logins and file operations in the audit database." },
  { "AuditDatabaseFilename", "logging", "Audit database file", "File of the audit database; a bare name lies in the Log folder." },
}

local ADMIN_ROWS = {
  { "SSLName", "site", "TLS certificate of the site", "Certificate the administration site presents over HTTPS.", type = "certificate" },
  { "EnableSHA256", "site", "Store administrator passwords as SHA-256", "New administrator passwords are stored as SHA-256 digests.", type = "bool" },
  { "EnablePortUPnP", "site", "Forward the site's port (UPnP)", "Asks the router to forward the site's port; this server requests no mapping.", type = "bool" },
  { "AdminLogfileEnable", "logging", "Write the administration log to a file", "Writes administrators' actions to files." },
  { "AdminLogfileFileName", "logging", "Administration log file name", "Name of the administration log file; %Y, %M and %D stand for the date." },
  { "AdminLogfileMaxsize", "logging", "Largest administration log file", "A log file that reaches this size is continued in a new one; 0 for no limit.", unit = "KB" },
  { "HttpPort", "site", "Port", "Port of the administration site.", unit = "port" },
  { "HttpSecure", "site", "HTTPS", "The administration site answers over HTTPS." },
  { "ListenerAddress", "site", "Address", "Address the administration site listens on; empty for all." },
}

local function index_rows(rows)
  local by_name = {}
  for position, row in ipairs(rows) do
    row.position = position
    by_name[row[1]] = row
  end
  return by_name
end

local ROWS = { domain = index_rows(domain_rows()), server = index_rows(SERVER_ROWS), admin = index_rows(ADMIN_ROWS) }

-- The description of option `name` of `scope` ("domain", "server" or "admin"), or nil.
function M.describe(scope, name)
  local rows = ROWS[scope]
  local row = rows and rows[name]
  if not row then
    return nil
  end
  return {
    name = row[1], group = row[2], label = row[3], help = row[4], unit = row.unit, type = row.type,
    choices = row.choices, placeholder = row.placeholder, position = row.position,
  }
end

-- Event names of the three protocols with what a person calls them.
M.EVENTS = {
  OnUserLoggedIn = "User logged in",
  OnUserDisconnect = "User disconnected",
  OnConnectTimeOut = "Session timed out",
  OnDirCreated = "Folder created",
  OnDirDeleted = "Folder deleted",
  OnExceedUSERPASS = "Too many failed logins",
  OnFileBanned = "File name refused by a mask",
  OnFileDeleted = "File deleted",
  OnFileDownloaded = "File downloaded",
  OnFileRenamed = "File renamed",
  OnFileUploaded = "File uploaded",
  OnQuotaExceeded = "Quota exceeded",
  OnTooManyConnectionsPerIP = "Too many sessions from one address",
  OnTooManyConnectionsPerAccount = "Too many sessions of one account",
  OnIPIsBanned = "Blocked address refused",
  OnSiteCommandMessage = "SITE MSG message sent",
  OnSiteCommandChangePassword = "Password changed with SITE command",
  OnChangePassword = "Password changed",
  OnExceedLimit = "Transfer volume limit reached",
  OnExceedMaxSessionOnGroup = "Group session limit reached",
  OnExceedMaxSessionPerIPOnGroup = "Group per-address session limit reached",
  OnExceedMaxSessionOnDomain = "Domain session limit reached",
  OnExceedMaxSessionPerIPOnDomain = "Domain per-address session limit reached",
  BeforeUserLoggedIn = "Before a login",
  BeforeFileDownloaded = "Before a download",
  BeforeFileUploaded = "Before an upload",
  BeforeFileDeleted = "Before a file is deleted",
  BeforeDirDeleted = "Before a folder is deleted",
}

function M.event_label(name)
  return M.EVENTS[name] or name
end

return M
