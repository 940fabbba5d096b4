-- The domains of the server: state, sessions and listeners of each, start and stop, and the
-- form that creates a domain with its first listeners.

local PORT_FIELDS = {
  { "ftp_port", "FTP" }, { "ftps_port", "FTPS (implicit TLS)" }, { "http_port", "HTTP" },
  { "https_port", "HTTPS" }, { "sftp_port", "SFTP" },
}

local function trimmed(text)
  return (text or ""):match("^%s*(.-)%s*$")
end

-- The ports of the form in c_AddDomain's order, -1 for an empty field; nil when one is wrong.
local function ports_of(fields)
  local ports = {}
  for _, field in ipairs(PORT_FIELDS) do
    local text = trimmed(fields[field[1]])
    local port = -1
    if text ~= "" then
      port = tonumber(text)
      if not port or port < 1 or port > 65535 or port ~= math.floor(port) then
        return nil
      end
    end
    ports[#ports + 1] = port
  end
  return ports
end

-- The server's limit, in bytes of the name.
local MAX_NAME_BYTES = 128

-- Passive ports: the lowest a domain may use, and the size of the default range (1024-1054).
local LOWEST_PASSIVE, HIGHEST_PASSIVE, DEFAULT_PASSIVE_PORTS = 1024, 65535, 31

local function option_index(name)
  for _, entry in ipairs(c_GetOptionTable("domain") or {}) do
    if entry.name == name then
      return entry.index
    end
  end
  return nil
end

-- The passive range of each domain, in the order of the list.
local function passive_ranges()
  local low_index, high_index = option_index("Min_Passive_Port"), option_index("Max_Passive_Port")
  local ranges = {}
  for _, name in ipairs(c_GetDomainList()) do
    local low = low_index and c_GetOptionInt(name, low_index)
    local high = high_index and c_GetOptionInt(name, high_index)
    if low and high then
      ranges[#ranges + 1] = { name = name, low = low, high = high }
    end
  end
  return ranges
end

-- The first range of the default size that no domain uses: a new domain beside others gets data
-- ports of its own unless the administrator chooses to share.
local function free_passive_range(ranges)
  local low = LOWEST_PASSIVE
  local moved = true
  while moved do
    moved = false
    for _, range in ipairs(ranges) do
      if low <= range.high and low + DEFAULT_PASSIVE_PORTS - 1 >= range.low then
        low = range.high + 1
        moved = true
      end
    end
  end
  if low + DEFAULT_PASSIVE_PORTS - 1 > HIGHEST_PASSIVE then
    return LOWEST_PASSIVE, LOWEST_PASSIVE + DEFAULT_PASSIVE_PORTS - 1
  end
  return low, low + DEFAULT_PASSIVE_PORTS - 1
end

-- The passive range of the form (a free one where it names none), or nil and why.
local function passive_of(fields)
  if trimmed(fields.passive_low) == "" and trimmed(fields.passive_high) == "" then
    return free_passive_range(passive_ranges())
  end
  local low, high = tonumber(trimmed(fields.passive_low)), tonumber(trimmed(fields.passive_high))
  if not low or not high or low ~= math.floor(low) or high ~= math.floor(high) or
     low < LOWEST_PASSIVE or high > HIGHEST_PASSIVE then
    return nil, "Passive ports are numbers from " .. LOWEST_PASSIVE .. " to " .. HIGHEST_PASSIVE .. "."
  end
  if low > high then
    return nil, "The passive ports go from the lowest to the highest: " .. low .. " is above " .. high .. "."
  end
  return low, high
end

local function create(web, admin, fields)
  local name = trimmed(fields.name)
  if name == "" then
    return "Please enter a domain name."
  end
  -- The server would drop these characters and create the domain under another name, or refuses
  -- them in a folder name.
  local forbidden = name:match('[/\\,:*?"<>|]')
  if forbidden then
    return "A domain name may not hold \"" .. forbidden .. "\": it names a folder of the server. " ..
      "Use letters, digits, dots and hyphens, as in files.example.com."
  end
  if name:find("%c") then
    return "A domain name may not hold control characters such as tabs or line breaks."
  end
  if #name > MAX_NAME_BYTES then
    return "A domain name may be at most " .. MAX_NAME_BYTES .. " bytes long (a letter outside A to Z " ..
      "takes two or more); this one has " .. #name .. "."
  end
  if name:sub(1, 1) == "_" or name == "." or name == ".." then
    return "A domain name may not start with \"_\" or be \".\" or \"..\": the server keeps such folders for itself."
  end
  local ports = ports_of(fields)
  if not ports then
    return "Ports are numbers from 1 to 65535; leave a field empty for no listener."
  end
  local address = trimmed(fields.address)
  if address == "" then
    address = "*"
  end
  local passive_low, passive_high = passive_of(fields)
  if not passive_low then
    return passive_high
  end
  local result, why = c_AddDomain(name, address, ports[1], ports[2], ports[3], ports[4], ports[5])
  if result == nil then
    return "The server did not create the domain: your account may not change domains."
  elseif result == 2 then
    return "A domain of that name exists already."
  elseif result ~= 1 and why then
    -- A domain whose files could not be written is not made; the reason is the server's own.
    return why:find("could not be stored", 1, true) and (why .. " The domain was not made.") or
      ("The server refused the domain: " .. why)
  elseif result ~= 1 then
    return "The server refused the domain: the name cannot be used (names may not start with " ..
      "\"_\" or be \".\" or \"..\"), or a listener's address or port is wrong."
  end
  -- The new domain starts on the default range; the highest goes first when the range moves up,
  -- so that the two never cross.
  local low_index, high_index = option_index("Min_Passive_Port"), option_index("Max_Passive_Port")
  local order = passive_low > (c_GetOptionInt(name, high_index) or 0) and
    { { high_index, passive_high }, { low_index, passive_low } } or
    { { low_index, passive_low }, { high_index, passive_high } }
  for _, step in ipairs(order) do
    local done, problem = c_SetOptionInt(name, step[1], step[2])
    if done ~= true then
      return "The domain " .. name .. " was made, but its passive ports were not stored" ..
        (problem and (": " .. problem) or ".") .. " Set them in its options, group “FTP passive and active mode”."
    end
  end
  return nil, name
end

local function switch(admin, fields)
  local name = fields.domain or ""
  local before = c_IsDomainOnline(name)
  local _, why
  if fields.action == "start" then
    _, why = c_StartDomain(name)
  else
    _, why = c_StopDomain(name, 0)
  end
  if c_IsDomainOnline(name) == before then
    -- The server's own reason, such as a settings file that cannot be read.
    if why then
      return why
    end
    if fields.action == "start" and not admin.readonly() and not admin.domain_admin() then
      -- A full administrator may start it: the server refused for a reason of its own.
      return "The server did not start the domain " .. name .. ". The system log says why, such as " ..
        "a settings file that cannot be read, with its line and column."
    end
    return "The server did not " .. (fields.action == "start" and "start" or "stop") ..
      " the domain: your account may not change it."
  end
  if why then
    return "Domain " .. name .. (before and " stopped" or " started") .. " for now. " .. why ..
      " At the next start of the server it is " .. (before and "started" or "stopped") .. " again."
  end
  return nil
end

-- The listeners as text, and how many of them do not listen.
local function listener_summary(name)
  local kinds = { ["1"] = "FTP", ["2"] = "FTPS", ["3"] = "HTTP", ["4"] = "HTTPS", ["5"] = "SFTP" }
  local parts, idle = {}, 0
  for _, row in ipairs(c_GetListenerList(name) or {}) do
    local everywhere = row.Ip_Address == "*" or row.Ip_Address:find("All IPv", 1, true)
    parts[#parts + 1] = (kinds[row.Type] or "?") .. " " .. row.Port .. (everywhere and " (every interface)" or "")
    if not row.Is_Listening then
      idle = idle + 1
    end
  end
  return table.concat(parts, ", "), idle
end

-- Running with a port that did not open, or with an account store that does not answer (every
-- login is refused then), is not the same as running.
local function state_badge(web, online, idle, store_down_since, outage_began, outage_ended)
  if not online then
    return '<span class="badge off">stopped</span>'
  end
  local badge
  if idle > 0 then
    badge = '<span class="badge off">running, ' .. idle .. (idle == 1 and " listener" or " listeners") ..
      " not listening</span>"
  else
    badge = '<span class="badge on">running</span>'
  end
  if store_down_since then
    badge = badge .. ' <span class="store-down">Account store unreachable since ' ..
      web.html(os.date("%Y-%m-%d %H:%M:%S", store_down_since)) .. ": logins are refused.</span>"
  elseif outage_ended then
    badge = badge .. ' <span class="store-back">Account store answers again since ' ..
      web.html(os.date("%Y-%m-%d %H:%M:%S", outage_ended)) .. " (unreachable from " ..
      web.html(os.date("%Y-%m-%d %H:%M:%S", outage_began)) .. ").</span>"
  end
  return badge
end

-- The passive range of the new domain: a free one to start with, and the ranges the other
-- domains use beside it, so that sharing one is a choice.
local function passive_fields(web, admin, fields)
  local ranges = passive_ranges()
  local low, high = free_passive_range(ranges)
  local used = {}
  for _, range in ipairs(ranges) do
    used[#used + 1] = web.html(range.name) .. " " .. range.low .. "-" .. range.high
  end
  local number = ' min="' .. LOWEST_PASSIVE .. '" max="' .. HIGHEST_PASSIVE .. '" inputmode="numeric" required aria-describedby="passive-hint"'
  return '<div class="ports">' ..
    "<div>" .. admin.field("passive_low", "Lowest passive port", fields.passive_low or tostring(low), "number", number) .. "</div>" ..
    "<div>" .. admin.field("passive_high", "Highest passive port", fields.passive_high or tostring(high), "number", number) .. "</div>" ..
    "</div>" ..
    '<p id="passive-hint" class="muted">FTP and FTPS data connections (every listing, upload and download) ' ..
    "use these ports; a firewall must let them in. Domains that share a range take turns in its ports." ..
    (#used > 0 and (" In use: " .. table.concat(used, ", ") .. ".") or "") .. "</p>"
end

local function page(web, admin, message, is_error, fields)
  fields = fields or {}
  local full = not admin.readonly() and not admin.domain_admin()
  local rows = {}
  for _, name in ipairs(c_GetDomainList()) do
    local online = c_IsDomainOnline(name)
    local toggle = ""
    if full then
      toggle = '<form method="post" class="row-action"' ..
        (online and (' data-confirm="Stop ' .. web.html(name) .. '? Its sessions end now."') or "") .. '>' ..
        '<input type="hidden" name="domain" value="' .. web.html(name) .. '">' ..
        '<input type="hidden" name="action" value="' .. (online and "stop" or "start") .. '">' ..
        '<button type="submit" id="' .. (online and "stop-" or "start-") .. web.html(name) .. '">' ..
        (online and "Stop" or "Start") .. "</button></form>"
    end
    local summary, idle = listener_summary(name)
    local store_down_since, outage_began, outage_ended
    if online then
      store_down_since, outage_began, outage_ended = c_GetAccountStoreOutage(name)
    end
    rows[#rows + 1] = '<tr><td><a class="name" href="' .. web.html(admin.link("/domain.html", { { "domain", name } })) .. '">' ..
      web.html(name) .. "</a></td>" ..
      "<td>" .. web.html(summary) .. "</td>" ..
      '<td class="state">' .. state_badge(web, online, idle, store_down_since, outage_began, outage_ended) .. "</td>" ..
      '<td data-sort="' .. tostring(c_GetSessionCount(name) or 0) .. '">' .. tostring(c_GetSessionCount(name) or 0) .. "</td>" ..
      "<td>" .. toggle .. "</td></tr>"
  end
  local body = "<h1>Domains</h1>" ..
    '<div class="tools"><input id="filter" type="search" placeholder="Filter by name" aria-label="Filter by name"></div>' ..
    '<table id="domain-list" class="listing sortable filterable"><thead><tr>' ..
    '<th><button type="button">Name</button></th><th><button type="button">Listeners</button></th>' ..
    '<th><button type="button">State</button></th><th><button type="button">Sessions</button></th><th></th>' ..
    "</tr></thead><tbody>" .. table.concat(rows) .. "</tbody></table>" ..
    (#rows == 0 and '<p class="muted">No domains yet.</p>' or "")
  if full then
    local ports = {}
    for _, field in ipairs(PORT_FIELDS) do
      ports[#ports + 1] = '<div>' .. admin.field(field[1], field[2], fields[field[1]] or "", "number",
        ' min="1" max="65535" inputmode="numeric"') .. "</div>"
    end
    body = body .. '<form id="domain-form" method="post" class="record"><input type="hidden" name="action" value="create">' ..
      "<fieldset><legend>New domain</legend>" ..
      admin.field("name", "Domain name", fields.name or "", "text", ' required autocapitalize="none" spellcheck="false"') ..
      admin.field("address", "Listen on address (* for all)", fields.address or "*", "text", ' spellcheck="false" aria-describedby="address-hint"') ..
      admin.every_interface_hint() ..
      '<p class="muted">Give a port for each listener the domain should have; leave the others empty.</p>' ..
      '<div class="ports">' .. table.concat(ports) .. "</div>" ..
      passive_fields(web, admin, fields) .. "</fieldset>" ..
      '<button id="create" type="submit" class="primary">Create domain</button></form>'
  end
  return admin.layout("Domains", body, { section = "/domains.html", message = message, error = is_error })
end

-- The domain page sends a deleted domain here; said only while no domain of that name exists.
local function deleted_message(name)
  if not name or name == "" then
    return nil
  end
  for _, listed in ipairs(c_GetDomainList()) do
    if listed == name then
      return nil
    end
  end
  return "Domain " .. name .. " deleted, with its accounts and settings; users' files stay on the server."
end

return function(web, admin)
  if web.method() ~= "POST" then
    return page(web, admin, deleted_message(admin.query().deleted), false)
  end
  local fields = web.form(strContent)
  if fields.action == "create" then
    local problem, name = create(web, admin, fields)
    if problem then
      return page(web, admin, problem, true, fields)
    end
    return web.redirect(admin.link("/domain.html", { { "domain", name }, { "created", "1" } }))
  end
  local problem = switch(admin, fields)
  if problem then
    return page(web, admin, problem, true)
  end
  return web.redirect("/domains.html")
end
