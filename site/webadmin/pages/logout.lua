return function(web, admin)
  if web.method() == "POST" and _ADMIN_SESSION_ID then
    c_AdminLogout(_ADMIN_SESSION_ID)
  end
  _SETCOOKIE = admin.clear_cookie()
  return web.redirect("/login.html")
end
