-- The lists a domain keeps beside its options: SFV-checked folders, file masks, address rules,
-- the white list and the transfer-volume limits, and the administration site's own address
-- rules. Each list is edited as text, one entry a line, so it works the same on a phone.

local PERIODS = { { "never", "In total" }, { "hourly", "Per hour" }, { "daily", "Per day" },
                  { "weekly", "Per week" }, { "monthly", "Per month" } }
local LIMIT_KEYS = { "enable_upload_", "cur_upload_size_", "max_upload_size_",
                     "enable_download_", "cur_download_size_", "max_download_size_" }

local function words(line)
  local keyword, rest = line:match("^%s*(%a+)%s+(.-)%s*$")
  if keyword and (keyword:lower() == "allow" or keyword:lower() == "refuse") then
    return keyword:lower() == "refuse", rest
  end
  return nil, line:match("^%s*(.-)%s*$")
end

-- These lists write "refuse" where the server-wide rules write "deny"; a line in the other form
-- would be read as a mask or an address named "deny". The sentence that says so, or nil.
local function verb_problem(list, text)
  local number = 0
  for line in string.gmatch((text or ""):gsub("\r\n", "\n") .. "\n", "([^\n]*)\n") do
    number = number + 1
    local keyword, rest = line:match("^%s*(%a+)%s+(.-)%s*$")
    if keyword and keyword:lower() == "deny" then
      return list.title .. ", line " .. number .. ': this list says "refuse" where the server-wide rules say "deny"; ' ..
        'write "refuse ' .. rest .. '". Nothing was changed; what you typed is shown again.'
    end
  end
  return nil
end

