-- One user: every field of the record, grouped by purpose. The form carries the record as it
-- was shown, and a save tells the server both: the server stores only what the administrator
-- changed, keeps what it changed itself meanwhile (a password the user set, counters), and
-- refuses a field both changed. A read-only administrator sees the values without a form.

local form = require "AccountForm"

-- Quotas are kept in bytes as whole numbers a double still counts exactly.
local MAX_QUOTA_MB = math.floor(2 ^ 53 / 1024 / 1024) - 1
local UNSET = "0 = the group's or the domain's value"

-- A new user starts from the server's defaults for the record.
local DEFAULTS = {
  enable_account = true, enable_password = true, protocol_type = 63, pass_length = 0,
  max_download = 0, max_upload = 0, max_download_account = 0, max_upload_account = 0,
  max_connection = 0, connect_per_ip = 0, connect_timeout = 0, idle_timeout = 0,
  show_hidden_file = false, change_pass = false, send_message = false,
  ratio_credit = 0, ratio_download = 1, ratio_upload = 1, ratio_count_method = 0, enable_ratio = false,
  current_quota = 0, max_quota = 0, enable_quota = false,
  note_name = "", note_address = "", note_zip = "", note_phone = "", note_fax = "", note_email = "", note_memo = "",
  enable_schedule = false, limit_reset_type = 0, limit_enable_upload = false, cur_upload_size = 0,
  max_upload_size = 0, limit_enable_download = false, cur_download_size = 0, max_download_size = 0,
  enable_expire = false, expiretime = "", ssh_pubkey_path = "", enable_ssh_pubkey_auth = false,
  ssh_auth_method = 0, enable_weblink = false, enable_uplink = false,
}

-- The arguments of c_AddUser after the domain, in position order.
local ARGUMENTS = {
  { "username" }, { "password" }, { "protocol_type" }, { "enable_password", "flag" }, { "enable_account", "flag" },
  { "max_download" }, { "max_upload" }, { "max_connection" }, { "connect_timeout" }, { "idle_timeout" },
  { "connect_per_ip" }, { "pass_length" }, { "show_hidden_file", "flag" }, { "change_pass", "flag" },
  { "send_message", "flag" }, { "ratio_credit" }, { "ratio_download" }, { "ratio_upload" },
  { "ratio_count_method" }, { "enable_ratio", "flag" }, { "current_quota" }, { "max_quota" },
  { "enable_quota", "flag" }, { "note_name" }, { "note_address" }, { "note_zip" }, { "note_phone" },
  { "note_fax" }, { "note_email" }, { "note_memo" }, { "directories", "folders" }, { "ipmasks", "ipmasks" },
  { "filemasks", "filemasks" }, { "usergroups", "names" }, { "enable_schedule", "flag" },
  { "schedules", "schedules" }, { "limit_reset_type" }, { "limit_enable_upload", "flag" },
  { "cur_upload_size" }, { "max_upload_size" }, { "limit_enable_download", "flag" }, { "cur_download_size" },
  { "max_download_size" }, { "enable_expire", "flag" }, { "expiretime" }, { "max_download_account" },
  { "max_upload_account" }, { "ssh_pubkey_path" }, { "subdir_perm", "folders" },
  { "enable_ssh_pubkey_auth", "flag" }, { "ssh_auth_method", "flag" }, { "enable_weblink", "flag" },
  { "enable_uplink", "flag" },
}

local PROTOCOLS = {
  { 1, "FTP" }, { 2, "FTPS (explicit TLS)" }, { 4, "FTPS (implicit TLS)" },
  { 8, "HTTP (web client)" }, { 16, "HTTPS (web client)" }, { 32, "SFTP" },
}

