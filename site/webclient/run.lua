-- Entry script of the web client: the server runs it for every page request with the request
-- in globals (filetorun, urlparam, strHead, strContent, domain, _REMOTE_IP, _UseSSL, ...) and
-- sends echo_out back, with _CONTENTTYPE and the head lines in _SETCOOKIE.
-- A page /name.html is the script pages/name.lua, which returns a function that builds the page.

if not string.find(package.path, ";./lua/?.lua", 1, true) then
  package.path = package.path .. ";./lua/?.lua"
end
local ServerInterface = require "ServerInterface"
ServerInterface.page_start()
local web = require "WebClient"

_CONTENTTYPE = "text/html; charset=utf-8"
_SETCOOKIE = ""

local name
if filetorun == "/" or filetorun == "" then
  name = "main"
else
  name = string.match(filetorun, "^/([%w_]+)%.html$")
end
local script = name and (c_GetAppPath() .. "webclient/pages/" .. name .. ".lua")
if not script or not c_FileExist(script) then
  echo_out = web.not_found()
  return
end
-- State-changing requests only from the site's own pages.
if not web.same_origin() then
  echo_out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Refused</title></head><body><p id=\"message\" role=\"alert\">" ..
    web.html(web.FOREIGN_REQUEST) .. "</p></body></html>"
  return
end
local page = dofile(script)
echo_out = page(web)
