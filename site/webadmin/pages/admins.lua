-- The administrators: the list, one administrator's record, adding, changing and deleting. Only
-- full administrators see the change actions; the server refuses the others all the same. The
-- stored password is never shown: an empty password field keeps it.

local records = require "AdminRecords"

local REFUSED = "The server refused the change: only a full administrator may change administrators."
local WHY = {
  ["yourself"] = "You cannot delete the administrator you are signed in as.",
  ["last full administrator"] = "The site must keep at least one full administrator; add another one first.",
  ["no such administrator"] = "There is no such administrator.",
  ["empty name"] = "Please enter the administrator's name.",
  ["name not UTF-8"] = "An administrator's name must be UTF-8 text.",
}

-- Address rules from the text area: one per line, "allow MASK" or "deny MASK".
local function parse_rules(text)
  local rules = {}
  for line in string.gmatch(text or "", "[^\r\n]+") do
    line = records.trim(line)
    if line ~= "" then
      local verb, mask = line:match("^(%a+)%s+(%S+)$")
      verb = verb and verb:lower()
      if (verb ~= "allow" and verb ~= "deny") or mask:find("[%c,]") then
        return nil, "Address rules are one per line: allow MASK or deny MASK (for example allow 192.168.1.*)."
      end
      local problem = require("WebAdmin").address_rule_problem(mask)
      if problem then
        return nil, problem
      end
      rules[#rules + 1] = { mask, verb == "deny" }
    end
  end
  return rules
end

local function rules_text(record)
  if record and record.rules_text then
    return record.rules_text
  end
  local lines = {}
  for _, rule in ipairs(record and record.ipmasks or {}) do
    lines[#lines + 1] = (rule.refuse and "deny " or "allow ") .. rule.ip
  end
  return table.concat(lines, "\n")
end

local function save(fields)
  local name = records.trim(fields.name)
  if not records.plain_name(name) or #name > 64 or name:find("[,%s]") then
    return "Please enter a name of at most 64 characters without blanks, commas, slashes or control characters.", true
  end
  local existing = c_AdminExist(name)
  local password = fields.password or ""
  if password ~= (fields.confirm or "") then
    return "The two passwords differ.", true
  end
  if password == "" and not existing then
    return "Please enter a password for the new administrator.", true
  end
  if password ~= "" and #password < 8 then
    return "Please choose a password of at least 8 characters.", true
  end
  local rules, rules_error = parse_rules(fields.ipmasks)
  if not rules then
    return rules_error, true
  end
  local domain_admin = fields.domainadmin == "1"
  local domains = {}
  for item in string.gmatch(fields.domainlist or "", "[^,]+") do
    item = records.trim(item)
    if item ~= "" then
      domains[#domains + 1] = item
    end
  end
  if domain_admin and #domains == 0 then
    return "Please name the domains this domain administrator manages.", true
  end
  local known = {}
  for _, domain in ipairs(c_GetDomainList() or {}) do
    known[domain:lower()] = true
  end
  for _, domain in ipairs(domains) do
    if not known[domain:lower()] then
      return "There is no domain " .. domain .. ". Name domains from the Domains page, separated by commas.", true
    end
  end
  local directory = records.trim(fields.mydirectory)
  if directory ~= "" and directory:sub(1, 1) ~= "/" then
    return "The own directory must be an absolute path, such as /srv/ftp/team.", true
  end
  local digest = password ~= "" and sha2(password) or ""
  -- Saved, the second answer lists the server's own addresses the rules would refuse.
  local saved, why = c_AddAdmin(name, digest, fields.readonly == "1" and 1 or 0, rules,
    domain_admin and 1 or 0, table.concat(domains, ","), directory)
  if saved == nil then
    return REFUSED, true
  end
  if not saved then
    return WHY[why or ""] or ((why or "The administrators file could not be written.") .. " Nothing was changed."), true
  end
  local note = ""
  if type(why) == "table" and #why > 0 then
    note = " Its address rules refuse " .. table.concat(why, " and ") .. ", but sign-ins from the server's own " ..
      "computer (127.0.0.1 and ::1) are always let in, so " .. name .. " can still sign in there."
  end
  return "Administrator " .. name .. (existing and " saved." or " added.") .. note
end

local function delete(fields)
  local deleted, why = c_DeleteAdmin(fields.name or "")
  if deleted == nil then
    return REFUSED, true
  end
  if not deleted then
    return WHY[why or ""] or ((why or "The administrators file could not be written.") .. " Nothing was changed."), true
  end
  return "Administrator " .. fields.name .. " deleted."
end

local ACTIONS = { save = save, delete = delete }

local function kind_text(record)
  if not record then
    return ""
  end
  if record.readonly then
    return "read-only"
  end
  if record.domainadmin then
    return "domain"
  end
  return "full"
end

-- One administrator's record as text, for those who may not change it.
local function facts(web, name, record)
  local rules = rules_text(record)
  return '<section class="panel"><h2>Administrator ' .. web.html(name) .. "</h2>" ..
    '<dl class="facts" id="admin-facts">' ..
    "<dt>Kind</dt><dd>" .. web.html(kind_text(record)) .. "</dd>" ..
    "<dt>Domains it manages</dt><dd>" .. web.html((record.domainlist or "") ~= "" and record.domainlist or "none named") .. "</dd>" ..
    "<dt>Own directory</dt><dd>" .. web.html((record.mydirectory or "") ~= "" and record.mydirectory or "none") .. "</dd>" ..
    "<dt>Address rules</dt><dd>" .. (rules ~= "" and ('<pre class="rules">' .. web.html(rules) .. "</pre>") or "every address") .. "</dd>" ..
    "</dl></section>"
end

-- What the administrator typed into a refused form, in the shape of a stored record, so the
-- form comes back as it was sent (passwords excepted).
local function typed_record(fields)
  return {
    readonly = fields.readonly == "1",
    domainadmin = fields.domainadmin == "1",
    domainlist = fields.domainlist or "",
    mydirectory = fields.mydirectory or "",
    rules_text = fields.ipmasks or "",
  }
end

local function form(web, name, record, may_change, typed)
  if not may_change then
    return record and facts(web, name, record) or ""
  end
  local existing = record ~= nil
  record = typed or record or {}
  local locked = may_change and "" or " disabled"
  local html = '<form id="admin-form" method="post" class="record"><input type="hidden" name="action" value="save">' ..
    "<fieldset" .. locked .. "><legend>" .. (existing and ("Administrator " .. web.html(name)) or "New administrator") .. "</legend>" ..
    records.input("name", "name", "Name", name, "text",
      existing and " readonly" or ' required maxlength="64" autocapitalize="none" spellcheck="false"') ..
    (may_change and (records.input("password", "password", existing and "New password (empty keeps the stored one)" or "Password", "",
      "password", ' autocomplete="new-password" minlength="8"' .. (existing and "" or " required")) ..
    records.input("confirm", "confirm", "Password again", "", "password", ' autocomplete="new-password"')) or "") ..
    '<div class="checks">' ..
    records.check("readonly", "readonly", "Read-only (sees everything, changes nothing)", record.readonly) ..
    records.check("domainadmin", "domainadmin", "Domain administrator (only the domains below)", record.domainadmin) ..
    "</div>" ..
    records.input("domainlist", "domainlist", "Domains it manages, separated by commas", record.domainlist, "text",
      ' spellcheck="false"') ..
    records.input("mydirectory", "mydirectory", "Own directory (folders it gives users must lie inside)",
      record.mydirectory, "text", ' spellcheck="false" placeholder="/srv/ftp/team"') ..
    '<label for="ipmasks">Address rules, one per line: allow MASK or deny MASK (none: every address)</label>' ..
    '<textarea id="ipmasks" name="ipmasks" rows="3" spellcheck="false">' .. web.html(rules_text(record)) .. "</textarea>" ..
    "</fieldset>"
  if may_change then
    html = html .. '<button id="save" type="submit" class="primary">' .. (existing and "Save" or "Add administrator") .. "</button>"
  end
  return html .. "</form>"
end

return function(web, admin)
  local may_change = not admin.readonly() and not admin.domain_admin()
  local query = admin.query()
  local message, is_error
  local fields = {}
  if web.method() == "POST" then
    fields = web.form(strContent)
    message, is_error = records.dispatch(ACTIONS, fields)
  end
  local me = _SESSION.admin
  -- A domain administrator reads only its own record.
  local list = c_GetAdminList() or { { username = me, lastlogin = "", lastip = "" } }
  local rows = {}
  for _, row in ipairs(list) do
    local record = c_GetAdmin(row.username)
    local action = ""
    if may_change and row.username ~= me then
      action = records.row_button("delete", "name", row.username, "Delete " .. row.username, "Delete",
        "Delete the administrator " .. row.username .. "?")
    end
    rows[#rows + 1] = '<tr><td><a class="name" href="' .. web.html(admin.link("/admins.html", { { "name", row.username } })) .. '">' ..
      web.html(row.username) .. "</a>" .. (row.username == me and ' <span class="muted">(you)</span>' or "") .. "</td><td>" ..
      web.html(kind_text(record)) .. "</td><td>" .. web.html(record and record.domainlist or "") .. "</td><td>" ..
      web.html(row.lastlogin or "") .. "</td><td>" .. web.html(row.lastip or "") .. "</td>" ..
      (may_change and ("<td>" .. action .. "</td>") or "") .. "</tr>"
  end
  local selected = records.trim(fields.action == "save" and is_error and fields.name or query.name)
  if fields.action == "delete" then
    selected = ""
  end
  local record = selected ~= "" and c_GetAdmin(selected) or nil
  local body = "<h1>Administrators</h1>" ..
    (may_change and '<div class="tools"><a id="add-admin" class="button" href="/admins.html">Add administrator</a></div>'
      or '<p class="muted" id="view-only">You may look at the administrators but not change them.</p>') ..
    '<table id="admins" class="listing sortable records"><thead><tr><th><button type="button">Name</button></th>' ..
    '<th><button type="button">Kind</button></th><th><button type="button">Domains</button></th>' ..
    '<th><button type="button">Last sign-in</button></th><th><button type="button">From</button></th>' .. (may_change and "<th>Action</th>" or "") .. "</tr></thead><tbody>" ..
    table.concat(rows) .. "</tbody></table>"
  -- A refused save shows the form as it was sent, for a new administrator too.
  local typed = fields.action == "save" and is_error and may_change and typed_record(fields) or nil
  if may_change or record then
    body = body .. form(web, (record or typed) and selected or "", record, may_change, typed)
  end
  return admin.layout("Administrators", body, { section = "/admins.html", message = message, error = is_error })
end
