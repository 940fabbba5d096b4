-- The password page of a protected web link. The server hands over the link's request target
-- as url; a submitted password sends the browser back to that target with the password added.

-- Only a web-link target of this site: never a redirect elsewhere.
local function link_target(url)
  if type(url) ~= "string" or not url:match("^/[^/\\]") and not url:match("^/%?") then
    return nil
  end
  if not url:find("?download&weblink=", 1, true) then
    return nil
  end
  -- A wrong password comes back with it; the new one replaces it.
  return (url:gsub("&password=[^&]*", ""))
end

return function(web)
  local fields = web.form(urlparam)
  local target = link_target(fields.url)
  if not target then
    return web.not_found("This link is not valid.")
  end
  local password = fields.password
  if password and password ~= "" then
    return web.redirect(target .. "&password=" .. web.url_encode(password))
  end
  local wrong = (fields.url or ""):find("&password=", 1, true) ~= nil
  return web.render("downloadpass.html", {
    url = target,
    message = wrong and "Wrong password." or "",
    message_hidden = wrong and "" or "hidden",
  })
end
