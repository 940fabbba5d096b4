-- One domain: its state with start and stop, its listeners with the form that adds one, the
-- ways to its accounts, options and event handlers, and deletion.

local TYPES = {
  { "1", "FTP" }, { "2", "FTPS (implicit TLS)" }, { "3", "HTTP" }, { "4", "HTTPS" }, { "5", "SFTP" },
}

local RESULTS = {
  [1] = "The address is neither * nor an address of this computer.",
  [2] = "Ports go from 1 to 65535.",
  [3] = "There is no such listener any more.",
  [4] = "The domain has a listener of that type, address and port already.",
  [99] = "The server could not apply the change.",
}

local function type_name(value)
  for _, entry in ipairs(TYPES) do
    if entry[1] == tostring(value) then
      return entry[2]
    end
  end
  return "?"
end

local function trimmed(text)
  return (text or ""):match("^%s*(.-)%s*$")
end

-- Addresses meaning every interface of the computer.
local function every_interface(address)
  return address == "*" or address:find("All IPv4 addresses", 1, true) or address:find("All IPv6 addresses", 1, true)
end

local EVERY = "Every interface: reachable from every network this computer is on."

-- The address as configured, with the addresses the port is really open on.
local function address_cell(web, row)
  local cell = web.html(row.Ip_Address)
  if every_interface(row.Ip_Address) then
    cell = cell .. ' <span class="badge warn" title="' .. EVERY .. '">every interface</span>'
  end
  local open = (row.Listen_Addresses or ""):gsub(",", ", ")
  if row.Is_Listening and open ~= "" and open ~= row.Ip_Address then
    cell = cell .. '<span class="addresses muted">open on ' .. web.html(open) .. "</span>"
  end
  return cell
end

-- The likely reasons a port did not open, for the ports named.
local function why_not_open(ports)
  local low = false
  for _, port in ipairs(ports) do
    low = low or tonumber(port) < 1024
  end
  return "another program may hold the port, or the address is not one of this computer" ..
    (low and "; ports below 1024 open only when the server runs with the right to open them." or ".")
end

local REFUSED = "The server did not make the change: your account may not change domains."

-- Carries out one form; the message and whether it tells of a failure, or a redirect.
local function act(web, admin, domain, fields)
  if fields.action == "add-listener" then
    local port = tonumber(trimmed(fields.port))
    if not port or port ~= math.floor(port) then
      return "Please enter the port as a number.", true
    end
    local address = trimmed(fields.address)
    local result, why = c_AddListener(domain, tonumber(fields.type) or 0, address == "" and "*" or address, port, "", 0, true)
    if result == nil then
      return REFUSED, true
    elseif result ~= 0 then
      return why or RESULTS[result] or "The server refused the listener.", true
    end
    admin.audit("added a listener: " .. type_name(fields.type) .. " on " .. (address == "" and "*" or address) ..
      " port " .. port, domain)
    if not c_IsDomainOnline(domain) then
      return "Listener added. The domain is stopped; the listener opens its port when the domain starts.", false
    end
    -- The server binds the port before it answers, so the row tells the real outcome.
    for _, row in ipairs(c_GetListenerList(domain) or {}) do
      if tonumber(row.Type) == tonumber(fields.type) and tonumber(row.Port) == port and
         row.Ip_Address == (address == "" and "*" or address) then
        if row.Is_Listening then
          return "Listener added; it listens on port " .. port .. ".", false
        end
        return "Listener added, but it could not open port " .. port .. ": " .. why_not_open({ port }) ..
          " The server keeps trying.", true
      end
    end
    return "Listener added.", false
  elseif fields.action == "delete-listener" then
    local removed
    for _, row in ipairs(c_GetListenerList(domain) or {}) do
      if row.ID == fields.id then
        removed = type_name(row.Type) .. " on " .. row.Ip_Address .. " port " .. row.Port
      end
    end
    local result, why = c_DeleteListener(domain, tonumber(fields.id) or -1)
    if result == nil then
      return REFUSED, true
    elseif result ~= 0 then
      return why or RESULTS[result] or "The server did not remove the listener.", true
    end
    admin.audit("removed a listener: " .. (removed or ("number " .. (fields.id or ""))), domain)
    return "Listener removed.", false
  elseif fields.action == "start" or fields.action == "stop" then
    local before = c_IsDomainOnline(domain)
    local _, why
    if fields.action == "start" then
      _, why = c_StartDomain(domain)
    else
      _, why = c_StopDomain(domain, tonumber(fields.mode) or 0)
    end
    if c_IsDomainOnline(domain) == before then
      -- The server's own reason, such as a settings file that cannot be read.
      return why or REFUSED, true
    end
    local done = fields.action == "start" and "Domain started" or "Domain stopped"
    if why then
      return done .. " for now. " .. why .. " At the next start of the server it is " ..
        (before and "started" or "stopped") .. " again.", true
    end
    return done .. ".", false
  elseif fields.action == "delete" then
    if fields.confirm ~= "1" then
      return "Tick the box to confirm that the domain, its accounts and its settings go. Users' files stay on the server.", true
    end
    local result = c_DeleteDomain(domain)
    if result == 1 then
      return nil, false, web.redirect(admin.link("/domains.html", { { "deleted", domain } }))
    end
    return result == nil and REFUSED or "The server could not delete the domain.", true
  end
  return nil
