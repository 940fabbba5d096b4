-- The server's TLS certificates: the list with a fresh check of each, a self-signed certificate
-- made on the server, and certificate and key files already on the server registered by name.

local records = require "AdminRecords"

local function create(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  local dir = records.private_folder("certificates")
  if c_FileExist(dir .. "/" .. name .. ".crt") or c_FileExist(dir .. "/" .. name .. ".key") then
    return "Certificate files of that name exist already.", true
  end
  local made = c_CreateSSLCertificate(name, dir, tonumber(fields.bits) or 2048, records.trim(fields.country),
    records.trim(fields.state), records.trim(fields.locality), records.trim(fields.organisation),
    records.trim(fields.unit), records.trim(fields.common_name), records.trim(fields.email), fields.password or "")
  if made == nil then
    return records.REFUSED, true
  end
  if not made then
    return "The certificate could not be made. A country code has two letters.", true
  end
  c_Chmod(dir .. "/" .. name .. ".key", "600")
  if not c_AddSSLCertificate(name, dir .. "/" .. name .. ".crt", dir .. "/" .. name .. ".key", fields.password or "") then
    return "The certificate was made but could not be registered.", true
  end
  return "Certificate " .. name .. " made and registered."
end

local function import(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  local added = c_AddSSLCertificate(name, records.trim(fields.certificate), records.trim(fields.key), fields.password or "")
  if added == nil then
    return records.REFUSED, true
  end
  if not added then
    return "The certificate and key did not load with that password; nothing was changed.", true
  end
  return "Certificate " .. name .. " registered."
end

local function delete(fields)
  local deleted = c_DeleteSSLCertificate(fields.name or "")
  if deleted == nil then
    return records.REFUSED, true
  end
  if not deleted then
    return "There is no such certificate.", true
  end
  return "Certificate " .. fields.name .. " removed from the list; its files stay on the server."
end

local ACTIONS = { create = create, import = import, delete = delete }

return function(web, admin)
  local message, is_error
  if web.method() == "POST" then
    message, is_error = records.dispatch(ACTIONS, web.form(strContent, "certificates"))
  end
  local rows = {}
  for _, row in ipairs(c_GetSSLCertList() or {}) do
    rows[#rows + 1] = "<tr><td>" .. web.html(row.name) .. "</td><td>" ..
      records.state(row.state, "Usable", "Does not load") .. "</td><td>" ..
      records.row_button("delete", "name", row.name, "Remove " .. row.name, "Remove",
        records.removal_question("certificate", row.name, records.users_of(row.name, 41, 2))) .. "</td></tr>"
  end
  local sizes = {}
  for _, size in ipairs({ "2048", "3072", "4096" }) do
    sizes[#sizes + 1] = '<option value="' .. size .. '">' .. size .. " bits</option>"
  end
  local body = "<h1>Certificates</h1>" ..
    '<p class="muted">Domains and the administration listener name the certificate they serve in their options.</p>' ..
    '<table id="certificates" class="listing sortable records"><thead><tr><th><button type="button">Name</button></th>' ..
    '<th><button type="button">State</button></th><th>Action</th></tr></thead><tbody>' .. table.concat(rows) ..
    "</tbody></table>" .. (#rows == 0 and '<p class="muted">No certificates yet.</p>' or "") ..
    '<div class="columns">' ..
    '<form id="create-form" method="post" class="record"><input type="hidden" name="action" value="create">' ..
    "<fieldset><legend>Make a self-signed certificate</legend>" ..
    records.input("create-name", "name", "Name", "", "text", ' required spellcheck="false"') ..
    records.input("common_name", "common_name", "Host name (common name)", "", "text", ' required spellcheck="false"') ..
    records.input("organisation", "organisation", "Organisation", "") ..
    records.input("unit", "unit", "Department", "") ..
    records.input("locality", "locality", "Town", "") ..
    records.input("state", "state", "State or province", "") ..
    records.input("country", "country", "Country code", "", "text", ' maxlength="2" placeholder="DE"') ..
    records.input("email", "email", "E-mail address", "", "email") ..
    '<label for="bits">Key size</label><select id="bits" name="bits">' .. table.concat(sizes) .. "</select>" ..
    records.input("create-password", "password", "Key password (optional)", "", "password", ' autocomplete="new-password"') ..
    '</fieldset><button id="create" type="submit" class="primary">Make and register</button></form>' ..
    '<form id="import-form" method="post" class="record"><input type="hidden" name="action" value="import">' ..
    "<fieldset><legend>Register files on the server</legend>" ..
    records.input("import-name", "name", "Name", "", "text", ' required spellcheck="false"') ..
    records.input("certificate", "certificate", "Certificate file (PEM)", "", "text", ' required spellcheck="false"') ..
    records.input("key", "key", "Private key file (PEM)", "", "text", ' required spellcheck="false"') ..
    records.input("import-password", "password", "Key password", "", "password", ' autocomplete="off"') ..
    '</fieldset><button id="import" type="submit" class="primary">Register</button></form></div>'
  return admin.layout("Certificates", body, { section = "/certificates.html", message = message, error = is_error })
end
