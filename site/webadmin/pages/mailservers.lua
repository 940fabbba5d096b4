-- The SMTP servers that event mail and scripts send through: the list, one server's settings
-- with a login test and a test mail, and removal. Passwords are never shown; an empty password
-- field keeps the stored one.

local records = require "AdminRecords"

local function number(text, default)
  local value = tonumber(text)
  if not value or value ~= math.floor(value) then
    return default
  end
  return value
end

local function flag(fields, key)
  return fields[key] == "1" and 1 or 0
end

-- The record as the form describes it; the stored password when the field is empty.
local function from_form(fields)
  local name = records.trim(fields.name)
  local stored = c_GetSMTP(name)
  local password = fields.password or ""
  if password == "" and stored then
    password = stored.smtp_password or ""
  end
  return name, {
    sender_name = records.trim(fields.sender_name), sender_email = records.trim(fields.sender_email),
    need_auth = flag(fields, "need_auth"), smtp_server = records.trim(fields.smtp_server),
    -- An empty port is the SMTP default; anything else that is not a whole number is refused.
    smtp_port = records.trim(fields.smtp_port) == "" and 25 or number(records.trim(fields.smtp_port)),
    smtp_username = records.trim(fields.smtp_username),
    smtp_password = password, use_ssl = flag(fields, "use_ssl"),
    allow_self_signed = flag(fields, "allow_self_signed"), allow_plain_auth = flag(fields, "allow_plain_auth"),
  }
end

local function save(fields)
  local name, r = from_form(fields)
  if not records.plain_name(name) then
    return "Please enter a name without slashes.", true
  end
  if r.smtp_server == "" then
    return "Please enter the server's host name.", true
  end
  if not r.smtp_port or r.smtp_port < 1 or r.smtp_port > 65535 then
    return "The port is a whole number from 1 to 65535 (25, or 587 for submission).", true
  end
  local stored, why = c_AddSMTP(name, r.sender_name, r.sender_email, r.need_auth, r.smtp_server, r.smtp_port,
    r.smtp_username, r.smtp_password, r.use_ssl, r.allow_self_signed, r.allow_plain_auth)
  if stored == false then
    return why .. " Nothing was changed.", true
  end
  if not stored or not c_GetSMTP(name) then
    return records.REFUSED, true
  end
  return "Mail server " .. name .. " saved."
end

local function test(fields)
  local name, r = from_form(fields)
  if not r.smtp_port or r.smtp_port < 1 or r.smtp_port > 65535 then
    return "The port is a whole number from 1 to 65535 (25, or 587 for submission).", true
  end
  local ok, why = c_TestSMTP(name, r.sender_name, r.sender_email, r.need_auth, r.smtp_server, r.smtp_port,
    r.smtp_username, r.smtp_password, r.use_ssl, r.allow_self_signed, r.allow_plain_auth)
  if ok == nil then
    return records.REFUSED, true
  end
  if not ok and why then
    return "The test failed: " .. why .. ".", true
  end
  if not ok then
    return "The server did not accept the greeting or the login.", true
  end
  return "The server accepted the greeting and the login."
end

local function send(fields)
  local name = records.trim(fields.name)
  local to = records.trim(fields.to)
  if to == "" then
    return "Please enter an address to send the test mail to.", true
  end
  local sent = c_SendMail(to, "Test mail", "This is a test mail from the administration site.", "", name, false)
  if sent == nil then
    return records.REFUSED, true
  end
  if not sent then
    return "The mail was not delivered; the system log tells why.", true
  end
  return "Test mail delivered to the server."
end

local function delete(fields)
  local deleted, why = c_DeleteSMTP(fields.name or "")
  if deleted == nil then
    return records.REFUSED, true
  end
  if not deleted then
    return why and (why .. " The mail server stays.") or "There is no such mail server.", true
  end
  return "Mail server " .. fields.name .. " removed."
end

local ACTIONS = { save = save, test = test, send = send, delete = delete }

-- The form as it was sent (the password excepted), for a refused save or a test.
local function typed_record(fields)
  local record = {}
  for _, key in ipairs({ "smtp_server", "smtp_port", "sender_name", "sender_email", "smtp_username" }) do
    record[key] = fields[key] or ""
  end
  for _, key in ipairs({ "use_ssl", "allow_self_signed", "need_auth", "allow_plain_auth" }) do
    record[key] = fields[key] == "1"
  end
  return record
