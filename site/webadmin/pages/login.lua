-- The login form and its answer. Wrong logins are counted per address and administrator; once
-- the address is blocked the server refuses even the right password until the block time is over.

local NO_ADMINISTRATORS = "This installation has no administrator yet. Run the installation's layout " ..
  "again while the server is stopped (./run.sh does it), or give one a password with " ..
  "./tulfserver --reset-admin-password NAME in the installation directory."

-- The list of administrators could not be read at the server's start: no password can match.
local UNREADABLE = "The server cannot read its administrators file, so nobody can sign in. The " ..
  "system log names the file and where it breaks; mend it, then start the server again."

-- Until the block ends, every page of the site answers a blocked address with the server's own
-- page that says how long is left.
local BLOCKED = "Too many failed sign-ins from your address: the site takes no sign-in from it " ..
  "for a minute. Wait, then sign in again."

-- Many failed sign-ins server-wide: addresses that have signed in before get through, new ones
-- wait for a turn, and this is the answer when every turn is taken.
local BUSY = "The server is taking no sign-ins from new addresses for a minute after many " ..
  "failed sign-ins. Wait a minute, then sign in again."

-- A form sent without a session (the server restarted, or a sign-out elsewhere) lands here.
local UNSENT = "Your session had ended (the server restarted, or you were signed out), so what " ..
  "you sent was not saved. Sign in: the page comes back with what you typed, to send again."

-- Where to go after sign-in: a page of this site only, never another host.
local function back_to(path)
  if type(path) == "string" and path:match("^/[%w_]+%.html") and not path:find("[\r\n]") then
    return path
  end
  return "/main.html"
end

local function form_page(web, admin, message, name, next_page)
  local notice = ""
  local back = back_to(next_page or admin.query().next)
  if back:match("[?&]unsent=1$") or back:find("[?&]unsent=1&") then
    notice = '<p id="unsent" class="message error" role="alert">' .. web.html(UNSENT) .. "</p>"
  end
  if _ADMINISTRATORS_UNREADABLE and message ~= UNREADABLE then
    notice = notice .. '<p id="admins-unreadable" class="message error" role="alert">' .. web.html(UNREADABLE) .. "</p>"
  end
  if _NO_ADMINISTRATORS then
    notice = notice .. '<p id="no-admins" class="message notice" role="status">' .. web.html(NO_ADMINISTRATORS) .. "</p>"
  end
  local body = '<main class="card"><img class="login-picture" id="login-picture" src="/images/loginbg.jpg" alt="" width="282" height="200">' ..
    '<h1>Administration</h1>' .. notice ..
    (message and ('<p id="message" class="message error" role="alert">' .. web.html(message) .. "</p>") or "") ..
    '<form method="post" action="/login.html">' ..
    '<input type="hidden" name="next" value="' .. web.html(back) .. '">' ..
    admin.field("username", "Administrator", name, "text", ' autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus') ..
    admin.field("password", "Password", "", "password", ' autocomplete="current-password"') ..
    '<button id="login" type="submit" class="primary">Sign in</button></form></main>'
  return admin.layout("Sign in", body, { centered = true })
end

local function log_in(web, admin)
  local fields = web.form(strContent)
  local name = fields.username or ""
  if name == "" then
    return form_page(web, admin, "Please enter the administrator's name.", name, fields.next)
  end
  local good, why = c_CheckAdmin(name, fields.password or "")
  if not good then
    if why == "busy" then
      return form_page(web, admin, BUSY, name, fields.next)
    end
    if why == "unreadable" then
      return form_page(web, admin, UNREADABLE, name, fields.next)
    end
    if why == "blocked" or c_AddAdminFailedIp(_REMOTE_IP, name) then
      return form_page(web, admin, BLOCKED, name, fields.next)
    end
    return form_page(web, admin, "Wrong name or password.", name, fields.next)
  end
  if not c_CheckAdminIp(name, _REMOTE_IP) then
    return form_page(web, admin, "This administrator may not sign in from your address.", name, fields.next)
  end
  -- Only this administrator's failures: another account's guesses from here stay counted.
  c_RemoveAdminFailedIp(_REMOTE_IP, name)
  local old = web.cookie(admin.COOKIE)
  if old then
    c_AdminLogout(old)
  end
  local id = web.new_session_id()
  if not id then
    return form_page(web, admin, "The session could not be started.", name, fields.next)
  end
  local started, code = c_StartAdminSession(id, name)
  if not started then
    return form_page(web, admin, code and web.session_not_stored(code, true) or "The session could not be started.", name, fields.next)
  end
  c_ClearAdminSession()
  _SETCOOKIE = admin.session_cookie(id)
  return web.redirect(back_to(fields.next))
end

return function(web, admin)
  if web.method() == "POST" then
    return log_in(web, admin)
  end
  if admin.logged_in() then
    return web.redirect(back_to(admin.query().next))
  end
  return form_page(web, admin)
end
