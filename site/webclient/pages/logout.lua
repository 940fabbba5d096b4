-- Ends the browser's session: the server releases it and deletes its file.

return function(web)
  local id = web.cookie("UID")
  local session = web.read_session(id)
  if session then
    c_AddWebLog("User " .. session.username .. " logged out.", id, 3, true)
  end
  -- The server ends the session from its own record, so a session whose file is already gone
  -- does not stay listed until the idle sweep.
  if web.valid_id(id) then
    c_Logout(id)
  end
  _SETCOOKIE = web.clear_cookie()
  return web.render("logout.html", {})
end
