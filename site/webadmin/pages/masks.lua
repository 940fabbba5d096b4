-- The server-wide address rules, tested for every connection before the domains' own, and the
-- server-wide file-name rules, tested for every file name. One rule per line.

local records = require "AdminRecords"

local KEPT = " Nothing was changed; what you typed is shown again."

-- "deny <mask> [comment]" or "allow <mask> [comment]"; nil and why when a line is not one. `kind`
-- names the rules in that sentence ("Address rule"), and `form` says what a line holds.
local function parse(text, with_comment, kind, form)
  local rules = {}
  local number = 0
  for line in string.gmatch((text or ""):gsub("\r\n", "\n") .. "\n", "([^\n]*)\n") do
    number = number + 1
    line = records.trim(line)
    if line ~= "" then
      local verb, mask, comment = line:match("^(%a+)%s+(%S+)%s*(.-)$")
      verb = verb and verb:lower()
      -- The domains' lists write "refuse"; here the word would make no rule at all.
      if verb == "refuse" then
        return nil, kind .. " on line " .. number .. ': this list says "deny" where the domain lists say "refuse"; ' ..
          'write "deny ' .. line:match("^%a+%s+(.-)$") .. '".' .. KEPT
      end
      if (verb ~= "allow" and verb ~= "deny") or (comment ~= "" and not with_comment) then
        return nil, kind .. " on line " .. number .. " is not " .. form .. "." .. KEPT
      end
      rules[#rules + 1] = { mask, verb == "deny", comment }
    end
  end
  return rules
end

local function lines(list, key, with_comment)
  local out = {}
  for _, rule in ipairs(list or {}) do
    local line = (rule.refuse and "deny " or "allow ") .. rule[key]
    if with_comment and (rule.comment or "") ~= "" then
      line = line .. " " .. rule.comment
    end
    out[#out + 1] = line
  end
  return table.concat(out, "\n")
end

-- Parsed rules in the form the server hands them out.
local function as_records(rules, key)
  local list = {}
  for _, rule in ipairs(rules) do
    list[#list + 1] = { [key] = (rule[1]:gsub("\\", "/")), refuse = rule[2], comment = rule[3] }
  end
  return list
end

local function save(fields)
  local addresses, why = parse(fields.addresses, true, "Address rule", '"allow" or "deny", an address mask and a comment')
  if not addresses then
    return why, true
  end
  for _, rule in ipairs(addresses) do
    local problem = require("WebAdmin").address_rule_problem(rule[1])
    if problem then
      return problem .. KEPT, true
    end
  end
  local names
  names, why = parse(fields.files, false, "File rule", '"allow" or "deny" and one mask')
  if not names then
    return why, true
  end
  local stored, why = c_SetGlobalIPMaskList(addresses)
  if stored == false then
    return why .. " Nothing was changed; what you typed is shown again.", true
  end
  stored, why = c_SetGlobalFileMaskList(names)
  if stored == false then
    return why .. " The address rules were saved; the file-name rules were not, and what you typed is shown again.", true
  end
  -- The server refuses administrators without full rights silently: compare what it holds.
  if lines(c_GetGlobalIPMaskList(), "ip", true) ~= lines(as_records(addresses, "ip"), "ip", true) or
     lines(c_GetGlobalFileMaskList(), "filename", false) ~= lines(as_records(names, "filename"), "filename", false) then
    return records.REFUSED, true
  end
  return "Rules saved."
end

return function(web, admin)
  local message, is_error
  local fields = {}
  if web.method() == "POST" then
    fields = web.form(strContent)
    -- Only full administrators change these rules; an empty list from anyone else would read
    -- back as equal to what the server does not show them.
    if fields.action == "save" and (admin.readonly() or admin.domain_admin()) then
      message, is_error = records.REFUSED, true
    elseif fields.action == "save" then
      message, is_error = save(fields)
      if not is_error then
        admin.audit("server rules: " .. message)
      end
    end
  end
  local addresses = lines(c_GetGlobalIPMaskList(), "ip", true)
  local files = lines(c_GetGlobalFileMaskList(), "filename", false)
  -- Refused rules come back as they were typed.
  if is_error and fields.action == "save" and not (admin.readonly() or admin.domain_admin()) then
    addresses, files = fields.addresses or "", fields.files or ""
  end
  local address_help = '<p class="muted">One rule per line: <code>deny 10.0.0.0/8 comment</code> or <code>allow 192.0.2.7</code>. ' ..
    "A matching deny rule refuses the connection; when allow rules exist, one of them must match.</p>"
  local file_help = '<p class="muted">One rule per line: <code>deny *.exe</code> or <code>allow *.txt</code>.</p>'
  if admin.readonly() or admin.domain_admin() then
    local function shown(id, text)
      return text ~= "" and ('<pre id="' .. id .. '" class="rules">' .. web.html(text) .. "</pre>")
        or ('<p class="muted" id="' .. id .. '">No rules.</p>')
    end
    local body = "<h1>Server-wide rules</h1>" ..
      '<section class="panel"><h2>Client addresses</h2>' .. address_help .. shown("addresses", addresses) .. "</section>" ..
      '<section class="panel"><h2>File names</h2>' .. file_help .. shown("files", files) .. "</section>"
    return admin.layout("Server-wide rules", body, { section = "/masks.html", message = message, error = is_error })
  end
  local body = "<h1>Server-wide rules</h1>" ..
    '<form id="rules-form" method="post" class="record"><input type="hidden" name="action" value="save">' ..
    "<fieldset><legend>Client addresses</legend>" .. address_help ..
    '<label for="addresses">Address rules</label><textarea id="addresses" name="addresses" rows="6" spellcheck="false">' ..
    web.html(addresses) .. "</textarea></fieldset>" ..
    "<fieldset><legend>File names</legend>" .. file_help ..
    '<label for="files">File-name rules</label><textarea id="files" name="files" rows="6" spellcheck="false">' ..
    web.html(files) .. "</textarea></fieldset>" ..
    '<button id="save" type="submit" class="primary">Save</button></form>'
  return admin.layout("Server-wide rules", body, { section = "/masks.html", message = message, error = is_error })
end
