-- The login form and its answer. Wrong logins are counted per address; once the address is
-- blocked the server refuses even the right password until the block time is over.

local function form_page(web, admin, message, name)
  local body = '<main class="card"><img class="login-picture" id="login-picture" src="/images/loginbg.jpg" alt="" width="282" height="200">' ..
    '<h1>Administration</h1>' ..
    (message and ('<p id="message" class="message error" role="alert">' .. web.html(message) .. "</p>") or "") ..
    '<form method="post" action="/login.html">' ..
    admin.field("username", "Administrator", name, "text", ' autocomplete="username" autocapitalize="none" spellcheck="false" required autofocus') ..
    admin.field("password", "Password", "", "password", ' autocomplete="current-password"') ..
    '<button id="login" type="submit" class="primary">Sign in</button></form></main>'
  return admin.layout("Sign in", body, { centered = true })
end

local function log_in(web, admin)
  local fields = web.form(strContent)
  local name = fields.username or ""
  if name == "" then
    return form_page(web, admin, "Please enter the administrator's name.", name)
  end
  if not c_CheckAdmin(name, fields.password or "") then
    c_AddAdminFailedIp(_REMOTE_IP)
    return form_page(web, admin, "Wrong name or password, or too many failed logins from your address.", name)
  end
  if not c_CheckAdminIp(name, _REMOTE_IP) then
    return form_page(web, admin, "This administrator may not sign in from your address.", name)
  end
  c_RemoveAdminFailedIp(_REMOTE_IP)
  local old = web.cookie(admin.COOKIE)
  if old then
    c_AdminLogout(old)
  end
  local id = web.new_session_id()
  if not id or not admin.write_session(id, name, _REMOTE_IP) then
    return form_page(web, admin, "The session could not be started.", name)
  end
  c_ClearAdminSession()
  _SETCOOKIE = admin.session_cookie(id)
  return web.redirect("/main.html")
end

return function(web, admin)
  if web.method() == "POST" then
    return log_in(web, admin)
  end
  if admin.logged_in() then
    return web.redirect("/main.html")
  end
  return form_page(web, admin)
end