local SECTIONS = {
  account = {
    { key = "enable_account", label = "Account enabled", kind = "flag", hint = "Default: on" },
    { key = "enable_password", label = "Ask for the password at sign-in", kind = "flag",
      hint = "Off lets anyone who knows the name sign in. Default: on" },
    { key = "pass_length", label = "Minimum length of a new password", kind = "count",
      hint = "0 = the domain's setting" },
    { key = "change_pass", label = "May change own password", kind = "flag" },
  },
  access = {
    { key = "show_hidden_file", label = "Show hidden files", kind = "flag" },
    { key = "send_message", label = "May send messages to the administrators", kind = "flag" },
    { key = "enable_weblink", label = "May share files by web link", kind = "flag" },
    { key = "enable_uplink", label = "May create upload links", kind = "flag" },
  },
  schedule = {
    { key = "enable_schedule", label = "Sign-in only within the times below", kind = "flag", hint = "Default: off, any time" },
  },
  sessions = {
    { key = "max_connection", label = "Sessions at once", kind = "count", hint = UNSET },
    { key = "connect_per_ip", label = "Sessions per client address", kind = "count", hint = UNSET },
    { key = "connect_timeout", label = "Time-out without a command", unit = "minutes", kind = "count", hint = UNSET },
    { key = "idle_timeout", label = "Time-out without a transfer", unit = "minutes", kind = "count", hint = UNSET },
  },
  speeds = {
    { key = "max_download", label = "Download speed per session", unit = "KB/s", kind = "count", hint = UNSET },
    { key = "max_upload", label = "Upload speed per session", unit = "KB/s", kind = "count", hint = UNSET },
    { key = "max_download_account", label = "Download speed over all sessions", unit = "KB/s", kind = "count", hint = UNSET,
      database_unkept = true },
    { key = "max_upload_account", label = "Upload speed over all sessions", unit = "KB/s", kind = "count", hint = UNSET,
      database_unkept = true },
  },
  quota = {
    { key = "enable_quota", label = "Quota enabled", kind = "flag", hint = "Uploads stop when the quota is used" },
    { key = "quota_mb", label = "Quota", unit = "MB", kind = "count", max = MAX_QUOTA_MB,
      over = "The quota can be at most " .. string.format("%.0f", MAX_QUOTA_MB) .. " MB." },
    { key = "quota_used", label = "In use", kind = "bytes", shown_only = true },
  },
  volume = {
    { key = "limit_enable_upload", label = "Limit the upload volume", kind = "flag" },
    { key = "max_upload_size", label = "Upload volume per period", unit = "MB", kind = "count" },
    { key = "cur_upload_size", label = "Uploaded this period", unit = "MB", kind = "count", hint = "Set 0 to start the period over" },
    { key = "limit_enable_download", label = "Limit the download volume", kind = "flag" },
    { key = "max_download_size", label = "Download volume per period", unit = "MB", kind = "count" },
    { key = "cur_download_size", label = "Downloaded this period", unit = "MB", kind = "count" },
    { key = "limit_reset_type", label = "Period", kind = "choice", hint = "Default: never, the counters stay until set here",
      options = { { 0, "Never" }, { 1, "Hour" }, { 2, "Day" }, { 3, "Week" }, { 4, "Month" } } },
  },
  ratio = {
    { key = "enable_ratio", label = "Downloads need credit earned by uploads", kind = "flag" },
    { key = "ratio_count_method", label = "Count credit in", kind = "choice",
      options = { { 0, "Files" }, { 1, "Bytes" } }, hint = "Default: files" },
    { key = "ratio_upload", label = "Upload that earns credit", kind = "count",
      hint = "With 1 here and 3 below, each file or byte uploaded lets the user download 3. Default 1" },
    { key = "ratio_download", label = "Download it earns", kind = "count", hint = "Default 1" },
    { key = "ratio_credit", label = "Current credit", kind = "integer", hint = "Files or bytes, as counted" },
  },
  keys = {
    { key = "enable_ssh_pubkey_auth", label = "SFTP sign-in with a public key", kind = "flag" },
    { key = "ssh_pubkey_path", label = "Public key file on the server", kind = "text",
      extra = ' spellcheck="false" autocapitalize="none"',
      hint = "The file that holds the user's public keys. Only RSA (ssh-rsa) and DSA (ssh-dss) keys are read; " ..
        "Ed25519 and ECDSA keys are not." },
    { key = "ssh_auth_method", label = "With a key, also ask for", kind = "choice",
      options = { { 0, "Nothing more: the key alone" }, { 1, "The password as well" } },
      hint = "The key alone: SFTP takes the key and no longer signs the user in with the password. " ..
        "FTP and the web client still use the password." },
  },
  notes = {
    { key = "note_name", label = "Full name", kind = "text" },
    { key = "note_email", label = "E-mail", kind = "text", input = "email" },
    { key = "note_phone", label = "Phone", kind = "text", input = "tel" },
    { key = "note_fax", label = "Fax", kind = "text", input = "tel" },
    { key = "note_address", label = "Address", kind = "text" },
    { key = "note_zip", label = "Postal code", kind = "text" },
    { key = "note_memo", label = "Memo", kind = "memo" },
  },
  statistics = {
    { key = "total_received", label = "Received from the user", kind = "bytes", shown_only = true },
    { key = "total_sent", label = "Sent to the user", kind = "bytes", shown_only = true },
    { key = "login_count", label = "Sign-ins", kind = "count", shown_only = true },
    { key = "file_upload", label = "Files uploaded", kind = "count", shown_only = true },
    { key = "file_download", label = "Files downloaded", kind = "count", shown_only = true },
    { key = "failed_upload", label = "Failed uploads", kind = "count", shown_only = true },
    { key = "failed_download", label = "Failed downloads", kind = "count", shown_only = true },
    { key = "last_loginip", label = "Last sign-in from", kind = "text", shown_only = true },
    { key = "last_logintime", label = "Last sign-in at", kind = "text", shown_only = true },
  },
}

