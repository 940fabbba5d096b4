-- Signing out ends the session on the server too, whichever way the page is asked for.
return function(web, admin)
  if _ADMIN_SESSION_ID then
    c_AdminLogout(_ADMIN_SESSION_ID)
  end
  _SETCOOKIE = admin.clear_cookie()
  return web.redirect("/login.html")
end
