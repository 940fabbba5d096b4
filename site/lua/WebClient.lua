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

-- A byte count as people read it, in 1024s and named so: "512 B", "1.5 MiB".
function M.size_text(size)
  local units = { "B", "KiB", "MiB", "GiB", "TiB" }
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

-- Where shared links point: the configured address, or this site as the request reached it.
function M.link_base()
  local configured = c_GetWeblinkURL()
  if configured and configured ~= "" then
    return (configured:gsub("/+$", ""))
  end
  local host = M.header("Host") or ""
  if not host:match("^[%w%.%-:%[%]]+$") then
    host = ""
  end
  return (_UseSSL and "https://" or "http://") .. host
end

-- The link id and the lines after it, as c_GetWebLink / c_GetUploadLink answer.
function M.link_fields(answer)
  local lines = {}
  for line in (answer .. "\r\n"):gmatch("(.-)\r\n") do
    lines[#lines + 1] = line
  end
  return lines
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

-- Whether a POST comes from a page of this site: its Origin and its Referer, each where it has
-- one, must name this scheme and host, by the server's own test (the one its uploads take). A
-- request with neither header is let through, as programs that are not browsers (curl, scripts
-- using the API) send none and carry no browser cookies by accident.
function M.same_origin()
  if M.method() ~= "POST" then
    return true
  end
  return c_RequestOrigin() ~= "foreign"
end

M.FOREIGN_REQUEST = "This request came from another site and was refused. Open the page here and send it again."

function M.valid_id(id)
  return type(id) == "string" and #id == 64 and id:match("^[0-9a-f]+$") ~= nil
end

-- This run of the server, as 8 hexadecimal digits the server drew at its start.
function M.run_stamp()
  return c_GetRunStamp()
end

-- 64 lower-case hexadecimal digits: the run's stamp, so that a session can be told to be older
-- than the server, and 56 from the system's random source; nil when it cannot be read.
function M.new_session_id()
  local source = io.open("/dev/urandom", "rb")
  if not source then
    return nil
  end
  local bytes = source:read(28)
  source:close()
  if not bytes or #bytes ~= 28 then
    return nil
  end
  return M.run_stamp() .. (bytes:gsub(".", function(byte) return string.format("%02x", byte:byte()) end))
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

-- A quoted or long-bracket literal at pos of a session file: its value and the position after
-- it, or nil. Only the forms the server and the pages write are read.
local ESCAPES = { n = "\n", r = "\r", t = "\t", ["\\"] = "\\", ['"'] = '"', ["'"] = "'", ["\n"] = "\n" }
local function read_literal(text, pos)
  local quote = text:sub(pos, pos)
  if quote == "[" then
    local first, last = text:find("]]", pos + 2, true)
    if text:sub(pos, pos + 1) ~= "[[" or not first then
      return nil
    end
    local value = text:sub(pos + 2, first - 1):gsub("^\r?\n", "")
    return value, last + 1
  end
  if quote ~= '"' and quote ~= "'" then
    return nil
  end
  local parts = {}
  pos = pos + 1
  while pos <= #text do
    local c = text:sub(pos, pos)
    if c == quote then
      return table.concat(parts), pos + 1
    elseif c == "\\" then
      local next = text:sub(pos + 1, pos + 1)
      local digits = text:match("^%d%d?%d?", pos + 1)
      if digits then
        local code = tonumber(digits)
        if code > 255 then
          return nil
        end
        parts[#parts + 1] = string.char(code)
        pos = pos + 1 + #digits
      elseif ESCAPES[next] then
        parts[#parts + 1] = ESCAPES[next]
        pos = pos + 2
      else
        return nil
      end
    elseif c == "\n" or c == "\r" then
      return nil
    else
      parts[#parts + 1] = c
      pos = pos + 1
    end
  end
  return nil
end

-- The values of a session file's text; nil unless every statement is _SESSION['key']=literal.
-- The text is read as data and never run.
function M.parse_session(text)
  local session = {}
  local pos = 1
  while true do
    pos = text:match("^[%s;]*()", pos)
    if pos > #text then
      return session
    end
    local key, after = text:match("^_SESSION%['([%w_]+)'%]%s*=%s*()", pos)
    if not key then
      return nil
    end
    local value, next = read_literal(text, after)
    if not value then
      return nil
    end
    session[key] = value
    pos = next
  end
end

-- Far more than a session holds; a larger file was not written by the site.
local MAX_SESSION_BYTES = 65536

-- The session table of the id's file; nil when the id is malformed, the file is missing,
-- unreadable, older than the session time or not in the form the site writes.
function M.read_session(id)
  if not M.valid_id(id) then
    return nil
  end
  local path = M.session_path(id)
  local modified = c_GetFileTime(path)
  if modified == 0 or os.time() - modified >= M.SESSION_SECONDS then
    return nil
  end
  local file = io.open(path, "rb")
  if not file then
    return nil
  end
  local text = file:read(MAX_SESSION_BYTES + 1)
  file:close()
  if not text or #text > MAX_SESSION_BYTES then
    return nil
  end
  local session = M.parse_session(text)
  if not session or type(session.username) ~= "string" or session.username == "" then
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
  -- A name of this writer's own: requests of one session write at once, and a shared name
  -- lets one writer's rename carry another's half-written file into place.
  local owner = {}
  local temporary = path .. "." .. (tostring(owner):match("(%x+)$") or "w") .. ".tmp"
  local file, _, open_error = io.open(temporary, "wb")
  if not file then
    return false, open_error
  end
  -- On a full disk the write or the flush at close fails: an empty session file would
  -- sign the user in to nothing.
  local written, _, write_error = file:write(table.concat(lines))
  local closed, _, close_error = file:close()
  if not (written and closed) then
    os.remove(temporary)
    return false, write_error or close_error
  end
  c_Chmod(temporary, "600")
  local renamed, _, rename_error = os.rename(temporary, path)
  if not renamed then
    os.remove(temporary)
    return false, rename_error
  end
  return true
end

-- ENOSPC and EDQUOT: the disk (or the server's share of it) is full.
local DISK_FULL = { [28] = true, [122] = true }

-- What a sign-in says when its session could not be stored, by the system's error number
-- write_session gave; an administrator (for_administrator) is the one to mend it.
function M.session_not_stored(code, for_administrator)
  local next_step = for_administrator and "Make room there (the console of the server names the folder), then sign in again."
    or "Try again later, or tell the server's administrator."
  if DISK_FULL[code] then
    return "The session could not be started: the server's disk is full. " .. next_step
  end
  return "The session could not be started: the server could not store it. " .. next_step
end

function M.session_cookie(id)
  local secure = _UseSSL and "; Secure" or ""
  return "Set-Cookie: UID=" .. id .. "; Path=/; HttpOnly; SameSite=Strict" .. secure .. "\r\n"
end

function M.clear_cookie()
  local secure = _UseSSL and "; Secure" or ""
  return "Set-Cookie: UID=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" .. secure .. "\r\n"
end

-- The kinds of link the domain lets users make (web links, upload links), and whether the Links
-- tab is shown to the user: not while both kinds are off, nor to an account that may not list its
-- home folder (a drop box), which sees nothing it could share.
function M.link_offers(user)
  local web_links, upload_links = c_CanShareLinks()
  local tab = (web_links or upload_links) and c_CheckListFolder(user, "/") == true
  return web_links, upload_links, tab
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

-- Why a request has no usable session, for the sign-in page to say: "restart" (the session
-- began before the server last started, which ends every session), "ended" (signed out
-- elsewhere, unused for the session time, or ended on the server), "signedout" (a sign-out in
-- another tab of this browser took the cookie, and a page of this site asks without one, as its
-- Referer or its script's header says), or nil when nothing tells of a session.
M.SIGNED_OUT = {
  restart = "The server was restarted, which ended your session. Sign in again to go on.",
  ended = "Your session has ended: it was signed out, not used for " .. math.floor(M.SESSION_SECONDS / 60) ..
    " minutes, or ended by the server. Sign in again to go on.",
  signedout = "You signed out in another window or tab. Sign in again to go on.",
}

function M.signed_out_reason()
  local id = M.cookie("UID")
  if not M.valid_id(id) then
    local referer = (M.header("Referer") or ""):lower()
    local own = (_UseSSL and "https://" or "http://") .. (M.header("Host") or ""):lower() .. "/"
    local page = referer:sub(1, #own) == own and referer:sub(#own + 1):match("^([%w_]*)%.html")
    if M.header("X-Requested-With") or (page and page ~= "login" and page ~= "logout") then
      return "signedout"
    end
    return nil
  end
  -- The server removes the session files when it stops; a session of this run whose file is
  -- gone was signed out or ended here.
  if c_GetFileTime(M.session_path(id)) == 0 and id:sub(1, 8) ~= M.run_stamp() then
    return "restart"
  end
  return "ended"
end

-- The sign-in address that comes back to the page being asked for, and says why it was shown.
function M.login_address()
  local why = M.signed_out_reason()
  local target = (filetorun or "/") .. ((urlparam or "") ~= "" and ("?" .. urlparam) or "")
  local query = {}
  if M.return_target(target) then
    query[#query + 1] = "next=" .. M.url_encode(target)
  end
  if why then
    query[#query + 1] = "why=" .. why
  end
  return "/login.html" .. (#query > 0 and ("?" .. table.concat(query, "&")) or "")
end

-- What a page answers without a usable session: while a job of the session runs, a page that
-- waits for it (the cookie stays); otherwise the sign-in, which returns here.
function M.no_session(state)
  if state == "busy" then
    return M.render("busy.html", {})
  end
  local address = M.login_address()
  _SETCOOKIE = M.clear_cookie()
  return M.redirect(address)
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
  -- One pass: a value that holds "{{...}}" (a file name may) is never filled in again.
  template = template:gsub("{{(%{?)([%w_]+)}}(%}?)", function(open, key, close)
    if open == "{" and close == "}" then
      return tostring(values[key] or "")
    end
    return open .. M.html(values[key]) .. close
  end)
  return template
end

-- The client's own "not found" page, answered as a 404, with a sentence and a way back.
function M.not_found(message, back, back_text)
  _STATUS = 404
  return M.render("notfound.html", {
    message = message or "There is no such page.",
    back = back or "/main.html",
    back_text = back_text or "Go to your files",
  })
end

-- A 303 to a path of this site; the page's body is the fallback for a client that does not
-- follow it.
function M.redirect(target)
  _STATUS = 303
  _LOCATION = target
  local url = M.html(target)
  return "<!DOCTYPE html><html><head><meta http-equiv=\"refresh\" content=\"0;url=" .. url ..
         "\"><title>Redirect</title></head><body><a href=\"" .. url .. "\">Continue</a></body></html>"
end

return M