-- Names of the fields a save may find changed on the server, by the keys the server gives.
local LABELS = {
  password = "Password", protocol_type = "Protocols", usergroups = "Groups", directories = "Folders",
  ipmasks = "Address rules", filemasks = "File name rules", schedules = "Sign-in times",
  enable_expire = "The account expires", expiretime = "Expiry", max_quota = "Quota",
  current_quota = "Quota in use",
}
-- The keys that are fields of the sections, marked beside their input.
local SECTIONS_KEYS = {}
for _, fields in pairs(SECTIONS) do
  for _, field in ipairs(fields) do
    LABELS[field.key] = LABELS[field.key] or field.label
    SECTIONS_KEYS[field.key] = true
  end
end

-- The sentence for a save the server refused because fields the administrator changed had
-- changed on the server too since the page was opened; the form comes back with the
-- administrator's changes and those fields marked. A new password typed is not sent back.
local function changed_meanwhile(keys, password_typed)
  local names = {}
  for _, key in ipairs(keys) do
    names[#names + 1] = '"' .. (LABELS[key] or key) .. '"'
  end
  local list = #names > 1 and (table.concat(names, ", ", 1, #names - 1) .. " and " .. names[#names]) or names[1]
  return "Not saved: " .. list .. (#names > 1 and " have" or " has") .. " changed since you opened the page. " ..
    "Your changes are kept below, and beside " .. (#names > 1 and "each marked field" or "the marked field") ..
    " is what the server holds now. Save again to store what you typed there, or enter the server's value." ..
    (password_typed and " The new password was not stored: type it again." or "")
end

-- The record as the form shows it: figures the form gives in other units, the home folder
-- apart from the other folders.
local function prepared(record)
  record = form.copy(record)
  record.ssh_auth_method = form.on(record.ssh_auth_method) and 1 or 0
  if record.quota_mb == nil then
    record.quota_mb = math.floor((record.max_quota or 0) / 1024)
  end
  record.quota_used = (record.current_quota or 0) * 1024
  return record
end

local function has_bit(value, bit)
  return math.floor((tonumber(value) or 0) / bit) % 2 == 1
end

local function protocols_html(web, admin, record, readonly)
  local parts = {}
  for _, protocol in ipairs(PROTOCOLS) do
    local on = has_bit(record.protocol_type, protocol[1])
    if readonly then
      if on then
        parts[#parts + 1] = protocol[2]
      end
    else
      parts[#parts + 1] = form.tick("protocol_" .. protocol[1], protocol[2], on)
    end
  end
  if readonly then
    return '<div class="value"><span class="value-label">Allowed</span> <span id="protocols" class="value-text">' ..
           web.html(#parts > 0 and table.concat(parts, ", ") or "none") .. "</span></div>"
  end
  return '<div class="checks" id="protocols">' .. table.concat(parts) .. '</div><small class="hint">Default: all</small>'
end

-- Bits this page does not know, and those the request leaves out, stay as stored.
local function read_protocols(record, fields)
  local value = tonumber(record.protocol_type) or 0
  for _, protocol in ipairs(PROTOCOLS) do
    local posted = fields["protocol_" .. protocol[1]]
    if posted ~= nil then
      local was = has_bit(value, protocol[1])
      if was and posted ~= "1" then
        value = value - protocol[1]
      elseif not was and posted == "1" then
        value = value + protocol[1]
      end
    end
  end
  record.protocol_type = value
end

-- The groups the user may join: the domain's list, and any the record names that it lacks.
local function group_names(admin, domain, record)
  local names, seen = {}, {}
  for _, line in ipairs(admin.lines(c_GetGroupList(domain) or "")) do
    local name = line:match("^([^|]*)")
    if name ~= "" and not seen[name:lower()] then
      names[#names + 1] = name
      seen[name:lower()] = true
    end
  end
  for _, item in ipairs(record.usergroups or {}) do
    if not seen[(item.groupname or ""):lower()] then
      names[#names + 1] = item.groupname
      seen[item.groupname:lower()] = true
    end
  end
  return names
end

local function groups_html(web, admin, domain, record, readonly)
  if readonly then
    return '<div class="value"><span class="value-label">Groups</span> <span id="groups" class="value-text">' ..
           web.html(admin.join(record.usergroups, "groupname")) .. "</span></div>"
  end
  local member = {}
  for _, item in ipairs(record.usergroups or {}) do
    member[(item.groupname or ""):lower()] = true
  end
  local names = group_names(admin, domain, record)
  local boxes = {}
  for index, name in ipairs(names) do
    boxes[#boxes + 1] = '<label class="check"><input type="checkbox" id="group_' .. index .. '" name="group_' .. index ..
                        '" value="' .. web.html(name) .. '"' .. (member[name:lower()] and " checked" or "") .. "> " ..
                        web.html(name) .. "</label>"
  end
  return '<div class="list" id="groups"><h3>Groups</h3><input type="hidden" name="group_count" value="' .. #names .. '">' ..
         (#boxes > 0 and ('<div class="checks">' .. table.concat(boxes) .. "</div>") or
          '<p class="muted">The domain has no groups yet.</p>') .. "</div>"
end

local function read_groups(record, fields)
  if fields.group_count == nil then
    return
  end
  local groups = {}
  for index = 1, math.min(tonumber(fields.group_count or "") or 0, 10000) do
    local name = fields["group_" .. index]
    if name and name ~= "" then
      groups[#groups + 1] = { groupname = name }
    end
  end
  record.usergroups = groups
end

local function expiry_parts(text)
  local date, time = (text or ""):match("^%s*(%d%d%d%d%-%d%d%-%d%d)[ T]?(.-)%s*$")
  if date and (time == "" or time:match("^%d%d:%d%d:?%d?%d?$")) then
    return date, form.time_text(time)
  end
end

local function expiry_html(web, admin, record, readonly)
  local date, time = expiry_parts(record.expiretime)
  if readonly then
    return '<div class="value"><span class="value-label">Expires</span> <span id="expiry" class="value-text">' ..
           web.html(form.on(record.enable_expire) and (record.expiretime or "") or "never") .. "</span></div>"
  end
  local stored = ""
  if not date and (record.expiretime or "") ~= "" then
    stored = '<small class="hint">Stored as "' .. web.html(record.expiretime) .. '", which is not a date; ' ..
             "it is kept until a date is chosen.</small>"
  end
  return '<div class="fields">' ..
         '<div class="field flag">' .. form.tick("enable_expire", "The account expires", form.on(record.enable_expire)) ..
         '<small class="hint">Default: off, never</small></div>' ..
         '<div class="field"><label for="expire_date">Last day</label><input id="expire_date" name="expire_date" type="date" value="' ..
         web.html(date or "") .. '">' .. stored .. "</div>" ..
         '<div class="field"><label for="expire_time">Until the time</label><input id="expire_time" name="expire_time" ' ..
         'type="time" step="1" value="' .. web.html(time or "23:59:59") .. '"></div></div>'
end

local function read_expiry(record, fields)
  if fields.enable_expire ~= nil then
    record.enable_expire = fields.enable_expire == "1"
  end
  if fields.expire_date == nil then
    return nil
  end
  local date = fields.expire_date:match("^%s*(.-)%s*$")
  local time = form.time_text(fields.expire_time)
  if date == "" then
    -- A stored text that is not a date stays as it was.
    if expiry_parts(record.expiretime) then
      record.expiretime = ""
    end
    if record.enable_expire and (record.expiretime or "") == "" then
      return "Please choose the last day of the account, or untick that it expires."
    end
    return nil
  end
  if time == "" then
    time = "23:59:59"
  end
  if not date:match("^%d%d%d%d%-%d%d%-%d%d$") or not time:match("^%d%d:%d%d:%d%d$") then
    return "The expiry is a date and a time of day (hh:mm:ss)."
  end
  record.expiretime = date .. " " .. time
  return nil
end

local function read_folders(admin, record, fields)
  local home, others = form.folders_apart(record)
  local folders = {}
  local path = (fields.home or ""):match("^%s*(.-)%s*$")
  if fields.home == nil then
    folders[1] = home
  elseif path ~= "" then
    local entry = form.copy(home or { alias = "/" })
    entry.dir, entry.is_home_dir = path, true
    for _, right in ipairs(admin.RIGHTS) do
      entry[right[1]] = fields[right[1]] == "1"
    end
    folders[1] = entry
  end
  local listed, refusal = form.read_list("folders", fields, others)
  for _, folder in ipairs(listed or {}) do
    if (folder.alias or "") == "" then
      refusal = refusal or "Each folder needs the path it is shown as, such as /shared."
    end
    folders[#folders + 1] = folder
  end
  record.directories = folders
  local subdirs, why = form.read_list("subdirs", fields, record.subdir_perm)
  record.subdir_perm = subdirs
  return refusal or why
end

-- The form read back into a copy of the stored record, with the first refusal.
local function read_form(web, admin, stored, fields)
  local record = form.copy(stored)
  local refusal
  for _, name in ipairs({ "account", "access", "schedule", "sessions", "speeds", "quota", "volume", "ratio", "keys", "notes" }) do
    local why = form.read_fields(SECTIONS[name], record, fields)
    refusal = refusal or why
  end
  if type(record.quota_mb) == "number" and record.quota_mb ~= math.floor((stored.max_quota or 0) / 1024) then
    -- An unchanged figure keeps the stored value and its part below a megabyte.
    record.max_quota = record.quota_mb * 1024
  end
  read_protocols(record, fields)
  read_groups(record, fields)
  local expiry_refusal = read_expiry(record, fields)
  local folder_refusal = read_folders(admin, record, fields)
  refusal = refusal or expiry_refusal or folder_refusal
  local lists = { { "ipmasks", "ipmasks" }, { "filemasks", "filemasks" }, { "schedules", "schedules" } }
  for _, pair in ipairs(lists) do
    local items, why = form.read_list(pair[2], fields, stored[pair[1]])
    record[pair[1]] = items
    refusal = refusal or why
  end
  return record, refusal
end

-- Whether two values as c_AddUser takes them are the same: figures, texts, flags and lists.
local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    return a == b
  end
  for key, value in pairs(a) do
    if not same(value, b[key]) then
      return false
    end
  end
  for key in pairs(b) do
    if a[key] == nil then
      return false
    end
  end
  return true
end

-- The keys of the fields the administrator changed on the form from the record it showed,
-- compared as the server compares them: both read back through the form and passed on as
-- c_AddUser takes them.
local function typed_keys(web, admin, domain, shown, typed)
  local before = form.arguments(domain, ARGUMENTS, read_form(web, admin, shown, {}))
  local after = form.arguments(domain, ARGUMENTS, typed)
  local keys = {}
  for index, row in ipairs(ARGUMENTS) do
    local key = row[1]
    if key ~= "username" and key ~= "password" and not same(before[index + 1], after[index + 1]) then
      keys[#keys + 1] = key
    end
  end
  return keys
end

local WEEKDAY_NAMES = { [0] = "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" }

-- What the record holds for a key, as words, for the note beside a field changed on the server.
local function held_text(admin, key, record)
  for _, fields in pairs(SECTIONS) do
    for _, field in ipairs(fields) do
      if field.key == key then
        local text = form.shown_value(field, record[key])
        return text ~= "" and text or "nothing"
      end
    end
  end
  local parts = {}
  if key == "protocol_type" then
    for _, protocol in ipairs(PROTOCOLS) do
      if has_bit(record.protocol_type, protocol[1]) then
        parts[#parts + 1] = protocol[2]
      end
    end
  elseif key == "usergroups" then
    parts[1] = admin.join(record.usergroups, "groupname")
  elseif key == "enable_expire" then
    parts[1] = form.on(record.enable_expire) and "expires" or "never expires"
  elseif key == "expiretime" then
    parts[1] = record.expiretime
  elseif key == "directories" or key == "subdir_perm" then
    for _, folder in ipairs(record[key] or {}) do
      parts[#parts + 1] = (folder.dir or "") .. ((folder.alias or "") ~= "" and (" as " .. folder.alias) or "")
    end
  elseif key == "ipmasks" or key == "filemasks" then
    for _, rule in ipairs(record[key] or {}) do
      parts[#parts + 1] = (form.on(rule.refuse) and "refuse " or "allow ") .. (rule.ip or rule.filename or "")
    end
  elseif key == "schedules" then
    for _, window in ipairs(record.schedules or {}) do
      parts[#parts + 1] = (WEEKDAY_NAMES[window.weekday] or "") .. " " .. (window.timefrom or "") .. "-" .. (window.timeto or "")
    end
  else
    parts[1] = tostring(record[key] == nil and "" or record[key])
  end
  local text = table.concat(parts, ", ")
  return text ~= "" and text or "nothing"
end

-- The form after a save refused for fields both the administrator and the server changed: the
-- record the server holds now with every change the administrator made kept, and for each field
-- both changed, by the key of the field that shows it, what the server holds.
local function kept_changes(web, admin, domain, shown, typed, now, conflicts)
  local record = prepared(now)
  for _, key in ipairs(typed_keys(web, admin, domain, shown, typed)) do
    record[key] = typed[key]
    if key == "max_quota" then
      record.quota_mb = typed.quota_mb
    end
  end
  local held = {}
  for _, key in ipairs(conflicts) do
    if key == "max_quota" then
      held.quota_mb = "Now on the server: " .. held_text(admin, "quota_mb", prepared(now)) .. "."
    else
      local label = LABELS[key] and not SECTIONS_KEYS[key] and ('"' .. LABELS[key] .. '" ') or ""
      held[key] = label .. (label ~= "" and "now on the server: " or "Now on the server: ") ..
        held_text(admin, key, prepared(now)) .. "."
    end
  end
  return record, held
end

-- Saves the form read over the record the page showed (`shown`). For an existing user the
-- server is told what was shown as well, and stores only what the form changed from it.
local function save(web, admin, domain, shown, fields, existing)
  local record, refusal = read_form(web, admin, shown, fields)
  record.username = existing and shown.username or (fields.username or ""):match("^%s*(.-)%s*$")
  record.password = ""
  if refusal then
    return nil, refusal, record
  end
  if record.username == "" then
    return nil, "Please enter a user name.", record
  end
  if not existing and c_UserExist(domain, record.username) then
    return nil, "A user of that name exists already.", record
  end
  -- Names that differ only in capitals are two accounts to the server and one to a person.
  if not existing then
    for _, line in ipairs(admin.lines(c_GetUserList(domain) or "")) do
      local other = line:match("^([^|]*)")
      if other:lower() == record.username:lower() then
        return nil, "A user " .. other .. " exists already; a name that differs only in capitals " ..
          "is easily taken for it. Choose another name.", record
      end
    end
  end
  if (fields.password or "") ~= "" then
    record.password = sha2(fields.password)
  elseif not existing then
    return nil, "Please enter a password for the new user.", record
  end
  -- The server stores a group name before its group exists (scripts rely on it); a person
  -- saving here more likely mistyped it.
  for _, item in ipairs(record.usergroups or {}) do
    local exists, why = c_GroupExist(domain, item.groupname or "")
    if why == "unreachable" then
      return nil, "The user was not saved: the account store cannot be reached.", record
    elseif not exists then
      return nil, "There is no group '" .. (item.groupname or "") ..
        "' in this domain; add it first or leave it out.", record
    end
  end
  local args, count = form.arguments(domain, ARGUMENTS, record)
  if existing then
    -- Read back through the form as it was shown, so both sets of values take the same shape.
    local base = read_form(web, admin, shown, {})
    base.username, base.password = record.username, ""
    args[count + 1] = (form.arguments(domain, ARGUMENTS, base))
    count = count + 1
  end
  local stored_ok, why, changed = c_AddUser(unpack(args, 1, count))
  record.password = nil
  -- The server answers true only once the store has written the record.
  if stored_ok == nil then
    return nil, "The server did not save the changes: your account may not change this domain.", record
  elseif not stored_ok then
    return nil, why or "The server did not save the user.", record, changed
  end
  local saved = c_GetUser(domain, record.username)
  if not saved then
    return nil, "The server did not save the user.", record
  end
  return saved, "Saved."
end

-- A warning when the account's home folder is not there: the login would fail.
local function home_warning(home)
  if not home or (home.dir or "") == "" then
    return "The user has no home folder; the user cannot sign in until one is set under Folders."
  end
  if not c_IsDir(home.dir) then
    return "The home folder " .. home.dir .. " does not exist; the user cannot sign in until " ..
      "it is created on the server."
  end
end

-- The server reads only RSA and DSA keys: their base64 text starts with this.
local KEY_MARKER = "AAAAB3N"
local MAX_KEY_FILE = 1024 * 1024

-- A warning when SFTP sign-in with a key is on but the key file gives no key the server reads.
local function key_warning(record)
  local path = record.ssh_pubkey_path or ""
  if not record.enable_ssh_pubkey_auth then
    return nil
  end
  -- With key sign-in on, SFTP asks for a key whichever the method, so none means no SFTP at all.
  local outcome = "the user cannot sign in over SFTP."
  if path == "" then
    return "SFTP sign-in with a public key is on, but no key file is named: " .. outcome
  end
  local file = io.open(path, "rb")
  if not file then
    return "The public key file " .. path .. " does not exist or cannot be read: " .. outcome
  end
  local text = file:read(MAX_KEY_FILE + 1) or ""
  file:close()
  if #text > MAX_KEY_FILE then
    return "The public key file " .. path .. " is larger than 1 MB and is not read: " .. outcome
  end
  if not text:find(KEY_MARKER, 1, true) then
    return "The public key file " .. path .. " holds no RSA (ssh-rsa) or DSA (ssh-dss) key, the only kinds " ..
      "the server reads (Ed25519 and ECDSA keys are not): " .. outcome
  end
end

-- `shown` is the record as the server held it when the values the form starts from were read;
-- the record itself by default. `held` marks the fields the server changed as well, by key,
-- with what it holds now.
local function page(web, admin, domain, record, existing, message, is_error, shown, held)
  local readonly = admin.readonly()
  shown = form.copy(shown or record)
  shown.password = nil
  record = prepared(record)
  held = held or {}
  local home, others = form.folders_apart(record)
  -- The marks of what shows as a list or a set of boxes go at the start of its section.
  local function notes(...)
    local parts = {}
    for _, key in ipairs({ ... }) do
      if held[key] then
        parts[#parts + 1] = form.held_note(key, held[key])
      end
    end
    return table.concat(parts)
  end
  local function section(id, title, name, extra, before)
    return form.section(id, title, name and SECTIONS[name] or {}, record, readonly, extra, before, held)
  end
  local database = form.database_store(domain)
  local speeds, unkept = form.kept_fields(SECTIONS.speeds, database)
  local speeds_section = form.section("speeds", "Speed limits", speeds, record, readonly,
    unkept and form.unkept_note(database, "a speed shared by all of a user's sessions",
      'the domain\'s options "Download speed per account" and "Upload speed per account" apply.') or nil,
    nil, held)
  local name_field
  if readonly then
    name_field = ""
  elseif existing then
    name_field = admin.field("username", "User name", record.username or "", "text", " readonly") ..
      admin.field("password", "New password (empty keeps the current one)", "", "password", ' autocomplete="new-password"')
  else
    name_field = admin.field("username", "User name", record.username or "", "text",
      ' required autocapitalize="none" spellcheck="false"') ..
      admin.field("password", "Password", "", "password", ' autocomplete="new-password"')
  end
  local sections =
    section("account", "Account", "account", notes("enable_expire", "expiretime", "usergroups") ..
      expiry_html(web, admin, record, readonly) .. groups_html(web, admin, domain, record, readonly), name_field) ..
    section("protocols-section", "Protocols", nil, notes("protocol_type") .. protocols_html(web, admin, record, readonly)) ..
    section("folders", "Folders", nil, notes("directories", "subdir_perm") .. form.home_html(home, readonly) ..
      form.list("folders", "virtual-folders", "Other folders", others, readonly,
        "Folders of the server shown to the user under another path.") ..
      form.list("subdirs", "subdir-permissions", "Rights of sub-folders", record.subdir_perm, readonly,
        "Rights that differ from their parent folder's.")) ..
    section("access", "Access", "access", notes("ipmasks", "filemasks") ..
      form.list("ipmasks", "address-rules", "Address rules", record.ipmasks, readonly,
        "Client addresses this user may or may not sign in from.") ..
      form.list("filemasks", "file-rules", "File name rules", record.filemasks, readonly,
        "Names of files the user may or may not transfer.")) ..
    section("schedule", "Sign-in times", "schedule", notes("schedules") ..
      form.list("schedules", "schedules", "Times", record.schedules, readonly)) ..
    section("sessions", "Sessions", "sessions") ..
    speeds_section ..
    section("quota", "Quota", "quota") ..
    section("volume", "Volume limits", "volume") ..
    section("ratio", "Credits", "ratio") ..
    section("keys", "SSH key", "keys") ..
    section("notes", "Notes", "notes") ..
    (existing and section("statistics", "Statistics", "statistics") or "")
  local title = existing and ("User " .. web.html(record.username)) or "New user"
  local body = "<h1>" .. title .. "</h1>" ..
    '<p><a href="' .. web.html(admin.link("/users.html", { { "domain", domain } })) .. '">All users of ' ..
    web.html(domain) .. "</a></p>"
  if readonly then
    body = body .. '<div id="user-view" class="record">' .. sections .. "</div>"
  else
    body = body .. '<form id="user-form" method="post" class="record">' ..
      (existing and ('<input type="hidden" name="shown" value="' .. web.html(form.encode(shown)) .. '">') or "") ..
      sections ..
      '<button id="save" type="submit" class="primary">Save</button></form>'
    if existing then
      body = body .. '<form method="post" class="danger" data-confirm="Delete this user? Its files stay on the server.">' ..
        '<input type="hidden" name="action" value="delete">' ..
        '<button id="delete" type="submit">Delete user</button></form>'
    end
  end
  local warnings = {}
  for _, warning in ipairs({ existing and home_warning(home) or false, existing and key_warning(record) or false }) do
    if warning then
      warnings[#warnings + 1] = warning
    end
  end
  local warning = #warnings > 0 and table.concat(warnings, " ") or nil
  if warning then
    message = message and (message .. " " .. warning) or warning
  end
  return admin.layout(existing and record.username or "New user", body,
    { message = message, error = is_error or warning ~= nil })
end

-- How many values a call answered, then the values: the account functions answer nothing to an
-- administrator who may not manage the domain, and nil to one who may when there is no such
-- account.
local function answered(...)
  return select("#", ...), ...
end

-- The page of a user that is not there (any more), with the way back to the domain's users.
local function gone_page(web, admin, domain, name, text)
  return admin.layout("User " .. name, "<h1>User " .. web.html(name) .. "</h1>" ..
    '<p><a id="users-link" class="button primary" href="' .. web.html(admin.link("/users.html", { { "domain", domain } })) ..
    '">All users of ' .. web.html(domain) .. "</a></p>", { message = text, error = true })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain or ""
  local name = query.name
  local user, existing = DEFAULTS, false
  if name and name ~= "" then
    local count, failure
    count, user, failure = answered(c_GetUser(domain, name))
    if failure == "unreachable" then
      return admin.layout("User", "<h1>User</h1>",
        { message = "The account store of this domain cannot be reached, so the user cannot be shown. " ..
          "Check that its database server runs, then reload this page.", error = true })
    end
    -- Whether the user exists is told only to an administrator of the domain.
    if not user and count == 0 then
      return admin.layout("User", "<h1>User</h1>",
        { message = "No such user, or you may not manage this domain.", error = true })
    end
    if not user and web.method() == "POST" then
      local fields = web.form(strContent)
      return gone_page(web, admin, domain, name, fields.action == "delete" and
        ("User " .. name .. " was deleted since you opened the page.") or
        ("User " .. name .. " was deleted since you opened the page; nothing was saved."))
    end
    if not user then
      return gone_page(web, admin, domain, name, "There is no user " .. name .. " in " .. domain .. ".")
    end
    existing = true
  end
  if not existing and admin.readonly() then
    return admin.layout("New user", "<h1>New user</h1>",
      { message = "A read-only administrator cannot add users.", error = true })
  end
  if web.method() ~= "POST" then
    -- A new user comes here once the server has stored it.
    if existing and query.created == "1" then
      return page(web, admin, domain, user, existing, "User " .. user.username .. " created.", false)
    end
    return page(web, admin, domain, user, existing)
  end
  local fields = web.form(strContent)
  if fields.action == "delete" and existing then
    local deleted, why = c_DeleteUser(domain, user.username)
    if deleted == false then
      return page(web, admin, domain, user, existing, why, true)
    end
    if c_UserExist(domain, user.username) then
      return page(web, admin, domain, user, existing,
        "The server did not delete the user: your account may not change this domain.", true)
    end
    return web.redirect(admin.link("/users.html", { { "domain", domain }, { "deleted", user.username } }))
  end
  -- The values the page showed; a request without them starts from the record as it is now.
  local shown = user
  if existing and fields.shown ~= nil then
    shown = form.decode(fields.shown)
    if not shown or shown.username ~= user.username then
      return page(web, admin, domain, user, existing,
        "Nothing was saved: the form arrived without the values it had shown. The page now shows " ..
        "what the server holds; make your changes again and save.", true)
    end
  end
  local saved, message, typed, changed = save(web, admin, domain, prepared(shown), fields, existing)
  if not saved and type(changed) == "table" then
    -- The form keeps every change typed, over what the server holds now, which it shows as the
    -- values it started from: saved again, what was typed in a marked field is stored.
    local now = c_GetUser(domain, user.username)
    if now then
      local kept, held = kept_changes(web, admin, domain, prepared(shown), typed, now, changed)
      return page(web, admin, domain, kept, existing, changed_meanwhile(changed, (fields.password or "") ~= ""), true,
        now, held)
    end
  end
  if not saved then
    -- Show what was entered, with the server's refusal.
    return page(web, admin, domain, typed, existing, message, true, shown)
  end
  if not existing then
    return web.redirect(admin.link("/user.html", { { "domain", domain }, { "name", saved.username }, { "created", "1" } }))
  end
  return page(web, admin, domain, saved, existing, message, false)
end
