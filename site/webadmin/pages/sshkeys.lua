-- The server's SSH host keys: the list with a fresh check of each, a new key made on the server,
-- and key files already on the server registered by name.

local records = require "AdminRecords"

local function create(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  local dir = records.private_folder("keys")
  local made, problem = c_CreateSSHKey(name, dir, fields.password or "")
  if made == nil then
    return records.REFUSED, true
  end
  if not made then
    return (problem or "The key could not be made.") .. " Nothing was changed.", true
  end
  local file = dir .. "/" .. name
  local registered, why = c_AddSSHKey(name, file, fields.password or "")
  if not registered then
    return (why or "The key was made but could not be registered.") .. " " .. records.take_back({ file }), true
  end
  return "Key " .. name .. " made and registered."
end

local function import(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  local key = records.trim(fields.key)
  if key:sub(1, 1) ~= "/" then
    return "Please give the key file as a full path on the server, such as /etc/ssh/ssh_host_rsa_key.", true
  elseif c_IsDir(key) then
    return key .. " is a folder; please give the full path of the key file in it. Nothing was changed.", true
  elseif not c_FileExist(key) then
    return "There is no key file " .. key .. " on the server; nothing was changed.", true
  end
  local added, why = c_AddSSHKey(name, key, fields.password or "")
  if added == nil then
    return records.REFUSED, true
  end
  if not added and why then
    return why .. " Nothing was changed.", true
  end
  if not added then
    return "The key did not load: the file is not a private key the server reads, or the pass phrase " ..
      "is wrong. Nothing was changed.", true
  end
  return "Key " .. name .. " registered."
end

local function delete(fields)
  local deleted, why = c_DeleteSSHKey(fields.name or "")
  if deleted == nil then
    return records.REFUSED, true
  end
  if not deleted then
    return why and (why .. " The key stays.") or "There is no such key.", true
  end
  return "Key " .. fields.name .. " removed from the list; its file stays on the server."
end

local ACTIONS = { create = create, import = import, delete = delete }

return function(web, admin)
  local may_change = not admin.readonly() and not admin.domain_admin()
  local message, is_error
  local fields = {}
  if web.method() == "POST" then
    fields = web.form(strContent)
    message, is_error = records.dispatch(ACTIONS, fields, "SSH keys")
  end
  -- A refused form comes back as it was sent, pass phrases excepted.
  local typed = function(form_action, key)
    return (is_error and fields.action == form_action) and (fields[key] or "") or ""
  end
  local rows = {}
  for _, row in ipairs(c_GetSSHKeyList() or {}) do
    rows[#rows + 1] = "<tr><td>" .. web.html(row.name) .. "</td><td>" ..
      records.state(row.state, "Usable", "Does not load") .. "</td>" ..
      (may_change and ("<td>" .. records.row_button("delete", "name", row.name, "Remove " .. row.name, "Remove",
        records.removal_question("key", row.name, records.users_of(row.name, 42))) .. "</td>") or "") .. "</tr>"
  end
  local body = "<h1>SSH host keys</h1>" ..
    '<p class="muted">Domains name the host key their SFTP listeners show in their options.</p>' ..
    '<table id="keys" class="listing sortable records"><thead><tr><th><button type="button">Name</button></th>' ..
    '<th><button type="button">State</button></th>' .. (may_change and "<th>Action</th>" or "") .. "</tr></thead><tbody>" ..
    table.concat(rows) .. "</tbody></table>" .. (#rows == 0 and '<p class="muted">No keys yet.</p>' or "")
  if may_change then
    body = body .. '<div class="columns">' ..
      '<form id="create-form" method="post" class="record"><input type="hidden" name="action" value="create">' ..
      "<fieldset><legend>Make a new RSA key</legend>" ..
      records.input("create-name", "name", "Name", typed("create", "name"), "text", ' required spellcheck="false"') ..
      records.input("create-password", "password", "Pass phrase (optional)", "", "password", ' autocomplete="new-password"') ..
      '</fieldset><button id="create" type="submit" class="primary">Make and register</button></form>' ..
      '<form id="import-form" method="post" class="record"><input type="hidden" name="action" value="import">' ..
      "<fieldset><legend>Register a key file on the server</legend>" ..
      records.input("import-name", "name", "Name", typed("import", "name"), "text", ' required spellcheck="false"') ..
      records.input("key", "key", "Private key file", typed("import", "key"), "text", ' required spellcheck="false"') ..
      records.input("import-password", "password", "Pass phrase", "", "password", ' autocomplete="off"') ..
      '</fieldset><button id="import" type="submit" class="primary">Register</button></form></div>'
  end
  return admin.layout("SSH host keys", body, { section = "/sshkeys.html", message = message, error = is_error })
end
