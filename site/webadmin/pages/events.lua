-- The event handlers of a domain: the events of one protocol with the actions each has on,
-- and the form of one handler (program, log line, mail, Lua script).

local KINDS = {
  { "ftp", "FTP", c_GetFTPEvent, c_SetFTPEvent },
  { "ssh", "SFTP", c_GetSSHEvent, c_SetSSHEvent },
  { "http", "HTTP", c_GetHTTPEvent, c_SetHTTPEvent },
}

-- The fourteen values of a handler by name, in the order the server takes them.
local FIELDS = {
  "execute", "program", "parameters", "logfile", "log_name", "log_text", "mail", "mail_to",
  "mail_subject", "mail_body", "mail_attach", "priority", "lua", "script",
}
local SWITCHES = { execute = true, logfile = true, mail = true, lua = true }

local function kind_of(name)
  for _, kind in ipairs(KINDS) do
    if kind[1] == name then
      return kind
    end
  end
  return KINDS[1]
end

local meta = require "OptionMeta"

local function label_of(name)
  return meta.event_label(name)
end

local function handler(kind, domain, index)
  local values = { kind[3](domain, index) }
  if #values == 0 then
    return nil
  end
  local record = {}
  for position, name in ipairs(FIELDS) do
    record[name] = values[position]
  end
  return record
end