local function each_line(text, visit)
  local entries = {}
  for line in string.gmatch(text or "", "[^\r\n]+") do
    if line:match("%S") then
      entries[#entries + 1] = visit(line)
    end
  end
  return entries
end

-- Each list: its form field, how a stored row reads as a line and how a line becomes a row.
local LISTS = {
  { id = "sfv", title = "SFV-checked folders", hint = "One folder a line.",
    get = function(domain) return c_GetSfvDirList(domain) end,
    set = function(domain, rows) return c_SetSfvDirList(domain, rows) end,
    show = function(row) return row.dir end,
    parse = function(line) return { (line:match("^%s*(.-)%s*$")) } end },
  { id = "masks", title = "File masks", verbs = true, hint = "refuse or allow, then the mask: refuse *.exe",
    get = function(domain) return c_GetFileMaskList(domain) end,
    set = function(domain, rows) return c_SetFileMaskList(domain, rows) end,
    show = function(row) return (row.refuse and "refuse " or "allow ") .. row.filename end,
    parse = function(line)
      local refuse, mask = words(line)
      return { mask, refuse ~= false }
    end },
  { id = "rules", title = "Address rules", verbs = true, hint = "refuse or allow, the address or mask, a comment: refuse 10.0.0.0/8 office",
    addresses = true,
    get = function(domain) return c_GetIPMaskList(domain) end,
    set = function(domain, rows) return c_SetIPMaskList(domain, rows) end,
    show = function(row)
      return (row.refuse and "refuse " or "allow ") .. row.ip .. (row.comment ~= "" and (" " .. row.comment) or "")
    end,
    parse = function(line)
      local refuse, rest = words(line)
      local address, comment = rest:match("^(%S+)%s*(.-)$")
      return { address or rest, refuse ~= false, comment or "" }
    end },
  { id = "white", title = "White list", hint = "The address or mask, then a comment: 192.168.1.* backups",
    addresses = true,
    get = function(domain) return c_GetIPWhiteList(domain) end,
    set = function(domain, rows) return c_SetIPWhitelist(domain, rows) end,
    show = function(row) return row.ip .. (row.comment ~= "" and (" " .. row.comment) or "") end,
    parse = function(line)
      local address, comment = line:match("^%s*(%S+)%s*(.-)%s*$")
      return { address or "", comment or "" }
    end },
}

local ADMIN_LIST = { id = "admin-rules", title = "Address rules of the administration site",
  verbs = true,
  hint = "refuse or allow, then the address or mask: allow 127.0.0.1",
  addresses = true,
  get = function() return c_GetAdminIPMaskList() end,
  set = function(_, rows) return c_SetAdminIPMaskList(rows) end,
  -- What a saved list that refuses the server's own addresses does not do.
  saved_note = function(refused)
    return " They refuse " .. table.concat(refused, " and ") .. ", but the server's own computer " ..
      "(127.0.0.1 and ::1) is always let in, so the site stays open to it."
  end,
  show = function(row) return (row.refuse and "refuse " or "allow ") .. row.ip end,
  parse = function(line)
    local refuse, address = words(line)
    return { address, refuse ~= false }
  end }

local function list_text(list, rows)
  local lines = {}
  for _, row in ipairs(rows or {}) do
    lines[#lines + 1] = list.show(row)
  end
  return table.concat(lines, "\n")
end

local function list_form(web, list, rows, editable, domain, typed)
  local count = #(rows or {})
  local text = (typed and typed.id == list.id) and typed.text or list_text(list, rows)
  local field = '<label class="hint" for="' .. list.id .. '">' .. web.html(list.hint) .. "</label>" ..
    '<textarea id="' .. list.id .. '" name="entries" rows="' .. math.max(3, math.min(count + 2, 12)) ..
    '" spellcheck="false" autocapitalize="none"' .. (editable and "" or " readonly") .. ">" ..
    web.html(text) .. "</textarea>"
  local heading = '<section class="panel"><h2>' .. web.html(list.title) .. ' <span class="muted">(' .. count .. ")</span></h2>"
  if not editable then
    return heading .. field .. "</section>"
  end
  return heading .. '<form method="post"><input type="hidden" name="action" value="' .. list.id .. '">' ..
    (domain and ('<input type="hidden" name="domain" value="' .. web.html(domain) .. '">') or "") ..
    field .. '<button type="submit" class="primary" id="save-' .. list.id .. '">Save</button>' ..
    "</form></section>"
end

local function limits_form(web, limits, editable)
  local rows = {}
  for _, period in ipairs(PERIODS) do
    local cells = {}
    for index, key in ipairs(LIMIT_KEYS) do
      local name = key .. period[1]
      local label = (index <= 3 and "Upload " or "Download ") .. ({ "on", "used MiB", "limit MiB" })[(index - 1) % 3 + 1] ..
                    ", " .. period[2]:lower()
      -- On a phone each cell carries its column's name, as the table's head is not shown there.
      local short = (index <= 3 and "Upload " or "Download ") .. ({ "on", "used MiB", "limit MiB" })[(index - 1) % 3 + 1]
      if not editable then
        local value = index % 3 == 1 and (limits[name] and "on" or "off") or tostring(limits[name] or 0)
        cells[#cells + 1] = '<td id="' .. name .. '" aria-label="' .. label .. '" data-label="' .. short .. '">' .. value .. "</td>"
      elseif index % 3 == 1 then
        cells[#cells + 1] = '<td data-label="' .. short .. '"><input type="checkbox" name="' .. name .. '" id="' .. name .. '" value="1" aria-label="' ..
          label .. '"' .. (limits[name] and " checked" or "") .. "></td>"
      else
        cells[#cells + 1] = '<td data-label="' .. short .. '"><input type="number" min="0" step="1" name="' .. name .. '" id="' .. name ..
          '" aria-label="' .. label .. '" value="' .. tostring(limits[name] or 0) .. '"></td>'
      end
    end
    rows[#rows + 1] = "<tr><th scope=\"row\">" .. period[2] .. "</th>" .. table.concat(cells) .. "</tr>"
  end
  local table_html = '<div class="scroll">' ..
    '<table id="limits" class="limits"><thead><tr><th></th><th colspan="3">Upload</th><th colspan="3">Download</th></tr>' ..
    "<tr><th>Period</th><th>On</th><th>Used MiB</th><th>Limit MiB</th><th>On</th><th>Used MiB</th><th>Limit MiB</th></tr></thead>" ..
    "<tbody>" .. table.concat(rows) .. "</tbody></table></div>"
  local heading = '<section class="panel"><h2>Transfer volume of all users together</h2>'
  if not editable then
    return heading .. table_html .. "</section>"
  end
  return heading .. '<form method="post"><input type="hidden" name="action" value="limits">' .. table_html ..
    '<button type="submit" class="primary" id="save-limits">Save limits</button></form></section>'
end

-- The limits as typed, for the form to show again after a refusal.
local function typed_limits(fields)
  local limits = {}
  for _, period in ipairs(PERIODS) do
    for index, key in ipairs(LIMIT_KEYS) do
      local name = key .. period[1]
      limits[name] = index % 3 == 1 and fields[name] == "1" or (fields[name] or "0")
    end
  end
  return limits
end

-- nil when the server stored the limits, else why not.
local function save_limits(domain, fields)
  local values = {}
  for _, period in ipairs(PERIODS) do
    for index, key in ipairs(LIMIT_KEYS) do
      local name = key .. period[1]
      if index % 3 == 1 then
        values[#values + 1] = fields[name] == "1"
      else
        local number = tonumber(fields[name] or "0")
        if not number or number < 0 or number ~= math.floor(number) then
          return "Volumes are whole numbers of MiB."
        end
        values[#values + 1] = number
      end
    end
  end
  local stored, why = c_SetTransferLimit(domain, values)
  if stored == nil then
    return "The server did not save the limits: your account may not change them."
  elseif not stored then
    return why .. " Nothing was changed; what you typed is shown again."
  end
  return nil
end

return function(web, admin)
  local domain = admin.current_domain()
  local editable = not admin.readonly() and not admin.domain_admin()
  local message, failed, typed
  if web.method() == "POST" then
    local fields = web.form(strContent)
    if not editable then
      message, failed = "Your account may look at these lists but not change them.", true
    elseif fields.action == "limits" then
      local problem = save_limits(domain, fields)
      if not problem then
        message = "Transfer limits saved."
        admin.audit("lists: " .. message, domain)
      else
        message, failed, typed = problem, true, { id = "limits", limits = typed_limits(fields) }
      end
    else
      local list = fields.action == ADMIN_LIST.id and ADMIN_LIST or nil
      for _, candidate in ipairs(LISTS) do
        if candidate.id == fields.action then
          list = candidate
        end
      end
      if list then
        local rows = each_line(fields.entries, list.parse)
        message = list.verbs and verb_problem(list, fields.entries) or nil
        for _, row in ipairs(list.addresses and rows or {}) do
          message = message or admin.address_rule_problem(row[1])
        end
        if message then
          failed = true
          typed = { id = list.id, text = fields.entries }
        else
          local stored, why = list.set(domain, rows)
          if stored then
            message = list.title .. " saved."
            if list.saved_note and type(why) == "table" and #why > 0 then
              message = message .. list.saved_note(why)
            end
            admin.audit("lists: " .. message, domain)
          else
            failed = true
            typed = { id = list.id, text = fields.entries }
            message = stored == nil and "The server did not save the list: your account may not change it." or
              (why .. " Nothing was changed; what you typed is shown again.")
          end
        end
      end
    end
  end

  local body = "<h1>Lists" .. (domain ~= "" and (" of " .. web.html(domain)) or "") .. "</h1>" ..
    '<form method="get" action="/lists.html" class="inline" id="domain-form">' ..
    admin.domain_picker(domain) ..
    '<button id="open-domain" type="submit">Show</button></form>'
  if domain ~= "" then
    local limits = c_GetTransferLimit(domain)
    if not limits then
      return admin.layout("Lists", body,
        { section = "/lists.html", message = "The domain does not exist or you may not see it.", error = true })
    end
    for _, list in ipairs(LISTS) do
      body = body .. list_form(web, list, list.get(domain), editable, nil, typed)
    end
    body = body .. limits_form(web, (typed and typed.id == "limits") and typed.limits or limits, editable)
  end
  if not admin.domain_admin() then
    body = body .. list_form(web, ADMIN_LIST, ADMIN_LIST.get(), editable, domain, typed)
  end
  return admin.layout("Lists", body, { section = "/lists.html", message = message, error = failed })
end
