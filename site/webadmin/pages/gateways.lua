-- Relay gateways that take listeners on the server's behalf: the list with the state of each
-- link, one gateway's settings, and removal. An enabled gateway is stored only when a test login
-- there succeeds. The password is never shown; an empty field keeps the stored one.

local records = require "AdminRecords"

local function save(fields)
  local host = records.trim(fields.host)
  if host == "" or host:find("[%s/]") then
    return "Please enter the gateway's address.", true
  end
  local port = tonumber(fields.port)
  if not port or port < 1 or port > 65535 or port ~= math.floor(port) then
    return "Please enter a port from 1 to 65535.", true
  end
  local password = fields.password or ""
  local stored = c_GetGateway(host)
  if password == "" and stored then
    password = stored.gateway_password or ""
  end
  local saved, why = c_AddGateway(host, tostring(port), password, records.trim(fields.description),
    fields.enable == "1" and 1 or 0, fields.failover == "1" and 1 or 0, fields.singleip == "1" and 1 or 0,
    records.trim(fields.fingerprint))
  if saved == nil then
    return records.REFUSED, true
  end
  if not saved and why then
    return why .. " Nothing was changed.", true
  end
  if not saved then
    return "The gateway did not accept the test login; nothing was changed.", true
  end
  return "Gateway " .. host .. " saved."
end

local function delete(fields)
  local deleted, why = c_DeleteGateway(fields.host or "")
  if deleted == nil then
    return records.REFUSED, true
  end
  if not deleted then
    return why or "There is no such gateway.", true
  end
  return "Gateway " .. fields.host .. " removed."
end

local ACTIONS = { save = save, delete = delete }

-- The gateway as the form sent it, to show again after a refusal.
local function typed_record(fields)
  return {
    gateway_port = fields.port or "", gateway_description = fields.description or "",
    gateway_fingerprint = fields.fingerprint or "", gateway_enable = fields.enable == "1",
    gateway_failover = fields.failover == "1", gateway_singleip = fields.singleip == "1",
  }
end

local function form(web, host, record, existing)
  record = record or { gateway_enable = true }
  if existing == nil then
    existing = host ~= ""
  end
  return '<form id="gateway-form" method="post" class="record"><input type="hidden" name="action" value="save">' ..
    "<fieldset><legend>" .. (existing and ("Gateway " .. web.html(host)) or "New gateway") .. "</legend>" ..
    records.input("host", "host", "Gateway address", host, "text", existing and " readonly" or ' required spellcheck="false"') ..
    records.input("port", "port", "Port", record.gateway_port or "", "number", ' required min="1" max="65535"') ..
    records.input("password", "password", existing and "Password (empty keeps the stored one)" or "Password", "",
      "password", ' autocomplete="new-password"') ..
    records.input("description", "description", "Description", record.gateway_description) ..
    records.input("fingerprint", "fingerprint", "SHA-256 fingerprint of its certificate (empty: one the system trusts for the address, or else the first one it shows is pinned)",
      record.gateway_fingerprint, "text", ' spellcheck="false"') ..
    '<div class="checks">' ..
    records.check("enable", "enable", "Enabled", record.gateway_enable) ..
    records.check("failover", "failover", "Failover", record.gateway_failover) ..
    records.check("singleip", "singleip", "Listen on a single address", record.gateway_singleip) ..
    "</div></fieldset>" ..
    '<button id="save" type="submit" class="primary">Save</button></form>'
end

return function(web, admin)
  local may_change = not admin.readonly() and not admin.domain_admin()
  local query = admin.query()
  local message, is_error
  local fields = {}
  if web.method() == "POST" then
    fields = web.form(strContent)
    message, is_error = records.dispatch(ACTIONS, fields, "gateways")
  end
  local rows = {}
  local refusals = {}
  for _, row in ipairs(c_GetGatewayList() or {}) do
    local host = web.html(row.gateway_host)
    local refused = row.gateway_refused_certificate or ""
    if refused ~= "" then
      refusals[#refusals + 1] = '<p class="message error refused-certificate" role="alert" data-host="' .. host .. '">' ..
        "Gateway " .. host .. " showed a certificate that is not the pinned one (SHA-256 " .. web.html(refused) ..
        "), so its link is refused. If its certificate was replaced on purpose, enter the new fingerprint in its settings.</p>"
    end
    rows[#rows + 1] = "<tr><td>" ..
      (may_change and ('<a href="' .. web.html(admin.link("/gateways.html", { { "host", row.gateway_host } })) .. '">' .. host .. "</a>")
        or host) .. "</td><td>" .. records.state(row.gateway_enable, "Enabled", "Disabled") ..
      "</td><td>" .. (refused ~= "" and records.state(false, "", "Certificate refused")
        or records.state(row.gateway_running, "Connected", "Not connected")) .. "</td>" ..
      (may_change and ("<td>" .. records.row_button("delete", "host", row.gateway_host, "Remove " .. row.gateway_host, "Remove",
        "Remove the gateway " .. row.gateway_host .. "?") .. "</td>") or "") .. "</tr>"
  end
  local body = "<h1>Relay gateways</h1>" .. table.concat(refusals) ..
    (may_change and '<div class="tools"><a id="add-gateway" class="button" href="/gateways.html">Add gateway</a></div>'
      or '<p class="muted" id="view-only">You may see the gateways and their links; their settings hold a password, so only a full administrator opens them.</p>') ..
    '<table id="gateways" class="listing sortable records"><thead><tr><th><button type="button">Address</button></th>' ..
    '<th><button type="button">Enabled</button></th><th><button type="button">Link</button></th>' ..
    (may_change and "<th>Action</th>" or "") .. "</tr></thead><tbody>" ..
    table.concat(rows) .. "</tbody></table>" .. (#rows == 0 and '<p class="muted">No gateways yet.</p>' or "")
  if may_change then
    local selected = records.trim(fields.action == "delete" and "" or (fields.host or query.host))
    local record = selected ~= "" and c_GetGateway(selected) or nil
    if fields.action == "save" and is_error then
      -- A refused save shows the form as it was sent, for a new gateway too.
      body = body .. form(web, selected, typed_record(fields), record ~= nil)
    else
      body = body .. form(web, record and selected or "", record)
    end
  end
  return admin.layout("Relay gateways", body, { section = "/gateways.html", message = message, error = is_error })
end
