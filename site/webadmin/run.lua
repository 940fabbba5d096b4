-- Entry script of the administration site: the server runs it for every page request with the
-- request in globals and _SESSION set from the verified session file (nil before login).
-- A page /name.html is the script pages/name.lua, which returns a function that builds the page.

if not string.find(package.path, ";./lua/?.lua", 1, true) then
  package.path = package.path .. ";./lua/?.lua"
end
local ServerInterface = require "ServerInterface"
ServerInterface.page_start()
local web = require "WebClient"
local admin = require "WebAdmin"

_CONTENTTYPE = "text/html; charset=utf-8"
_SETCOOKIE = ""

local name
if filetorun == "/" or filetorun == "" then
  name = "main"
else
  name = string.match(filetorun, "^/([%w_]+)%.html$")
end
local script = name and (c_GetAppPath() .. "webadmin/pages/" .. name .. ".lua")
if not script or not c_FileExist(script) then
  _STATUS = 404
  echo_out = admin.layout("Not found", '<main class="card"><h1>Not found</h1>' ..
    '<p id="message" class="message error" role="alert">There is no such page on the administration site.</p>' ..
    '<p><a id="back" class="button primary" href="/main.html">Go to the main page</a></p></main>', { centered = true })
  return
end
-- State-changing requests only from the site's own pages.
if not web.same_origin() then
  echo_out = admin.layout("Refused", "<h1>Refused</h1>", { message = web.FOREIGN_REQUEST, error = true })
  return
end
-- Every page but the login page needs a session.
if name ~= "login" and not admin.logged_in() then
  -- After sign-in the administrator comes back to the page it asked for.
  local back = "/" .. name .. ".html" .. ((urlparam or "") ~= "" and ("?" .. urlparam) or "")
  -- A form sent now is not saved: the sign-in page says so, and the page comes back marked so
  -- that it fills in again what was typed.
  if web.method() == "POST" and name ~= "logout" then
    back = back .. (back:find("?", 1, true) and "&" or "?") .. "unsent=1"
  end
  echo_out = web.redirect(admin.link("/login.html", { { "next", back } }))
  return
end
local page = dofile(script)
echo_out = page(web, admin)
