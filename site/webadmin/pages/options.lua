-- The options of a domain (?domain=name), of the whole server (?scope=server) or of the
-- administration site (?scope=admin), in groups. Only changed values go to the server, and
-- what it did not take is named afterwards.

local function range(first, last)
  local list = {}
  for index = first, last do
    list[#list + 1] = index
  end
  return list
end

local function join(...)
  local list = {}
  for _, part in ipairs({ ... }) do
    for _, index in ipairs(type(part) == "table" and part or { part }) do
      list[#list + 1] = index
    end
  end
  return list
end

local GROUPS = {
  domain = {
    { "Sessions and speed limits", join(range(0, 7), 87, 88, 89, 91, 133, 150) },
    { "Passive mode", join(range(8, 15), 138, 152, 153, 154, 157) },
    { "Security", join(range(36, 42), 137, range(139, 143), range(145, 148), 159) },
    { "Messages", join(range(78, 85), 160, 161, 164) },
    { "Web client and links", { 46, 90, 149, 151, 158, 162, 163, 165 } },
    { "Transfers and features", join(16, range(27, 35), 43, 44, 45, 86, 134, 136, 144, 166, 167) },
    { "Account storage", join(range(17, 26), 155) },
    { "Logs", join(range(47, 77), 135) },
    { "Directory (Active Directory) accounts", range(92, 107) },
    { "LDAP accounts", range(108, 132) },
  },
  server = {
    { "Features", { 7, 8, 9, 12, 17, 18, 23, 24, 36 } },
    { "Speed and threads", { 10, 11, 13 } },
    { "Security and encryption", { 14, 15, 16, 25, 26, 32, 33, 27, 28, 29, 37 } },
    { "Files and folders", { 19, 20, 34, 35 } },
    { "Logs", join(range(0, 6), 21, 22, 30, 31) },
  },
  admin = {
    { "Site", { 2, 8, 6 } },
    { "Log", { 3, 4, 5 } },
  },
}

-- Options the page does not offer in its groups: the domain's on/off switch is the domain
-- page's start and stop, and the site's listener moves with its own form.
local ELSEWHERE = { domain = { [156] = true }, server = {}, admin = { [0] = true, [1] = true, [7] = true } }

local TEXT_AREAS = { "Mapping$", "Headers$", "^Welcome_Message$", "^SSH_Banner$", "Ciphers$", "Algos$" }

-- Names the general rule below would spell badly.
local LABELS = {
  SSLName = "Certificate of the site (certificate record name)", EnableSHA256 = "Store passwords as SHA-256",
  EnablePortUPnP = "Forward the site's port (UPnP)", AdminLogfileEnable = "Write the administration log to a file",
  AdminLogfileFileName = "Administration log file name", AdminLogfileMaxsize = "Largest administration log file",
  DisableSSLv3 = "Disable SSL 3", DisableTLSv1 = "Disable TLS 1.0", DisableTLSv1_1 = "Disable TLS 1.1",
  EnableFips = "FIPS mode", AllowFTPProtC = "Allow FTP PROT C", OpenSSLCiphers = "TLS ciphers",
  SFTPKexAlgos = "SFTP key exchange algorithms", SFTPEncAlgos = "SFTP ciphers", SFTPMacAlgos = "SFTP MAC algorithms",
  SSHLogPath = "SSH debug log path", SSHLogLevel = "SSH debug log level", DisableECDSAKey = "Disable the ECDSA host key",
  SFTPHostKey = "SFTP host key", EnableMFMT = "Allow MFMT", EnableEd2kLink = "Offer ed2k links",
  ServerPassword = "Server password", MaxThreadPool = "Worker threads", AutoRecovery = "Restart after a crash",
  Weblink_URL = "Address of web links (http:// or https://)",
}

local function label_of(name)
  if LABELS[name] then
    return LABELS[name]
  end
  local text = name:gsub("_", " "):gsub("(%l)(%u)", "%1 %2")
  return text:sub(1, 1):upper() .. text:sub(2):lower()
    :gsub("%f[%a]ssl%f[%A]", "SSL"):gsub("%f[%a]ssh%f[%A]", "SSH"):gsub("%f[%a]ftp%f[%A]", "FTP")
    :gsub("%f[%a]http%f[%A]", "HTTP"):gsub("%f[%a]https%f[%A]", "HTTPS"):gsub("%f[%a]ip%f[%A]", "IP")
    :gsub("%f[%a]ldap%f[%A]", "LDAP"):gsub("%f[%a]mysql%f[%A]", "MySQL"):gsub("%f[%a]odbc%f[%A]", "ODBC")
    :gsub("%f[%a]dns%f[%A]", "DNS"):gsub("%f[%a]upnp%f[%A]", "UPnP"):gsub("%f[%a]sfv%f[%A]", "SFV")
    :gsub("%f[%a]utf8%f[%A]", "UTF-8"):gsub("%f[%a]lua%f[%A]", "Lua"):gsub("%f[%a]dn%f[%A]", "DN")
end

-- Reading and writing one table; nil from a reader means the account may not read it.
local function store_of(scope, domain)
  if scope == "domain" then
    return {
      get_int = function(index) return c_GetOptionInt(domain, index) end,
      get_text = function(index) return c_GetOptionStr(domain, index) end,
      set_int = function(index, value) c_SetOptionInt(domain, index, value) end,
      set_text = function(index, value) c_SetOptionStr(domain, index, value) end,
    }
  elseif scope == "admin" then
    return {
      get_int = c_GetAdminOptionInt, get_text = c_GetAdminOptionStr,
      set_int = c_SetAdminOptionInt, set_text = c_SetAdminOptionStr,
    }
  end
  return {
    get_int = c_GetGlobalOptionInt, get_text = c_GetGlobalOptionStr,
    set_int = c_SetGlobalOptionInt, set_text = c_SetGlobalOptionStr,
  }
end

local function is_switch(entry)
  return entry.kind == "int" and entry.min == 0 and entry.max == 1
end

local function current(store, entry)
  if entry.kind == "int" then
    return store.get_int(entry.index)
  end
  return store.get_text(entry.index)
end

local function field_html(web, admin, entry, value, disabled)
  local id = "o" .. entry.index
  local label = label_of(entry.name)
  local off = disabled and " disabled" or ""
  if is_switch(entry) then
    return '<label class="check"><input type="checkbox" id="' .. id .. '" name="' .. id .. '" value="1"' ..
      (value == 1 and " checked" or "") .. off .. "> " .. web.html(label) .. "</label>"
  elseif entry.kind == "int" then
    local bounds = (entry.min and (' min="' .. entry.min .. '"') or "") .. (entry.max and (' max="' .. entry.max .. '"') or "")
    return '<div class="option">' .. admin.field(id, label, tostring(value), "number", bounds .. ' inputmode="numeric"' .. off) .. "</div>"
  elseif entry.secret then
    return '<div class="option">' .. admin.field(id, label, "", "password",
      ' autocomplete="new-password" placeholder="' .. (value ~= "" and "set; leave empty to keep it" or "not set") .. '"' .. off) .. "</div>"
  end
  for _, pattern in ipairs(TEXT_AREAS) do
    if entry.name:find(pattern) then
      return '<div class="option wide"><label for="' .. id .. '">' .. web.html(label) .. '</label><textarea id="' .. id ..
        '" name="' .. id .. '" rows="3" spellcheck="false"' .. off .. ">" .. web.html(value) .. "</textarea></div>"
    end
  end
  return '<div class="option">' .. admin.field(id, label, value, "text", ' spellcheck="false"' .. off) .. "</div>"
end

-- The value the form asks for, nil for no change, or false when the field is not valid.
local function wanted(entry, fields, value)
  local text = fields["o" .. entry.index]
  if is_switch(entry) then
    local on = text == "1" and 1 or 0
    return on ~= value and on or nil
  elseif entry.kind == "int" then
    local number = tonumber((text or ""):match("^%s*(.-)%s*$"))
    if not number or number ~= math.floor(number) then
      return false
    end
    return number ~= value and number or nil
  elseif entry.secret then
    return (text or "") ~= "" and text or nil
  end
  text = (text or ""):gsub("\r\n", "\n")
  return text ~= value and text or nil
end

local PASSIVE = { 8, 9, 10, 11, 12, 13, 14, 15 }

local function save(scope, domain, store, entries, fields)
  local changes, passive_changed = {}, false
  for _, entry in pairs(entries) do
    local value = current(store, entry)
    local new = wanted(entry, fields, value)
    if new == false then
      return nil, label_of(entry.name) .. " must be a whole number."
    end
    if new ~= nil then
      changes[#changes + 1] = { entry = entry, value = new, old = value }
      if scope == "domain" and entry.index >= 8 and entry.index <= 15 then
        passive_changed = true
      end
    end
  end
  if #changes == 0 then
    return {}, "Nothing changed."
  end
  local pending = {}
  for _, change in ipairs(changes) do
    pending[change.entry.index] = change.value
  end
  for _, change in ipairs(changes) do
    local index = change.entry.index
    if not (passive_changed and index >= 8 and index <= 15) then
      if change.entry.kind == "int" then
        store.set_int(index, change.value)
      else
        store.set_text(index, change.value)
      end
    end
  end
  if passive_changed then
    local values = {}
    for _, index in ipairs(PASSIVE) do
      local entry = entries[index]
      local value = pending[index]
      if value == nil then
        value = current(store, entry)
      end
      values[#values + 1] = value
    end
    c_SetDomainPasvOption(domain, values[1], values[3], values[4], values[5], values[2], values[6], values[7], values[8])
  end
  -- A value that stayed as it was was refused; one that changed otherwise was adjusted.
  -- What went through is named for the administration log, secrets without their value.
  local refused, adjusted, changed = {}, {}, {}
  for _, change in ipairs(changes) do
    local now = current(store, change.entry)
    if change.entry.secret then
      if now == "" then
        refused[#refused + 1] = label_of(change.entry.name)
      else
        changed[#changed + 1] = change.entry.name
      end
    elseif now == change.old then
      refused[#refused + 1] = label_of(change.entry.name)
    else
      if now ~= change.value then
        adjusted[#adjusted + 1] = label_of(change.entry.name)
      end
      changed[#changed + 1] = change.entry.name .. "=" .. tostring(now):gsub("%s+", " "):sub(1, 60)
    end
  end
  return refused, nil, adjusted, changed
end

local function listener_form(web, admin, disabled)
  local port = c_GetAdminOptionInt(0) or 0
  local secure = (c_GetAdminOptionInt(1) or 0) == 1
  local off = disabled and " disabled" or ""
  return '<form id="site-form" method="post" class="record"><input type="hidden" name="action" value="move">' ..
    "<fieldset><legend>Where the site listens</legend>" ..
    admin.field("site_port", "Port", tostring(port), "number", ' min="1" max="65535" inputmode="numeric"' .. off) ..
    admin.field("site_address", "Address (empty for all)", c_GetAdminOptionStr(7) or "", "text", ' spellcheck="false"' .. off) ..
    '<label class="check"><input type="checkbox" id="site_secure" name="site_secure" value="1"' .. (secure and " checked" or "") .. off ..
    "> HTTPS</label>" ..
    '<p class="muted">The site moves at once; the page then lives at the new address.</p></fieldset>' ..
    '<button id="move" type="submit"' .. off .. ">Move the site</button></form>"
end

local function page(web, admin, scope, domain, message, is_error)
  local store = store_of(scope, domain)
  local entries = {}
  for _, entry in ipairs(c_GetOptionTable(scope) or {}) do
    entries[entry.index] = entry
  end
  local title = scope == "domain" and ("Options of " .. domain) or (scope == "admin" and "Administration site options" or "Server options")
  local section = scope == "domain" and "/domains.html" or "/options.html"
  if entries[0] == nil or current(store, entries[0]) == nil then
    return admin.layout(title, "<h1>" .. web.html(title) .. "</h1>",
      { section = section, message = "There are no such options, or you may not see them.", error = true })
  end
  local disabled = admin.readonly() or admin.domain_admin()
  local shown, parts = {}, {}
  local groups = {}
  for _, group in ipairs(GROUPS[scope]) do
    groups[#groups + 1] = group
  end
  local rest = {}
  for index, entry in pairs(entries) do
    rest[#rest + 1] = index
  end
  table.sort(rest)
  for number, group in ipairs(groups) do
    local fields = {}
    for _, index in ipairs(group[2]) do
      local entry = entries[index]
      if entry and not shown[index] and not ELSEWHERE[scope][index] then
        shown[index] = true
        fields[#fields + 1] = field_html(web, admin, entry, current(store, entry), disabled)
      end
    end
    parts[#parts + 1] = '<details id="group-' .. number .. '"' .. (number == 1 and " open" or "") .. "><summary>" ..
      web.html(group[1]) .. '</summary><div class="options">' .. table.concat(fields) .. "</div></details>"
  end
  local others = {}
  for _, index in ipairs(rest) do
    if not shown[index] and not ELSEWHERE[scope][index] then
      others[#others + 1] = field_html(web, admin, entries[index], current(store, entries[index]), disabled)
    end
  end
  if #others > 0 then
    parts[#parts + 1] = '<details id="group-other"><summary>Other</summary><div class="options">' .. table.concat(others) .. "</div></details>"
  end
  local tabs = ""
  if scope ~= "domain" then
    tabs = '<div class="tools"><a class="button' .. (scope == "server" and " primary" or "") .. '" href="/options.html?scope=server">Server</a>' ..
      '<a id="admin-options" class="button' .. (scope == "admin" and " primary" or "") .. '" href="/options.html?scope=admin">Administration site</a></div>'
  else
    tabs = '<p><a href="' .. web.html(admin.link("/domain.html", { { "domain", domain } })) .. '">Back to the domain ' .. web.html(domain) .. "</a></p>"
  end
  local body = "<h1>" .. web.html(title) .. "</h1>" .. tabs ..
    (disabled and '<p class="muted">You can look at these options; your account may not change them.</p>' or "") ..
    '<form id="options-form" method="post" class="record options-form"><input type="hidden" name="action" value="save">' ..
    table.concat(parts) ..
    '<button id="save" type="submit" class="primary"' .. (disabled and " disabled" or "") .. ">Save changes</button></form>" ..
    (scope == "admin" and listener_form(web, admin, disabled) or "")
  return admin.layout(title, body, { section = section, message = message, error = is_error })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain
  local scope = domain and "domain" or (query.scope == "admin" and "admin" or "server")
  if web.method() ~= "POST" then
    return page(web, admin, scope, domain)
  end
  local fields = web.form(strContent)
  if fields.action == "move" and scope == "admin" then
    local port = tonumber(fields.site_port or "")
    local moved = port and c_ChangeAdminListener(port, fields.site_secure == "1", (fields.site_address or ""):match("^%s*(.-)%s*$"))
    if moved then
      admin.audit("moved the administration site to port " .. port .. ".")
      return page(web, admin, scope, domain, "The site now listens on port " .. port .. ".", false)
    end
    return page(web, admin, scope, domain, moved == nil and port and
      "The server did not move the site: your account may not change it." or
      "The site could not listen there; it stays where it is.", true)
  end
  local store = store_of(scope, domain)
  local entries = {}
  for _, entry in ipairs(c_GetOptionTable(scope) or {}) do
    if not ELSEWHERE[scope][entry.index] then
      entries[entry.index] = entry
    end
  end
  local refused, problem, adjusted, changed = save(scope, domain, store, entries, fields)
  if not refused then
    return page(web, admin, scope, domain, problem, true)
  end
  if problem then
    return page(web, admin, scope, domain, problem, false)
  end
  if changed and #changed > 0 then
    admin.audit("changed the " .. scope .. " options " .. table.concat(changed, ", ") .. ".", domain)
  end
  if #refused > 0 then
    return page(web, admin, scope, domain, "The server did not take every change (your account may not change " ..
      "these options, or it refused the value): " .. table.concat(refused, ", ") .. ".", true)
  end
  if #adjusted > 0 then
    return page(web, admin, scope, domain, "Saved. The server adjusted: " .. table.concat(adjusted, ", ") .. ".", false)
  end
  return page(web, admin, scope, domain, "Saved.", false)
end
