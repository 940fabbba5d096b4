-- The server's TLS certificates: the list with a fresh check of each, a self-signed certificate
-- made on the server, and certificate and key files already on the server registered by name.

local records = require "AdminRecords"

-- The registered certificate of that name, if any.
local function registered(name)
  for _, row in ipairs(c_GetSSLCertList() or {}) do
    if row.name == name then
      return row
    end
  end
end

local function subject_of(row)
  return row and row.subject and ('"' .. row.subject .. '"') or "unknown (its certificate file does not read)"
end

local function create(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  if registered(name) then
    return "A certificate named " .. name .. " is registered already; choose another name. Nothing was changed.", true
  end
  local country = records.trim(fields.country)
  if country ~= "" and not country:match("^%a%a$") then
    return "A country code is two letters, such as DE or US; leave it empty for none.", true
  end
  local dir = records.private_folder("certificates")
  if c_FileExist(dir .. "/" .. name .. ".crt") or c_FileExist(dir .. "/" .. name .. ".key") then
    return "Certificate files of that name exist already.", true
  end
  local made, problem = c_CreateSSLCertificate(name, dir, tonumber(fields.bits) or 2048, country:upper(),
    records.trim(fields.state), records.trim(fields.locality), records.trim(fields.organisation),
    records.trim(fields.unit), records.trim(fields.common_name), records.trim(fields.email), fields.password or "")
  if made == nil then
    return records.REFUSED, true
  end
  if not made then
    return (problem or "The certificate could not be made.") .. " Nothing was changed.", true
  end
  local base = dir .. "/" .. name
  c_Chmod(base .. ".key", "600")
  local registered, why = c_AddSSLCertificate(name, base .. ".crt", base .. ".key", fields.password or "")
  if not registered then
    return (why or "The certificate was made but could not be registered.") .. " " ..
      records.take_back({ base .. ".crt", base .. ".key", base .. ".csr" }), true
  end
  return "Certificate " .. name .. " made and registered."
end

local function import(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  local certificate, key = records.trim(fields.certificate), records.trim(fields.key)
  for _, file in ipairs({ { certificate, "certificate" }, { key, "private key" } }) do
    if file[1]:sub(1, 1) ~= "/" then
      return "Please give the " .. file[2] .. " file as a full path on the server, such as /etc/ssl/files.pem.", true
    elseif c_IsDir(file[1]) then
      return file[1] .. " is a folder; please give the full path of the " .. file[2] .. " file in it. Nothing was changed.", true
    elseif not c_FileExist(file[1]) then
      return "There is no " .. file[2] .. " file " .. file[1] .. " on the server; nothing was changed.", true
    end
  end
  -- Every domain naming the certificate would change identity: replacing one takes a tick.
  local previous = registered(name)
  if previous and fields.replace ~= "1" then
    local users = records.users_of(name, 41, 2)
    return "A certificate named " .. name .. " is registered already, subject " .. subject_of(previous) ..
      (#users > 0 and (", served by " .. table.concat(users, ", ")) or "") ..
      ". To put these files in its place, tick \"Replace the certificate of this name\" and register again. " ..
      "Nothing was changed.", true
  end
  local added, why = c_AddSSLCertificate(name, certificate, key, fields.password or "")
  if added == nil then
    return records.REFUSED, true
  end
  if not added and why then
    return why .. " Nothing was changed.", true
  end
  if not added then
    local problem = c_GetSSLFilesProblem(certificate, key, fields.password or "")
    if problem then
      return problem .. " Nothing was changed.", true
    end
    return "The certificate and key did not load: the files are not a PEM certificate and its key, " ..
      "the key does not belong to the certificate, or the password is wrong. Nothing was changed.", true
  end
  if previous then
    return "Certificate " .. name .. " replaced: its subject was " .. subject_of(previous) .. " and is now " ..
      subject_of(registered(name)) .. "."
  end
  return "Certificate " .. name .. " registered."
end

local function delete(fields)
  local deleted, why = c_DeleteSSLCertificate(fields.name or "")
  if deleted == nil then
    return records.REFUSED, true
  end
  if not deleted then
    return why and (why .. " The certificate stays.") or "There is no such certificate.", true
  end
  return "Certificate " .. fields.name .. " removed from the list; its files stay on the server."
end

local ACTIONS = { create = create, import = import, delete = delete }

local DAY = 86400
local WARN_DAYS = 30

-- The expiry date, with a warning once it has passed or is at most WARN_DAYS away; the second
-- result tells whether it needs attention.
local function expiry(web, not_after)
  if not not_after then
    return '<span class="muted">unknown</span>', false
  end
  local date = web.html(os.date("!%Y-%m-%d", not_after))
  local left = not_after - os.time()
  if left <= 0 then
    return date .. ' <span class="state bad expiry">expired</span>', true
  elseif left <= WARN_DAYS * DAY then
    local days = math.ceil(left / DAY)
    return date .. ' <span class="state warn expiry">in ' .. days .. (days == 1 and " day" or " days") .. "</span>", true
  end
  return date, false
end

return function(web, admin)
  local may_change = not admin.readonly() and not admin.domain_admin()
  local message, is_error
  local fields = {}
  if web.method() == "POST" then
    fields = web.form(strContent)
    message, is_error = records.dispatch(ACTIONS, fields, "certificates")
  end
  -- A refused form comes back as it was sent, passwords excepted.
  local typed = function(form_action, key)
    return (is_error and fields.action == form_action) and (fields[key] or "") or ""
  end
  local rows, ended, ending = {}, {}, {}
  for _, row in ipairs(c_GetSSLCertList() or {}) do
    local expires, warn = expiry(web, row.not_after)
    -- Files that load are of no use once clients refuse the certificate.
    local state = records.state(row.state, "Usable", "Does not load")
    if warn then
      local left = row.not_after - os.time()
      if left <= 0 then
        state = records.state(false, "", row.state and "Expired" or "Does not load")
        ended[#ended + 1] = row.name
      else
        local days = math.ceil(left / DAY)
        ending[#ending + 1] = row.name .. " on " .. os.date("!%Y-%m-%d", row.not_after) ..
          " (in " .. days .. (days == 1 and " day)" or " days)")
      end
    end
    rows[#rows + 1] = "<tr" .. (warn and ' class="attention"' or "") .. '><td class="name">' .. web.html(row.name) ..
      (row.subject and ('<span class="subject">' .. web.html(row.subject) .. "</span>") or "") .. "</td><td>" ..
      state .. '</td><td class="expires" data-sort="' ..
      string.format("%.0f", row.not_after or 0) .. '">' .. expires .. '</td><td class="fingerprint">' ..
      (row.fingerprint and ("<code>" .. web.html(row.fingerprint) .. "</code>")
        or '<span class="muted">the certificate file does not read</span>') .. "</td>" ..
      (may_change and ("<td>" .. records.row_button("delete", "name", row.name, "Remove " .. row.name, "Remove",
        records.removal_question("certificate", row.name, records.users_of(row.name, 41, 2))) .. "</td>") or "") .. "</tr>"
  end
  -- Those still valid are told apart from those clients refuse already, each with its day.
  if (#ended > 0 or #ending > 0) and not message then
    local parts = {}
    if #ended > 0 then
      parts[#parts + 1] = "Expired, clients refuse " .. (#ended == 1 and "it" or "them") .. " now: " ..
        table.concat(ended, ", ") .. "."
    end
    if #ending > 0 then
      parts[#parts + 1] = "Still valid, clients will refuse " .. (#ending == 1 and "it" or "them") ..
        " from the day " .. (#ending == 1 and "it expires" or "each expires") .. ": " .. table.concat(ending, ", ") .. "."
    end
    message, is_error = table.concat(parts, " ") ..
      (may_change and " Make or register new ones." or " A full administrator can make or register new ones."), true
  end
  local sizes = {}
  for _, size in ipairs({ "2048", "3072", "4096" }) do
    sizes[#sizes + 1] = '<option value="' .. size .. '">' .. size .. " bits</option>"
  end
  local body = "<h1>Certificates</h1>" ..
    '<p class="muted">Domains and the administration listener name the certificate they serve in their options. ' ..
    "Clients show the SHA-256 fingerprint when they ask whether to trust a certificate.</p>" ..
    '<table id="certificates" class="listing sortable records"><thead><tr><th><button type="button">Name and subject</button></th>' ..
    '<th><button type="button">State</button></th><th><button type="button">Expires</button></th><th>SHA-256 fingerprint</th>' ..
    (may_change and "<th>Action</th>" or "") .. "</tr></thead><tbody>" .. table.concat(rows) ..
    "</tbody></table>" .. (#rows == 0 and '<p class="muted">No certificates yet.</p>' or "")
  if not may_change then
    return admin.layout("Certificates", body, { section = "/certificates.html", message = message, error = is_error })
  end
  body = body .. '<div class="columns">' ..
    '<form id="create-form" method="post" class="record"><input type="hidden" name="action" value="create">' ..
    "<fieldset><legend>Make a self-signed certificate</legend>" ..
    records.input("create-name", "name", "Name", typed("create", "name"), "text", ' required spellcheck="false"') ..
    records.input("common_name", "common_name", "Host name (common name)", typed("create", "common_name"), "text", ' required spellcheck="false"') ..
    records.input("organisation", "organisation", "Organisation", typed("create", "organisation")) ..
    records.input("unit", "unit", "Department", typed("create", "unit")) ..
    records.input("locality", "locality", "Town", typed("create", "locality")) ..
    records.input("state", "state", "State or province", typed("create", "state")) ..
    records.input("country", "country", "Country code", typed("create", "country"), "text", ' maxlength="2" placeholder="DE"') ..
    records.input("email", "email", "E-mail address", typed("create", "email"), "email") ..
    '<label for="bits">Key size</label><select id="bits" name="bits">' .. table.concat(sizes) .. "</select>" ..
    records.input("create-password", "password", "Key password (optional)", "", "password", ' autocomplete="new-password"') ..
    '</fieldset><button id="create" type="submit" class="primary">Make and register</button></form>' ..
    '<form id="import-form" method="post" class="record"><input type="hidden" name="action" value="import">' ..
    "<fieldset><legend>Register files on the server</legend>" ..
    records.input("import-name", "name", "Name", typed("import", "name"), "text", ' required spellcheck="false"') ..
    records.input("certificate", "certificate", "Certificate file (PEM)", typed("import", "certificate"), "text", ' required spellcheck="false"') ..
    records.input("key", "key", "Private key file (PEM)", typed("import", "key"), "text", ' required spellcheck="false"') ..
    records.input("import-password", "password", "Key password", "", "password", ' autocomplete="off"') ..
    records.check("import-replace", "replace", "Replace the certificate of this name", typed("import", "replace") == "1") ..
    '</fieldset><button id="import" type="submit" class="primary">Register</button></form></div>'
  return admin.layout("Certificates", body, { section = "/certificates.html", message = message, error = is_error })
end
