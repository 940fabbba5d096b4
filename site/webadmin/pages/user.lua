-- One user: add or edit the name, password, account switch, home folder with its rights,
-- groups, speed limits, sessions and quota. Everything else of the record is passed back as
-- the server gave it, so a save changes only what the form shows.

local function b(value) return value and 1 or 0 end

-- Quotas are kept in bytes as whole numbers a double still counts exactly.
local MAX_QUOTA_MB = 2 ^ 53 / 1024 / 1024 - 1
local home_warning

local function list_of(items, fields)
  local list = {}
  for _, item in ipairs(items or {}) do
    local entry = {}
    for index, key in ipairs(fields) do
      entry[index] = item[key]
    end
    list[#list + 1] = entry
  end
  return list
end

-- The folders of a server table that are sub-directory permissions, as entries.
local function subdir_entries(admin, user)
  local entries = {}
  for _, folder in ipairs(user.subdir_perm or {}) do
    entries[#entries + 1] = admin.folder_entry(folder)
  end
  return entries
end

local function save(web, admin, domain, user, fields)
  local name = (user.username or fields.username or ""):match("^%s*(.-)%s*$")
  local numbers = {}
  for _, key in ipairs({ "max_download", "max_upload", "max_connection", "quota_mb" }) do
    numbers[key] = admin.number(fields[key])
    if numbers[key] == nil then
      return nil, "Limits and quota must be whole numbers of 0 or more."
    end
  end
  if name == "" then
    return nil, "Please enter a user name."
  end
  if not user.username and c_UserExist(domain, name) then
    return nil, "A user of that name exists already."
  end
  local password = ""
  if (fields.password or "") ~= "" then
    password = sha2(fields.password)
  elseif not user.username then
    return nil, "Please enter a password for the new user."
  end
  if numbers.quota_mb > MAX_QUOTA_MB then
    return nil, "The quota can be at most " .. string.format("%.0f", MAX_QUOTA_MB) .. " MB."
  end
  local stored, why = c_AddUser(domain, name, password, user.protocol_type or 63,
    b(user.enable_password ~= false), b(fields.enable_account == "1"),
    numbers.max_download, numbers.max_upload, numbers.max_connection,
    user.connect_timeout or 0, user.idle_timeout or 0, user.connect_per_ip or 0, user.pass_length or 0,
    b(user.show_hidden_file), b(user.change_pass), b(user.send_message),
    user.ratio_credit or 0, user.ratio_download or 1, user.ratio_upload or 1, user.ratio_count_method or 0,
    b(user.enable_ratio), user.current_quota or 0, numbers.quota_mb * 1024, b(fields.enable_quota == "1"),
    user.note_name or "", user.note_address or "", user.note_zip or "", user.note_phone or "",
    user.note_fax or "", user.note_email or "", user.note_memo or "",
    admin.folders_with_home(user, fields),
    list_of(user.ipmasks, { "ip", "refuse" }), list_of(user.filemasks, { "filename", "refuse" }),
    admin.names(fields.groups), b(user.enable_schedule),
    list_of(user.schedules, { "weekday", "timefrom", "timeto" }),
    user.limit_reset_type or 0, b(user.limit_enable_upload), user.cur_upload_size or 0, user.max_upload_size or 0,
    b(user.limit_enable_download), user.cur_download_size or 0, user.max_download_size or 0,
    b(user.enable_expire), user.expiretime or "", user.max_download_account or 0, user.max_upload_account or 0,
    user.ssh_pubkey_path or "", subdir_entries(admin, user), b(user.enable_ssh_pubkey_auth),
    user.ssh_auth_method and 1 or 0, b(user.enable_weblink), b(user.enable_uplink))
  -- The server answers true only once the store has written the record.
  if stored == nil then
    return nil, "The server did not save the changes: your account may not change this domain."
  elseif not stored then
    return nil, why or "The server did not save the user."
  end
  local saved = c_GetUser(domain, name)
  if not saved then
    return nil, "The server did not save the user."
  end
  return saved, "Saved."
end

-- A warning when the account's home folder is not there: the login would fail.
home_warning = function(home)
  if home and home.dir and home.dir ~= "" and not c_IsDir(home.dir) then
    return "The home folder " .. home.dir .. " does not exist; the user cannot sign in until " ..
      "it is created on the server."
  end
end

-- typed: the fields of a refused form, shown again so they can be corrected.
local function form(web, admin, domain, user, message, is_error, typed)
  typed = typed or {}
  local home = admin.home_folder(user) or { fileread = true, dirlist = true }
  local rights = {}
  for _, right in ipairs(admin.RIGHTS) do
    rights[#rights + 1] = admin.checkbox(right[1], right[2], home[right[1]])
  end
  local existing = user.username ~= nil
  local body = "<h1>" .. (existing and ("User " .. web.html(user.username)) or "New user") .. "</h1>" ..
    '<p><a href="' .. web.html(admin.link("/users.html", { { "domain", domain } })) .. '">All users of ' .. web.html(domain) .. "</a></p>" ..
    '<form id="user-form" method="post" class="record">' ..
    '<fieldset><legend>Account</legend>' ..
    admin.field("username", "User name", user.username or typed.username or "", "text",
                (existing and " readonly" or " required") .. ' autocapitalize="none" spellcheck="false"') ..
    admin.field("password", existing and "New password (empty keeps the current one)" or "Password", "", "password",
                ' autocomplete="new-password"') ..
    admin.checkbox("enable_account", "Account enabled", user.enable_account ~= false) ..
    admin.field("groups", "Groups (separated by commas)", typed.groups or admin.join(user.usergroups, "groupname")) ..
    "</fieldset>" ..
    '<fieldset><legend>Home folder</legend>' ..
    admin.field("home", "Folder on the server", typed.home or home.dir or "", "text", ' spellcheck="false"') ..
    '<div class="checks">' .. table.concat(rights) .. "</div></fieldset>" ..
    '<fieldset><legend>Limits</legend>' ..
    admin.field("max_download", "Download speed per session (KB/s, 0 = none)", typed.max_download or user.max_download or 0, "number", ' min="0"') ..
    admin.field("max_upload", "Upload speed per session (KB/s, 0 = none)", typed.max_upload or user.max_upload or 0, "number", ' min="0"') ..
    admin.field("max_connection", "Sessions at once (0 = none)", typed.max_connection or user.max_connection or 0, "number", ' min="0"') ..
    "</fieldset>" ..
    '<fieldset><legend>Quota</legend>' ..
    admin.checkbox("enable_quota", "Quota enabled", user.enable_quota) ..
    admin.field("quota_mb", "Quota (MB)", typed.quota_mb or math.floor((user.max_quota or 0) / 1024), "number", ' min="0"') ..
    (existing and ('<p class="muted">In use: ' .. math.floor((user.current_quota or 0) / 1024) .. " MB</p>") or "") ..
    "</fieldset>" ..
    '<button id="save" type="submit" class="primary">Save</button></form>'
  if existing then
    body = body .. '<form method="post" class="danger" data-confirm="Delete this user? Its files stay on the server.">' ..
      '<input type="hidden" name="action" value="delete">' ..
      '<button id="delete" type="submit">Delete user</button></form>'
  end
  local warning = existing and home_warning(admin.home_folder(user))
  if warning then
    message = message and (message .. " " .. warning) or warning
  end
  return admin.layout(existing and user.username or "New user", body,
    { message = message, error = is_error or warning ~= nil })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain or ""
  local name = query.name
  local user = {}
  if name and name ~= "" then
    user = c_GetUser(domain, name)
    if not user then
      return admin.layout("User", "<h1>User</h1>",
        { message = "No such user, or you may not manage this domain.", error = true })
    end
  end
  if web.method() ~= "POST" then
    return form(web, admin, domain, user)
  end
  local fields = web.form(strContent)
  if fields.action == "delete" and user.username then
    c_DeleteUser(domain, user.username)
    if c_UserExist(domain, user.username) then
      return form(web, admin, domain, user, "The server did not delete the user: your account may not change this domain.", true)
    end
    return web.redirect(admin.link("/users.html", { { "domain", domain } }))
  end
  local saved, message = save(web, admin, domain, user, fields)
  if not saved then
    -- Show what was entered, with the server's refusal.
    local shown = c_GetUser(domain, user.username or "") or {}
    if not shown.username then
      shown = { enable_account = fields.enable_account == "1" }
    end
    return form(web, admin, domain, shown, message, true, fields)
  end
  if not user.username then
    return web.redirect(admin.link("/user.html", { { "domain", domain }, { "name", saved.username } }))
  end
  return form(web, admin, domain, saved, message, false)
end
