-- The three logs: the last lines of the system, administration or a domain's log, newest first,
-- wrapped so they read on a phone. A domain's log can also be read from its day files, a window
-- at a time going back to the day's start; every view can be narrowed to lines holding a text.

local SHOWN = { 50, 200, 1000 }

local function matches(line, filter)
  return filter == "" or line:lower():find(filter:lower(), 1, true) ~= nil
end

local function tail(text, count, filter)
  local lines = {}
  for line in string.gmatch(text or "", "[^\r\n]+") do
    if matches(line, filter) then
      lines[#lines + 1] = line
    end
  end
  local newest = {}
  for index = #lines, math.max(1, #lines - count + 1), -1 do
    newest[#newest + 1] = lines[index]
  end
  return newest, #lines
end

local function tab(web, admin, label, parameters, current)
  local mark = current and ' aria-current="page"' or ""
  return '<a class="tab" href="' .. web.html(admin.link("/logs.html", parameters)) .. '"' .. mark .. ">" ..
         web.html(label) .. "</a>"
end

-- Security lines that only tell of a session's coming and going, not of a fault.
local ROUTINE = { "Connected from ", "Closed session, disconnected from " }

-- Lines that need a look: the error categories, and security lines other than sessions
-- coming and going.
local function needs_attention(line, kind)
  if kind == "admin" then
    return false
  end
  local category = tonumber(line:match("^%[(%d+)%]") or "")
  if category and category >= 9 and category <= 14 then
    return true
  end
  if category ~= 2 then
    return false
  end
  for _, text in ipairs(ROUTINE) do
    if line:find(text, 1, true) then
      return false
    end
  end
  return true
end

local function line_items(web, lines, kind)
  local items = {}
  for _, line in ipairs(lines) do
    items[#items + 1] = '<li class="log-line' .. (needs_attention(line, kind) and " important" or "") .. '">' ..
                        web.html(line) .. "</li>"
  end
  return '<ol id="log" class="log" reversed>' .. table.concat(items) .. "</ol>"
end

-- The form that picks what to read: the domain and its day for the domain log, and the text.
local function chooser(web, admin, kind, domain, day, filter)
  local html = '<form method="get" action="/logs.html" class="log-choice" id="log-form">' ..
    '<input type="hidden" name="log" value="' .. kind .. '">'
  if kind == "domain" then
    local days = { '<option value="">Latest lines (screen)</option>' }
    local today = os.date("%Y-%m-%d")
    for _, name in ipairs(domain ~= "" and c_GetDomainLogDays(domain) or {}) do
      days[#days + 1] = '<option value="' .. web.html(name) .. '"' .. (name == day and " selected" or "") .. ">" ..
        web.html(name) .. (name == today and " (today)" or "") .. "</option>"
    end
    html = html .. "<div>" .. admin.domain_picker(domain) .. "</div>" ..
      '<div><label for="day">Day</label><select id="day" name="day">' .. table.concat(days) .. "</select></div>"
  end
  return html .. '<div><label for="filter">Lines holding</label><input id="filter" name="q" type="search" value="' ..
    web.html(filter) .. '" maxlength="256" spellcheck="false" autocapitalize="none"></div>' ..
    '<button id="open-domain" type="submit">Show</button></form>'
end

-- One window of a day file, with the ways to older lines and back to the newest.
local function day_view(web, admin, domain, day, filter, before)
  local text, start, size = c_GetDomainLogDay(domain, day, before, filter)
  if text == nil then
    return nil
  end
  local lines = {}
  for line in string.gmatch(text, "[^\r\n]+") do
    table.insert(lines, 1, line)
  end
  local base = { { "log", "domain" }, { "domain", domain }, { "day", day } }
  if filter ~= "" then
    base[#base + 1] = { "q", filter }
  end
  local function link(id, label, offset)
    local parameters = {}
    for index, pair in ipairs(base) do
      parameters[index] = pair
    end
    if offset then
      parameters[#parameters + 1] = { "before", string.format("%.0f", offset) }
    end
    return '<a id="' .. id .. '" class="button" href="' .. web.html(admin.link("/logs.html", parameters)) .. '">' .. label .. "</a>"
  end
  local reach = start > 0 and (string.format("%d", math.floor(start * 100 / math.max(size, 1))) .. "% into the day")
                or "the start of the day"
  local paging = {}
  if before > 0 then
    paging[#paging + 1] = link("newest", "Newest lines", nil)
  end
  if start > 0 then
    paging[#paging + 1] = link("older", "Older lines", start)
  end
  return '<p class="muted" id="window">' .. #lines .. (#lines == 1 and " line" or " lines") ..
    (filter ~= "" and (" holding “" .. web.html(filter) .. "”") or "") .. " of " .. web.html(day) ..
    ", newest first, looked at back to " .. reach .. ".</p>" ..
    line_items(web, lines, "domain") ..
    (#lines == 0 and '<p class="muted" id="empty-log">No lines here' ..
      (start > 0 and "; older lines may hold some." or ".") .. "</p>" or "") ..
    (#paging > 0 and ('<div class="tools">' .. table.concat(paging) .. "</div>") or "")
end

return function(web, admin)
  local query = admin.query()
  local kind = query.log or (admin.domain_admin() and "domain" or "system")
  local domain = admin.current_domain()
  local count = tonumber(query.lines or "") or SHOWN[2]
  local filter = (query.q or ""):sub(1, 256)
  local day = query.day or ""
  local before = math.max(0, math.floor(tonumber(query.before or "") or 0))
  local message, failed
  if web.method() == "POST" and kind == "domain" then
    c_ClearDomainLog(domain)
    if c_GetDomainLog(domain) ~= "" then
      message, failed = "The server did not clear the log: your account may not change this domain.", true
    else
      message = "The screen log of " .. domain .. " was cleared; the log files stay."
    end
  end

  local text
  if kind == "admin" then
    text = c_GetAdminLog()
  elseif kind == "domain" then
    text = domain ~= "" and c_GetDomainLog(domain) or nil
  else
    kind = "system"
    text = c_GetSystemLog()
  end

  local tabs = '<nav class="tabs" aria-label="Logs">'
  if not admin.domain_admin() then
    tabs = tabs .. tab(web, admin, "System", { { "log", "system" } }, kind == "system") ..
                   tab(web, admin, "Administration", { { "log", "admin" } }, kind == "admin")
  end
  tabs = tabs .. tab(web, admin, "Domain", { { "log", "domain" }, { "domain", domain } }, kind == "domain") .. "</nav>"

  local body = "<h1>Logs</h1>" .. tabs .. chooser(web, admin, kind, domain, day, filter)
  if text == nil then
    local why = (kind == "domain" and domain == "") and "Name a domain." or "The log does not exist or you may not read it."
    return admin.layout("Logs", body, { section = "/logs.html", message = why, error = domain ~= "" or kind ~= "domain" })
  end

  if kind == "domain" and day ~= "" then
    local view = day_view(web, admin, domain, day, filter, before)
    if not view then
      return admin.layout("Logs", body, { section = "/logs.html", error = true,
        message = "There is no log file of " .. domain .. " for that day." })
    end
    return admin.layout("Logs", body .. view, { section = "/logs.html", message = message, error = failed })
  end

  local lines, total = tail(text, count, filter)
  local choices = {}
  for _, shown in ipairs(SHOWN) do
    local parameters = { { "log", kind }, { "lines", shown } }
    if kind == "domain" then
      parameters[#parameters + 1] = { "domain", domain }
    end
    if filter ~= "" then
      parameters[#parameters + 1] = { "q", filter }
    end
    choices[#choices + 1] = shown == count and ("<strong>" .. shown .. "</strong>")
      or ('<a href="' .. web.html(admin.link("/logs.html", parameters)) .. '">' .. shown .. "</a>")
  end
  body = body .. '<p class="muted">Newest first; ' .. #lines .. " of " .. total ..
    (filter ~= "" and (" lines holding “" .. web.html(filter) .. "”") or " lines") .. ". Show " ..
    table.concat(choices, " · ") .. "." ..
    (kind == "domain" and " Earlier lines are in the day files: choose a day." or "") .. "</p>" ..
    line_items(web, lines, kind) ..
    (total == 0 and '<p class="muted" id="empty-log">' .. (filter ~= "" and "No line holds that text." or "The log is empty.") .. "</p>" or "")
  if kind == "domain" and not admin.readonly() then
    body = body .. '<form method="post" class="danger" action="' ..
      web.html(admin.link("/logs.html", { { "log", "domain" }, { "domain", domain } })) .. '">' ..
      '<button id="clear-log" type="submit">Clear the screen log</button></form>'
  end
  return admin.layout("Logs", body, { section = "/logs.html", message = message, error = failed })
end