end

local function form(web, name, record, typed)
  local existing = record ~= nil
  record = typed or record or { need_auth = true, smtp_port = 25 }
  return '<form id="server-form" method="post" class="record">' ..
    "<fieldset><legend>" .. (existing and ("Mail server " .. web.html(name)) or "New mail server") .. "</legend>" ..
    records.input("name", "name", "Name", name, "text", existing and " readonly" or ' required spellcheck="false"') ..
    records.input("smtp_server", "smtp_server", "Server host", record.smtp_server, "text", ' required spellcheck="false"') ..
    records.input("smtp_port", "smtp_port", "Port", record.smtp_port or 25, "number", ' min="1" max="65535"') ..
    records.check("use_ssl", "use_ssl", "Use STARTTLS", record.use_ssl) ..
    records.check("allow_self_signed", "allow_self_signed", "Accept a certificate that signs itself", record.allow_self_signed) ..
    records.input("sender_name", "sender_name", "Sender name", record.sender_name) ..
    records.input("sender_email", "sender_email", "Sender address", record.sender_email, "email") ..
    records.check("need_auth", "need_auth", "Log in", record.need_auth) ..
    records.input("smtp_username", "smtp_username", "User name", record.smtp_username, "text", ' autocomplete="off"') ..
    records.input("password", "password", existing and "Password (empty keeps the stored one)" or "Password", "",
      "password", ' autocomplete="new-password"') ..
    records.check("allow_plain_auth", "allow_plain_auth", "Allow the login without TLS", record.allow_plain_auth) ..
    "</fieldset>" ..
    '<div class="tools"><button id="save" type="submit" name="action" value="save" class="primary">Save</button>' ..
    '<button id="test" type="submit" name="action" value="test">Test login</button></div></form>' ..
    (existing and ('<form id="send-form" method="post" class="record inline"><input type="hidden" name="action" value="send">' ..
      '<input type="hidden" name="name" value="' .. web.html(name) .. '">' ..
      records.input("to", "to", "Send a test mail to", "", "email", ' required') ..
      '<button id="send" type="submit">Send</button></form>') or "")
end

return function(web, admin)
  local may_change = not admin.readonly() and not admin.domain_admin()
  local query = admin.query()
  local message, is_error
  local fields = {}
  if web.method() == "POST" then
    fields = web.form(strContent)
    message, is_error = records.dispatch(ACTIONS, fields, "mail servers")
  end
  local selected = records.trim(fields.action == "delete" and "" or (fields.name or query.name))
  local names = admin.lines(c_GetSMTPList() or "")
  local rows = {}
  for _, name in ipairs(names) do
    rows[#rows + 1] = "<tr><td>" ..
      (may_change and ('<a href="' .. web.html(admin.link("/mailservers.html", { { "name", name } })) .. '">' .. web.html(name) .. "</a>")
        or web.html(name)) .. "</td>" ..
      (may_change and ("<td>" .. records.row_button("delete", "name", name, "Remove " .. name, "Remove",
        "Remove the mail server " .. name .. "?") .. "</td>") or "") .. "</tr>"
  end
  local body = "<h1>Mail servers</h1>" ..
    (may_change and '<div class="tools"><a id="add-server" class="button" href="/mailservers.html">Add mail server</a></div>'
      or '<p class="muted" id="view-only">You may see the mail servers by name; their settings hold a password, so only a full administrator opens them.</p>') ..
    '<table id="servers" class="listing sortable records"><thead><tr><th><button type="button">Name</button></th>' ..
    (may_change and "<th>Action</th>" or "") .. "</tr></thead><tbody>" .. table.concat(rows) .. "</tbody></table>" ..
    (#rows == 0 and '<p class="muted">No mail servers yet.</p>' or "")
  if may_change then
    local record = selected ~= "" and c_GetSMTP(selected) or nil
    local typed = (fields.action == "test" or (fields.action == "save" and is_error)) and typed_record(fields) or nil
    if selected ~= "" and not record and not typed then
      selected = ""
    end
    body = body .. form(web, (record or typed) and selected or "", record, typed)
  end
  return admin.layout("Mail servers", body, { section = "/mailservers.html", message = message, error = is_error })
end
