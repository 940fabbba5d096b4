-- Helpers of the web client's pages: request parsing, web sessions, HTML output.
-- The web session id travels only in the UID cookie (HttpOnly, SameSite=Strict, Secure on
-- HTTPS); the user always comes from the session file of that id, never from the request.

local M = {}

M.SESSION_SECONDS = 600

-- HTML text and attribute values.
local html_entities = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&quot;", ["'"] = "&#39;" }
function M.html(text)
  return (tostring(text or ""):gsub("[&<>\"']", html_entities))
end

-- A byte count as people read it: "512 B", "1.5 MB".
function M.size_text(size)
  local units = { "B", "KB", "MB", "GB", "TB" }
  local value, unit = tonumber(size) or 0, 1
  while value >= 1024 and unit < #units do
    value = value / 1024
    unit = unit + 1
  end
  if unit == 1 then
    return string.format("%d B", value)
  end
  return string.format("%.1f %s", value, units[unit])
end

local function url_decode(text)
  text = text:gsub("%+", " ")
  return (text:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

-- Fields of an application/x-www-form-urlencoded text; the first of a repeated name wins.
function M.form(text)
  local fields = {}
  for pair in string.gmatch(text or "", "[^&]+") do
    local name, value = pair:match("^([^=]*)=?(.*)$")
    name = url_decode(name)
    if fields[name] == nil then
      fields[name] = url_decode(value)
    end
  end
  return fields
end

-- Percent-encoding of a URL component: letters, digits and "-_.~" stay.
function M.url_encode(text)
  return (tostring(text or ""):gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

-- A header's value from the request head; nil when absent.
function M.header(name)
  for line in string.gmatch(strHead or "", "([^\r\n]*)\r?\n") do
    local header, value = line:match("^([%w%-]+):%s*(.*)$")
    if header and header:lower() == name:lower() then
      return (value:gsub("%s+$", ""))
    end
  end
  return nil
end

-- The request method, from the request line of the head.
function M.method()
  return (strHead or ""):match("^(%u+) ") or ""
end

-- A cookie's value from the Cookie header lines only (never from the URL).
function M.cookie(name)
  for line in string.gmatch(strHead or "", "([^\r\n]*)\r?\n") do
    local header, value = line:match("^([%w%-]+):%s*(.*)$")
    if header and header:lower() == "cookie" then
      for pair in string.gmatch(value, "[^;]+") do
        local key, content = pair:match("^%s*([^=]+)=(.*)$")
        if key == name then
          return (content:gsub("%s+$", ""))
        end
      end
    end
  end
  return nil
end

function M.valid_id(id)
  return type(id) == "string" and #id == 64 and id:match("^[0-9a-f]+$") ~= nil
end

-- 64 lower-case hexadecimal digits from the system's random source; nil when it cannot be read.
function M.new_session_id()
  local source = io.open("/dev/urandom", "rb")
  if not source then
    return nil
  end
  local bytes = source:read(32)
  source:close()
  if not bytes or #bytes ~= 32 then
    return nil
  end
  return (bytes:gsub(".", function(byte) return string.format("%02x", byte:byte()) end))
end

-- The server reads currentpath with "[" written as ":{{" and "]" as "}}:".
function M.escape_path(path)
  return (path:gsub("%[", ":{{"):gsub("%]", "}}:"))
end

function M.unescape_path(path)
  return (path:gsub(":{{", "["):gsub("}}:", "]"))
end

function M.session_path(id)
  return c_GetAppPath() .. "session/" .. id .. ".lua"
end

-- The session table of the id's file; nil when the id is malformed, the file is missing,
-- unreadable or older than the session time. The file is run with nothing but _SESSION in reach.
function M.read_session(id)
  if not M.valid_id(id) then
    return nil
  end
  local path = M.session_path(id)
  local modified = c_GetFileTime(path)
  if modified == 0 or os.time() - modified >= M.SESSION_SECONDS then
    return nil
  end
  local chunk = loadfile(path)
  if not chunk then
    return nil
  end
  local session = {}
  setfenv(chunk, { _SESSION = session })
  if not pcall(chunk) then
    return nil
  end
  if type(session.username) ~= "string" or session.username == "" then
    return nil
  end
  return session
end

-- Rewrites the whole file; every value is a quoted Lua string, so no value can end its
-- statement. Written beside the file and renamed, so the server never reads half of it.
function M.write_session(id, session)
  if not M.valid_id(id) then
    return false
  end
  local keys = {}
  for key in pairs(session) do
    if type(key) == "string" and key:match("^[%w_]+$") then
      keys[#keys + 1] = key
    end
  end
  table.sort(keys)
  local lines = {}
  for _, key in ipairs(keys) do
    lines[#lines + 1] = "_SESSION['" .. key .. "']=" .. string.format("%q", tostring(session[key])) .. "\r\n"
  end
  local path = M.session_path(id)
  local temporary = path .. ".tmp"
  local file = io.open(temporary, "wb")
  if not file then
    return false
  end
  file:write(table.concat(lines))
  file:close()
  c_Chmod(temporary, "600")
  local renamed = os.rename(temporary, path)
  if not renamed then
    os.remove(temporary)
  end
  return renamed and true or false
end

function M.session_cookie(id)
  local secure = _UseSSL and "; Secure" or ""
  return "Set-Cookie: UID=" .. id .. "; Path=/; HttpOnly; SameSite=Strict" .. secure .. "\r\n"
end

function M.clear_cookie()
  local secure = _UseSSL and "; Secure" or ""
  return "Set-Cookie: UID=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" .. secure .. "\r\n"
end

-- The page's session: its id, the session table and the registered session id; nil when the
-- browser has no live session, and nil, "busy" while a copy, zip or unzip of the session runs
-- (the session lives on; it only cannot be used until the job ends). Refreshes the registry
-- record and the file's time.
function M.current_session(last_command)
  local id = M.cookie("UID")
  local session = M.read_session(id)
  if not session then
    return nil
  end
  _SESSION_ID = id
  _SESSION = session
  local registered, state = c_AddConnection(session.username, session.currentpath or "/", _REMOTE_IP,
                                            id, last_command or "PAGE")
  if not registered then
    _SESSION_ID = nil
    _SESSION = nil
    if state == "busy" then
      M.write_session(id, session)
      return nil, "busy"
    end
    -- Not registered (expired, kicked) or registered to someone else.
    return nil
  end
  M.write_session(id, session)
  return id, session, registered
end

-- A page address of this site to return to after signing in; nil for anything else.
function M.return_target(text)
  if type(text) ~= "string" or #text > 2048 or text:find("[%c\\]") then
    return nil
  end
  local page = text:match("^/([%w_]*)%.html") or (text == "/" and "main")
  if not page or page == "login" or page == "logout" or text:sub(1, 2) == "//" then
    return nil
  end
  return text
end

-- The sign-in address that comes back to the page being asked for.
function M.login_address()
  local target = (filetorun or "/") .. ((urlparam or "") ~= "" and ("?" .. urlparam) or "")
  if not M.return_target(target) then
    return "/login.html"
  end
  return "/login.html?next=" .. M.url_encode(target)
end

-- What a page answers without a usable session: while a job of the session runs, a page that
-- waits for it (the cookie stays); otherwise the sign-in, which returns here.
function M.no_session(state)
  if state == "busy" then
    return M.render("busy.html", {})
  end
  _SETCOOKIE = M.clear_cookie()
  return M.redirect(M.login_address())
end

-- Replaces {{name}} with the escaped value and {{{name}}} with the value as given (HTML the page
-- built itself).
function M.render(name, values)
  local file = io.open(c_GetAppPath() .. "webclient/" .. name, "rb")
  if not file then
    error("page template " .. name .. " is missing")
  end
  local template = file:read("*a")
  file:close()
  template = template:gsub("{{{([%w_]+)}}}", function(key) return tostring(values[key] or "") end)
  template = template:gsub("{{([%w_]+)}}", function(key) return M.html(values[key]) end)
  return template
end

-- A 200 page that sends the browser on; the HTTP service answers pages with 200 only.
function M.redirect(target)
  local url = M.html(target)
  return "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"0;url=" .. url ..
         "\"><title>Redirect</title></head><body><a href=\"" .. url .. "\">Continue</a></body></html>"
end

return M
