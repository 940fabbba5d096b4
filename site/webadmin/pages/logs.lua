-- The three logs: the last lines of the system, administration or a domain's log, newest first,
-- wrapped so they read on a phone.

local SHOWN = { 50, 200, 1000 }

local function tail(text, count)
  local lines = {}
  for line in string.gmatch(text or "", "[^\r\n]+") do
    lines[#lines + 1] = line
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

return function(web, admin)
  local query = admin.query()
  local kind = query.log or (admin.domain_admin() and "domain" or "system")
  local domain = admin.current_domain()
  local count = tonumber(query.lines or "") or SHOWN[2]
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

  local body = "<h1>Logs</h1>" .. tabs
  if kind == "domain" then
    body = body .. '<form method="get" action="/logs.html" class="inline"><input type="hidden" name="log" value="domain">' ..
      admin.domain_picker(domain) ..
      '<button id="open-domain" type="submit">Show</button></form>'
  end
  if text == nil then
    local why = (kind == "domain" and domain == "") and "Name a domain." or "The log does not exist or you may not read it."
    return admin.layout("Logs", body, { section = "/logs.html", message = why, error = domain ~= "" or kind ~= "domain" })
  end

  local lines, total = tail(text, count)
  local choices = {}
  for _, shown in ipairs(SHOWN) do
    local parameters = { { "log", kind }, { "lines", shown } }
    if kind == "domain" then
      parameters[#parameters + 1] = { "domain", domain }
    end
    choices[#choices + 1] = shown == count and ("<strong>" .. shown .. "</strong>")
      or ('<a href="' .. web.html(admin.link("/logs.html", parameters)) .. '">' .. shown .. "</a>")
  end
  local items = {}
  for _, line in ipairs(lines) do
    local category = line:match("^%[(%d+)%]")
    items[#items + 1] = '<li class="log-line' .. ((category == "02" and kind ~= "admin") and " important" or "") .. '">' ..
                        web.html(line) .. "</li>"
  end
  body = body .. '<p class="muted">Newest first; ' .. #lines .. " of " .. total .. " lines. Show " ..
    table.concat(choices, " · ") .. ".</p>" ..
    '<ol id="log" class="log" reversed>' .. table.concat(items) .. "</ol>" ..
    (total == 0 and '<p class="muted" id="empty-log">The log is empty.</p>' or "")
  if kind == "domain" and not admin.readonly() then
    body = body .. '<form method="post" class="danger" action="' ..
      web.html(admin.link("/logs.html", { { "log", "domain" }, { "domain", domain } })) .. '">' ..
      '<button id="clear-log" type="submit">Clear the screen log</button></form>'
  end
  return admin.layout("Logs", body, { section = "/logs.html", message = message, error = failed })
end
