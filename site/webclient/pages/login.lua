-- The login form and its answer. A successful login gets a new session id (never one the
-- browser brought along), registered with the server and written to its session file.

local refusals = {
  [-1] = "Wrong user name or password.",
  [-2] = "Too many sessions of this account. Please try again later.",
  [-3] = "Too many sessions from your address. Please try again later.",
  [-4] = "Logins from your address are not allowed.",
  [-5] = "The login was refused.",
  [-6] = "This account has expired.",
  [-7] = "This account may not use the web client.",
  [-8] = "This account is disabled.",
  [-9] = "This account may not log in at this time.",
  [-10] = "Too many sessions of this group. Please try again later.",
  [-11] = "Too many sessions of this group from your address. Please try again later.",
  [-12] = "Too many sessions on this site. Please try again later.",
  [-13] = "Too many sessions from your address. Please try again later.",
  [-15] = "The account store cannot be reached. Please try again later.",
}

-- A change the file manager sent after the session ended (its address then carries unsent=1).
local UNSENT = "What you were doing when your session ended was not done. Sign in: the page offers it again."

-- why: the sign-in page was shown in place of a page whose session had ended; it says why.
local function form_page(web, message, user, next_page, why)
  local reason = why and web.SIGNED_OUT[why] or ""
  local unsent = next_page and (next_page:find("[?&]unsent=1&") or next_page:find("[?&]unsent=1$"))
  return web.render("login.html", {
    unsent = UNSENT,
    unsent_hidden = unsent and "" or "hidden",
    next = next_page or "",
    message = message or "",
    message_hidden = (message and message ~= "") and "" or "hidden",
    why = reason,
    why_hidden = reason ~= "" and "" or "hidden",
    username = user or "",
    logo = c_GetDomainSmallLogo() or "logo.gif",
  })
end

local function log_in(web)
  local fields = web.form(strContent)
  local user = fields.username or ""
  local password = fields.password or ""
  -- Signing in returns to the page the user was on.
  local next_page = web.return_target(fields.next)
  if user == "" then
    return form_page(web, "Please enter your user name.", user, next_page)
  end
  -- A failed login that blocks the address closes the browser's current session.
  local old_id = web.cookie("UID")
  _SESSION_ID = web.valid_id(old_id) and old_id or nil
  local result = c_CheckUser(user, password)
  if result ~= 1 then
    return form_page(web, refusals[result] or "The service is not available now.", user, next_page)
  end
  if web.valid_id(old_id) then
    local old = web.read_session(old_id)
    if old then
      c_Logout(old_id, old.username, _REMOTE_IP)
    end
  end
  local id = web.new_session_id()
  _SESSION_ID = id
  local registered = id and c_AddConnection(user, "/", _REMOTE_IP, id, "LOGIN")
  if not registered then
    return form_page(web, "The session could not be started.", user, next_page)
  end
  local stored, code = web.write_session(id, { username = user, currentpath = web.escape_path("/"), ipaddress = _REMOTE_IP })
  if not stored then
    c_AddWebLog("The session of user " .. user .. " could not be stored in " .. c_GetAppPath() .. "session: " ..
      c_ErrorText(code) .. ".", id, 13)
    c_Logout(id, user, _REMOTE_IP)
    return form_page(web, web.session_not_stored(code), user, next_page)
  end
  c_AddWebLog("User " .. user .. " logged in.", id, 3, true)
  c_DoWebEvent(0, id)
  _SETCOOKIE = web.session_cookie(id)
  return web.redirect(next_page or "/main.html")
end

return function(web)
  if web.method() == "POST" then
    return log_in(web)
  end
  local query = web.form(urlparam)
  local next_page = web.return_target(query.next)
  if web.current_session("LOGIN") then
    return web.redirect(next_page or "/main.html")
  end
  return form_page(web, nil, nil, next_page, query.why)
end
