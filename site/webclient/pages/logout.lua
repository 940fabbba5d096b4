-- Ends the browser's session: the server releases it and deletes its file.

return function(web)
  local id = web.cookie("UID")
  local session = web.read_session(id)
  if session then
    c_AddWebLog("User " .. session.username .. " logged out.", id, 3)
    c_Logout(id, session.username, _REMOTE_IP)
  end
  _SETCOOKIE = web.clear_cookie()
  return web.render("logout.html", {})
end