end

local function page(web, admin, domain, message, is_error, typed)
  typed = typed or {}
  local listeners = c_GetListenerList(domain)
  if listeners == nil then
    return admin.layout("Domain", "<h1>Domain</h1>",
      { section = "/domains.html", message = "The domain does not exist or you may not manage it.", error = true })
  end
  local full = not admin.readonly() and not admin.domain_admin()
  local online = c_IsDomainOnline(domain)
  local sessions = c_GetSessionCount(domain) or 0
  local rows = {}
  for _, row in ipairs(listeners) do
    local remove = ""
    if full then
      remove = '<form method="post" class="row-action" data-confirm="Remove the listener on port ' .. web.html(row.Port) .. '?">' ..
        '<input type="hidden" name="action" value="delete-listener">' ..
        '<input type="hidden" name="id" value="' .. web.html(row.ID) .. '">' ..
        '<button type="submit" class="remove" aria-label="Remove the listener on port ' .. web.html(row.Port) .. '">Remove</button></form>'
    end
    rows[#rows + 1] = '<tr><td>' .. web.html(type_name(row.Type)) .. "</td><td>" .. address_cell(web, row) ..
      '</td><td class="port">' .. web.html(row.Port) .. "</td><td>" ..
      (row.Is_Listening and '<span class="badge on">listening</span>' or '<span class="badge off">not listening</span>') ..
      "</td><td>" .. remove .. "</td></tr>"
  end
  local idle, idle_ports = {}, {}
  for _, row in ipairs(listeners) do
    if not row.Is_Listening then
      idle[#idle + 1] = type_name(row.Type) .. " on port " .. row.Port
      idle_ports[#idle_ports + 1] = row.Port
    end
  end
  -- The answer to adding a listener has already named a port that did not open.
  if online and #idle > 0 and not (is_error and message and message:find("could not open port", 1, true)) then
    local warning = "The domain runs, but these listeners could not open their port: " ..
      table.concat(idle, ", ") .. ". Perhaps " .. why_not_open(idle_ports) .. " The server keeps trying."
    message = message and (message .. " " .. warning) or warning
    is_error = true
  end
  -- Every login is refused while the account store does not answer; the listeners alone do not
  -- show it.
  local store_down_since, outage_began, outage_ended
  if online then
    store_down_since, outage_began, outage_ended = c_GetAccountStoreOutage(domain)
  end
  if store_down_since then
    local warning = "The domain runs, but its account store cannot be reached since " ..
      os.date("%Y-%m-%d %H:%M:%S", store_down_since) .. ": every login is refused until it answers. " ..
      "The domain log says why; the server tries the store again every few seconds."
    message = message and (message .. " " .. warning) or warning
    is_error = true
  end
  local store_back = ""
  if not store_down_since and outage_ended then
    store_back = '<span class="store-back">The account store answers again since ' ..
      web.html(os.date("%Y-%m-%d %H:%M:%S", outage_ended)) .. "; it was unreachable from " ..
      web.html(os.date("%Y-%m-%d %H:%M:%S", outage_began)) .. ".</span>"
  end
  local link = function(page_name, label, id)
    return '<a id="' .. id .. '" class="button" href="' .. web.html(admin.link(page_name, { { "domain", domain } })) .. '">' .. label .. "</a>"
  end
  local state = '<section class="panel"><p id="state">' ..
    (online and '<span class="badge on">running</span>' or '<span class="badge off">stopped</span>') ..
    ' <span class="muted">' .. sessions .. (sessions == 1 and " session" or " sessions") .. "</span>" ..
    store_back .. "</p>"
  if full then
    local ask = online and ' data-confirm="Stop the domain? Its sessions end now."' or ""
    state = state .. '<form method="post" class="inline"' .. ask .. '>' ..
      '<input type="hidden" name="action" value="' .. (online and "stop" or "start") .. '">' ..
      (online and '<input type="hidden" name="mode" value="0">' or "") ..
      '<button id="' .. (online and "stop" or "start") .. '" type="submit">' .. (online and "Stop, ending its sessions" or "Start") .. "</button></form>"
  end
  state = state .. "</section>"
  local body = "<h1>Domain " .. web.html(domain) .. "</h1>" .. state ..
    '<div class="tools">' .. link("/users.html", "Users", "users") .. link("/groups.html", "Groups", "groups") ..
    link("/options.html", "Options", "options") .. link("/events.html", "Event handlers", "events") .. "</div>" ..
    "<h2>Listeners</h2>" ..
    '<table id="listeners" class="listing"><thead><tr><th>Type</th><th>Address</th><th>Port</th><th>State</th><th></th></tr></thead><tbody>' ..
    table.concat(rows) .. "</tbody></table>" ..
    (#rows == 0 and '<p class="muted">No listeners: nobody can connect to this domain.</p>' or "")
  if full then
    local options = {}
    for _, entry in ipairs(TYPES) do
      options[#options + 1] = '<option value="' .. entry[1] .. '"' .. (typed.type == entry[1] and " selected" or "") .. ">" ..
        entry[2] .. "</option>"
    end
    body = body .. '<form id="listener-form" method="post" class="record"><input type="hidden" name="action" value="add-listener">' ..
      "<fieldset><legend>Add a listener</legend>" ..
      '<label for="type">Type</label><select id="type" name="type">' .. table.concat(options) .. "</select>" ..
      admin.field("address", "Address (* for all)", typed.address or "*", "text", ' spellcheck="false" aria-describedby="address-hint"') ..
      admin.every_interface_hint() ..
      admin.field("port", "Port", typed.port or "", "number", ' min="1" max="65535" required inputmode="numeric"') ..
      "</fieldset>" .. '<button id="add-listener" type="submit" class="primary">Add listener</button></form>' ..
      '<form method="post" class="danger" data-confirm="Delete this domain? Its users\' files stay on the server.">' ..
      '<input type="hidden" name="action" value="delete">' ..
      admin.checkbox("confirm", "Delete this domain with its accounts and settings (users' files stay on the server)", false) ..
      '<button id="delete" type="submit">Delete domain</button></form>'
  end
  return admin.layout("Domain " .. domain, body, { section = "/domains.html", message = message, error = is_error })
end

return function(web, admin)
  local domain = admin.query().domain or ""
  if web.method() ~= "POST" then
    -- The domains page sends a new domain here once the server has created it.
    if admin.query().created == "1" and c_GetListenerList(domain) then
      return page(web, admin, domain, "Domain " .. domain .. " created.", false)
    end
    return page(web, admin, domain)
  end
  local message, is_error, redirect = act(web, admin, domain, web.form(strContent))
  if redirect then
    return redirect
  end
  -- A refused listener comes back as it was typed.
  local fields = web.form(strContent)
  return page(web, admin, domain, message, is_error, (is_error and fields.action == "add-listener") and fields or nil)
end
