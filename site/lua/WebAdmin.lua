-- Helpers of the administration pages. The page loader has already set _SESSION from the
-- verified session file (nil before login); the server's functions check the rights again, so
-- the pages only use _SESSION to decide what to show.

local web = require "WebClient"

local M = {}

M.COOKIE = "ADMINID"

function M.logged_in()
  return type(_SESSION) == "table" and (_SESSION.admin or "") ~= ""
end

function M.readonly()
  return M.logged_in() and tonumber(_SESSION.admin_readonly) == 1
end

function M.domain_admin()
  return M.logged_in() and tonumber(_SESSION.admin_domainadmin) == 1
end

-- Domains a domain administrator manages, in list order.
function M.own_domains()
  local domains = {}
  for item in string.gmatch(M.logged_in() and _SESSION.admin_domainlist or "", "[^,]+") do
    domains[#domains + 1] = item
  end
  return domains
end

-- Writes a change to the administration log under the signed-in administrator's name, for
-- the changes the server's functions do not log themselves. `domain` may be nil.
function M.audit(text, domain)
  if not M.logged_in() or M.readonly() then
    return
  end
  c_AddAdminLog("administrator '" .. _SESSION.admin .. "' " .. text ..
                (domain and domain ~= "" and (" [" .. domain .. "]") or ""), 1)
end

function M.session_cookie(id)
  local secure = _UseSSL and "; Secure" or ""
  return "Set-Cookie: " .. M.COOKIE .. "=" .. id .. "; Path=/; HttpOnly; SameSite=Strict" .. secure .. "\r\n"
end

function M.clear_cookie()
  local secure = _UseSSL and "; Secure" or ""
  return "Set-Cookie: " .. M.COOKIE .. "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" .. secure .. "\r\n"
end

function M.query()
  return web.form(urlparam)
end

function M.link(page, parameters)
  local parts = {}
  for _, pair in ipairs(parameters or {}) do
    parts[#parts + 1] = pair[1] .. "=" .. (tostring(pair[2]):gsub("[^%w%-_%.~]", function(c)
      return string.format("%%%02X", c:byte())
    end))
  end
  return page .. (#parts > 0 and ("?" .. table.concat(parts, "&")) or "")
end

-- The sections in the navigation bar, in order. `who` limits a row: "server" shows it only to
-- server-wide administrators; nil shows it to everyone signed in.
M.SECTIONS = {
  { href = "/main.html", label = "Dashboard" },
  { href = "/domains.html", label = "Domains" },
  { href = "/sessions.html", label = "Sessions" },
  { href = "/monitor.html", label = "Monitoring" },
  { href = "/logs.html", label = "Logs" },
  { href = "/lists.html", label = "Lists" },
  { href = "/admins.html", label = "Administrators" },
  { href = "/options.html", label = "Options", who = "server" },
  { href = "/tasks.html", label = "Tasks", who = "server" },
  { href = "/server.html", label = "Server", who = "server" },
  { href = "/certificates.html", label = "Certificates", who = "server" },
  { href = "/sshkeys.html", label = "SSH keys", who = "server" },
  { href = "/mailservers.html", label = "Mail servers", who = "server" },
  { href = "/gateways.html", label = "Gateways", who = "server" },
  { href = "/masks.html", label = "Server rules", who = "server" },
}

-- A strip of every section on a desktop; on a phone the same list folds into a menu whose
-- closed line names the current section, so no section is out of reach.
local function navigation(current)
  local items = {}
  local here = "Menu"
  for _, section in ipairs(M.SECTIONS) do
    if section.who ~= "server" or not M.domain_admin() then
      local mark = ""
      if section.href == current then
        mark = ' aria-current="page"'
        here = section.label
      end
      items[#items + 1] = '<li><a href="' .. section.href .. '"' .. mark .. ">" .. web.html(section.label) .. "</a></li>"
    end
  end
  local list = "<ul>" .. table.concat(items) .. "</ul>"
  return '<nav class="sections" aria-label="Sections">' .. list ..
         '<details class="menu" id="menu"><summary><span class="menu-label">Sections:</span> ' ..
         '<span id="menu-current">' .. web.html(here) .. "</span></summary>" .. list .. "</details></nav>"
end

-- The whole page around a body the page built (already escaped).
function M.layout(title, body, options)
  options = options or {}
  local bar = ""
  if M.logged_in() then
    local kind = M.readonly() and "read-only" or (M.domain_admin() and "domain administrator" or "administrator")
    bar = '<header class="bar"><a class="brand" href="/main.html">Administration</a>' ..
          '<span class="user"><span id="admin">' .. web.html(_SESSION.admin) .. '</span> (' .. kind .. ')</span>' ..
          '<form method="post" action="/logout.html"><button id="logout" type="submit">Sign out</button></form></header>' ..
          navigation(options.section)
  end
  local message = ""
  if options.message and options.message ~= "" then
    message = '<p id="message" class="message ' .. (options.error and "error" or "notice") ..
              '" role="alert">' .. web.html(options.message) .. (options.message_html or "") .. "</p>"
  end
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" ..
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" ..
         "<title>" .. web.html(title) .. "</title>\n<link rel=\"icon\" href=\"/images/favicon.svg\" type=\"image/svg+xml\">\n" ..
         "<link rel=\"stylesheet\" href=\"/css/admin.css\">\n</head>\n" ..
         "<body" .. (options.centered and ' class="centered"' or "") ..
         (options.refresh and (' data-refresh="' .. options.refresh .. '"') or "") .. ">\n" .. bar ..
         (options.centered and "" or '<main class="content">') ..
         message .. body .. (options.centered and "" or "</main>") ..
         '\n<script src="/js/table-sort.js" defer></script><script src="/js/table-filter.js" defer></script>' ..
         '<script src="/js/confirm.js" defer></script><script src="/js/refresh.js" defer></script>' ..
         '<script src="/js/once.js" defer></script><script src="/js/unsent.js" defer></script>\n</body>\n</html>\n'
end

-- The domains this administrator may pick: its own for a domain administrator, all otherwise.
function M.pickable_domains()
  if M.domain_admin() then
    return M.own_domains()
  end
  return c_GetDomainList() or {}
end

-- The domain a page opens on: the one asked for, else the first the administrator may pick.
function M.current_domain()
  local asked = M.query().domain
  if asked and asked ~= "" then
    return asked
  end
  return M.pickable_domains()[1] or ""
end

-- A choice of domain instead of a text field to type one into.
function M.domain_picker(current)
  local options = {}
  for _, name in ipairs(M.pickable_domains()) do
    options[#options + 1] = '<option value="' .. web.html(name) .. '"' .. (name == current and " selected" or "") ..
                            ">" .. web.html(name) .. "</option>"
  end
  return '<label for="domain">Domain</label><select id="domain" name="domain" required>' .. table.concat(options) .. "</select>"
end

-- Beside a listener's address field: "*" opens the port to every network the computer is on.
function M.every_interface_hint()
  return '<p id="address-hint" class="hint warn">With <code>*</code> the port opens on every interface ' ..
         "of this computer, reachable from every network it is on. Give one of its addresses, such as " ..
         "<code>127.0.0.1</code> for this computer alone, to open it there only.</p>"
end

-- Why the server would not understand an address rule, or nil: its IPv6 rules take no prefix
-- length, and would silently never match.
function M.address_rule_problem(rule)
  if (rule or ""):find(":", 1, true) and rule:find("/", 1, true) then
    return "The address rule " .. rule .. " gives an IPv6 prefix length, which the server does not read. " ..
      "Write an IPv6 rule as an address (fd00:1::140), a range in its last part (fd00:1::140-14f) " ..
      "or a wildcard (fd00:1::*)."
  end
  return nil
end

function M.checkbox(name, label, checked)
  return '<label class="check"><input type="checkbox" id="' .. name .. '" name="' .. name .. '" value="1"' ..
         (checked and " checked" or "") .. "> " .. web.html(label) .. "</label>"
end

function M.field(name, label, value, kind, extra)
  return '<label for="' .. name .. '">' .. web.html(label) .. '</label><input id="' .. name ..
         '" name="' .. name .. '" type="' .. (kind or "text") .. '" value="' .. web.html(value or "") .. '"' ..
         (extra or "") .. ">"
end

-- Folder rights in the order the server's directory entries take them, with their labels.
M.RIGHTS = {
  { "fileread", "Read files" }, { "filewrite", "Write files" }, { "fileappend", "Append" },
  { "filedelete", "Delete files" }, { "dirlist", "List folders" }, { "dirmake", "Make folders" },
  { "dirdelete", "Delete folders" }, { "dirrename", "Rename folders" },
  { "filerename", "Rename files" }, { "zipfile", "Zip" }, { "unzipfile", "Unzip" },
}

-- A directory entry as the server takes it back, from a folder table of the server.
function M.folder_entry(folder)
  local entry = { folder.dir, folder.alias, folder.is_home_dir and true or false }
  for index, right in ipairs(M.RIGHTS) do
    entry[3 + index] = folder[right[1]] and true or false
  end
  return entry
end

-- The home folder of a record, or nil.
function M.home_folder(record)
  for _, folder in ipairs(record and record.directories or {}) do
    if folder.is_home_dir then
      return folder
    end
  end
  return nil
end

-- The record's folders with the home folder replaced by the form's one (path and rights).
function M.folders_with_home(record, fields)
  local entries = {}
  for _, folder in ipairs(record and record.directories or {}) do
    if not folder.is_home_dir then
      entries[#entries + 1] = M.folder_entry(folder)
    end
  end
  local path = fields.home or ""
  if path ~= "" then
    local home = { path, "/", true }
    for index, right in ipairs(M.RIGHTS) do
      home[3 + index] = fields[right[1]] == "1"
    end
    table.insert(entries, 1, home)
  end
  return entries
end

function M.names(text)
  local list = {}
  for name in string.gmatch(text or "", "[^,]+") do
    name = name:match("^%s*(.-)%s*$")
    if name ~= "" then
      list[#list + 1] = { name }
    end
  end
  return list
end

function M.join(list, key)
  local names = {}
  for _, item in ipairs(list or {}) do
    names[#names + 1] = item[key]
  end
  return table.concat(names, ", ")
end

function M.lines(text)
  local list = {}
  for line in string.gmatch(text or "", "[^\r\n]+") do
    list[#list + 1] = line
  end
  return list
end

-- A whole number from a form field; nil when it is not one.
function M.number(text)
  if text == nil or text == "" then
    return 0
  end
  local value = tonumber(text)
  if not value or value < 0 or value ~= math.floor(value) then
    return nil
  end
  return value
end

-- A byte count in binary units, the way the monitoring and sessions pages show sizes and speeds.
function M.bytes(value)
  value = tonumber(value) or 0
  local units = { "B", "KiB", "MiB", "GiB", "TiB" }
  local unit = 1
  while value >= 1024 and unit < #units do
    value = value / 1024
    unit = unit + 1
  end
  return (unit == 1 and tostring(math.floor(value)) or string.format("%.1f", value)) .. " " .. units[unit]
end

return M