local function actions_of(record)
  local on = {}
  for _, pair in ipairs({ { "execute", "program" }, { "logfile", "log line" }, { "mail", "mail" }, { "lua", "Lua script" } }) do
    if record[pair[1]] then
      on[#on + 1] = pair[2]
    end
  end
  return #on > 0 and table.concat(on, ", ") or "none"
end

local function area(web, name, label, value, rows)
  return '<label for="' .. name .. '">' .. web.html(label) .. '</label><textarea id="' .. name .. '" name="' .. name ..
    '" rows="' .. rows .. '" spellcheck="false">' .. web.html(value or "") .. "</textarea>"
end

-- The index of the domain's option that names the mail server of its event mails, and its value.
local function mail_option(domain)
  for _, entry in ipairs(c_GetOptionTable("domain") or {}) do
    if entry.name == "SMTP_Name" then
      return entry.index, c_GetOptionStr(domain, entry.index) or ""
    end
  end
  return nil, ""
end

-- The mail server the domain's mails go through, or nil with the reason none goes out.
local function mail_server(domain)
  local _, name = mail_option(domain)
  if name == "" then
    return nil, "The domain names no mail server, so no mail goes out."
  end
  for _, known in ipairs(require("WebAdmin").lines(c_GetSMTPList() or "")) do
    if known == name then
      return name
    end
  end
  return nil, "The domain's mail server " .. name .. " is not among the server's mail servers, so no mail goes out."
end

-- Beside the mail fields: which server sends, or why none does with the way to choose one.
local function mail_panel(web, admin, domain, may_choose)
  local server, why = mail_server(domain)
  local options_link = '<a id="mail-option" href="' ..
    web.html(admin.link("/options.html", { { "domain", domain }, { "open", "messages" } })) .. '#group-messages">the domain\'s options</a>'
  if server then
    return '<p id="mail-server" class="hint">Mails go out through the mail server ' .. web.html(server) ..
      " (set in " .. options_link .. ").</p>"
  end
  local names = admin.lines(c_GetSMTPList() or "")
  local choice = ""
  if may_choose and #names > 0 then
    local items = { '<option value="">Choose a mail server</option>' }
    for _, name in ipairs(names) do
      items[#items + 1] = '<option value="' .. web.html(name) .. '">' .. web.html(name) .. "</option>"
    end
    choice = '<label for="smtp_name">Mail server of the domain</label><select id="smtp_name" name="smtp_name">' ..
      table.concat(items) .. "</select>"
  elseif may_choose then
    choice = '<p class="hint">The server has no mail servers yet: add one on the ' ..
      '<a href="/mailservers.html">Mail servers</a> page first.</p>'
  end
  return '<p id="mail-warning" class="hint warn" role="note">' .. web.html(why) .. " Choose one here or in " ..
    options_link .. ".</p>" .. choice
end

local function editor(web, admin, kind, domain, index, name, record, message, is_error)
  local back = admin.link("/events.html", { { "domain", domain }, { "kind", kind[1] } })
  -- A read-only administrator sees the handler, with nothing to change or send.
  local readonly = admin.readonly()
  local body = "<h1>" .. web.html(label_of(name)) .. "</h1>" ..
    '<p class="muted">' .. kind[2] .. " event <code>" .. web.html(name) .. "</code></p>" ..
    '<p><a href="' .. web.html(back) .. '">All ' .. kind[2] .. " events of " .. web.html(domain) .. "</a></p>" ..
    '<p class="muted">Texts may hold message variables such as %Name, %IP or %PathName.</p>' ..
    (readonly and '<div id="event-form" class="record"><fieldset class="plain" disabled>' or
      '<form id="event-form" method="post" class="record">') ..
    "<fieldset><legend>Run a program</legend>" .. admin.checkbox("execute", "On", record.execute) ..
    admin.field("program", "Program", record.program, "text", ' spellcheck="false"') ..
    admin.field("parameters", "Parameters", record.parameters, "text", ' spellcheck="false"') .. "</fieldset>" ..
    "<fieldset><legend>Write a log line</legend>" .. admin.checkbox("logfile", "On", record.logfile) ..
    admin.field("log_name", "Log file", record.log_name, "text", ' spellcheck="false"') ..
    admin.field("log_text", "Line", record.log_text, "text", ' spellcheck="false"') .. "</fieldset>" ..
    "<fieldset><legend>Send a mail</legend>" .. admin.checkbox("mail", "On", record.mail) ..
    mail_panel(web, admin, domain, not readonly and not admin.domain_admin()) ..
    admin.field("mail_to", "To (addresses separated by commas)", record.mail_to, "text", ' spellcheck="false"') ..
    admin.field("mail_subject", "Subject", record.mail_subject) ..
    area(web, "mail_body", "Text", record.mail_body, 4) ..
    admin.field("mail_attach", "Attachment (file path)", record.mail_attach, "text", ' spellcheck="false"') ..
    admin.field("priority", "Priority (0 normal, 1 high, 2 low)", tostring(record.priority or 0), "number", ' min="0" inputmode="numeric"') ..
    "</fieldset>" ..
    "<fieldset><legend>Run a Lua script</legend>" .. admin.checkbox("lua", "On", record.lua) ..
    area(web, "script", "Script", record.script, 8) .. "</fieldset>" ..
    (readonly and "</fieldset></div>" or '<button id="save" type="submit" class="primary">Save handler</button></form>')
  return admin.layout(label_of(name), body, { section = "/domains.html", message = message, error = is_error })
end

local function list(web, admin, kind, domain)
  local names = c_GetEventNameList(kind[1]) or {}
  local tabs = {}
  for _, other in ipairs(KINDS) do
    tabs[#tabs + 1] = '<a class="button' .. (other == kind and " primary" or "") .. '" href="' ..
      web.html(admin.link("/events.html", { { "domain", domain }, { "kind", other[1] } })) .. '">' .. other[2] .. "</a>"
  end
  local rows = {}
  for position, name in ipairs(names) do
    local record = handler(kind, domain, position - 1)
    if not record then
      return admin.layout("Event handlers", "<h1>Event handlers</h1>",
        { section = "/domains.html", message = "The domain does not exist or you may not manage it.", error = true })
    end
    rows[#rows + 1] = '<tr><td><a class="name" href="' ..
      web.html(admin.link("/events.html", { { "domain", domain }, { "kind", kind[1] }, { "index", position - 1 } })) .. '">' ..
      web.html(label_of(name)) .. "</a></td><td>" .. web.html(actions_of(record)) .. "</td></tr>"
  end
  local body = "<h1>Event handlers of " .. web.html(domain) .. "</h1>" ..
    '<p><a href="' .. web.html(admin.link("/domain.html", { { "domain", domain } })) .. '">Back to the domain</a></p>' ..
    '<div class="tools">' .. table.concat(tabs) .. "</div>" ..
    '<table id="event-list" class="listing"><thead><tr><th>Event</th><th>Actions</th></tr></thead><tbody>' ..
    table.concat(rows) .. "</tbody></table>"
  return admin.layout("Event handlers", body, { section = "/domains.html" })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain or ""
  local kind = kind_of(query.kind)
  local index = tonumber(query.index or "")
  if not index then
    return list(web, admin, kind, domain)
  end
  local names = c_GetEventNameList(kind[1]) or {}
  local name = names[index + 1]
  local record = name and handler(kind, domain, index)
  if not record then
    return admin.layout("Event handler", "<h1>Event handler</h1>",
      { section = "/domains.html", message = "No such event, or you may not manage this domain.", error = true })
  end
  if web.method() ~= "POST" then
    return editor(web, admin, kind, domain, index, name, record)
  end
  local fields = web.form(strContent)
  local values = {}
  for position, field in ipairs(FIELDS) do
    if SWITCHES[field] then
      values[position] = fields[field] == "1"
    elseif field == "priority" then
      values[position] = tonumber(fields.priority) or 0
    else
      values[position] = (fields[field] or ""):gsub("\r\n", "\n")
    end
  end
  local stored, why = kind[4](domain, index, unpack(values, 1, #FIELDS))
  if stored == false then
    local typed = {}
    for position, field in ipairs(FIELDS) do
      typed[field] = values[position]
    end
    return editor(web, admin, kind, domain, index, name, typed, why .. " Nothing was changed; what you typed is shown again.", true)
  end
  local saved = handler(kind, domain, index)
  for position, field in ipairs(FIELDS) do
    if saved[field] ~= values[position] then
      return editor(web, admin, kind, domain, index, name, record,
        "The server did not save the handler: your account may not change it.", true)
    end
  end
  admin.audit("saved the " .. kind[2] .. " event handler '" .. name .. "'.", domain)
  local chosen = fields.smtp_name or ""
  if chosen ~= "" then
    local option = mail_option(domain)
    local taken, not_stored = true, nil
    if option then
      taken, not_stored = c_SetOptionStr(domain, option, chosen)
    end
    if taken == false then
      return editor(web, admin, kind, domain, index, name, saved,
        "Saved the handler, but the mail server " .. chosen .. " for the domain was not: " .. not_stored, true)
    end
    if select(2, mail_option(domain)) ~= chosen then
      return editor(web, admin, kind, domain, index, name, saved,
        "Saved the handler, but the server did not take the mail server " .. chosen .. " for the domain.", true)
    end
    admin.audit("set the domain's mail server to '" .. chosen .. "'.", domain)
  end
  if saved.mail then
    local server, why = mail_server(domain)
    if not server then
      return editor(web, admin, kind, domain, index, name, saved, "Saved. " .. why, true)
    end
  end
  return editor(web, admin, kind, domain, index, name, saved, "Saved.", false)
end
