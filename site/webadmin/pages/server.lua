-- The server itself: version and system, the login pictures and logos, the thumbnail cache,
-- and stopping the server after a confirmation.

local PICTURE_ENDINGS = { [".jpg"] = true, ["jpeg"] = true, [".png"] = true, [".gif"] = true }

local function content(path)
  local file = io.open(path, "rb")
  if not file then
    return nil
  end
  local data = file:read("*a")
  file:close()
  return data
end

local function picture_problem(path)
  if path == "" then
    return "Please give the path of a picture on the server."
  end
  if not PICTURE_ENDINGS[path:sub(-4):lower()] then
    return "The picture must be a JPEG, PNG or GIF file (ending .jpg, .jpeg, .png or .gif)."
  end
  if not c_FileExist(path) then
    return "There is no file at " .. path .. " on the server."
  end
  return nil
end

local REFUSED = "The server did not change anything: your account may not change the server."

local actions = {}

function actions.logo(fields)
  local path = fields.picture or ""
  local problem = picture_problem(path)
  if problem then
    return problem, true
  end
  local target = c_GetAppPath() .. "webadmin/images/loginbg.jpg"
  local before = content(target)
  c_CreateCustomLogo(path)
  if content(target) == before then
    return "The picture could not be used; is it a picture of the kind its name says?", true
  end
  return "The login pictures and the web client's logo now show " .. path .. "."
end

function actions.domainlogo(fields)
  local domain = fields.domain or ""
  local path = fields.picture or ""
  if domain == "" then
    return "Please enter the domain.", true
  end
  local problem = picture_problem(path)
  if problem then
    return problem, true
  end
  local target = c_GetAppPath() .. "webclient/images/logodomain_" .. domain .. ".gif"
  local before = content(target)
  c_CreateDomainLogo(domain, path)
  local after = content(target)
  if not after or after == before then
    return "No pictures were made: check the domain's name (letter case counts) and the picture.", true
  end
  return "The domain " .. domain .. " has its own login picture and logo; they show while its option " ..
         "for domain logos is on."
end

function actions.reset()
  c_ResetDefaultLogo()
  return "The shipped login pictures and logo are back."
end

function actions.thumbs()
  c_ClearThumbCache()
  return "The thumbnail cache is empty; thumbnails are made again when the web client shows pictures."
end

local function stop_confirmation(web, admin)
  local body = "<h1>Stop the server?</h1>" ..
    '<section class="panel"><p>Every FTP, SFTP and web session of every domain ends, and this administration ' ..
    "site stops answering. The server does not start again by itself.</p>" ..
    '<form method="post" class="inline danger"><input type="hidden" name="action" value="stop-confirmed">' ..
    '<button id="confirm-stop" type="submit">Stop the server now</button>' ..
    '<a id="cancel-stop" class="button" href="/server.html">Keep it running</a></form></section>'
  return admin.layout("Stop the server?", body, { section = "/server.html" })
end

local function page(web, admin, message, is_error)
  local stamp = tostring(os.time())
  local disabled = admin.readonly() and " disabled" or ""
  local body = "<h1>Server</h1>" ..
    '<section class="panel"><h2>About</h2><dl class="facts">' ..
    "<dt>Version</dt><dd id=\"version\">" .. web.html(c_GetVersion()) .. "</dd>" ..
    "<dt>Latest known version</dt><dd>" .. web.html(c_GetLastVersion() or "") .. "</dd>" ..
    "<dt>Operating system</dt><dd id=\"os\">" .. web.html(c_GetOsType() or "") .. "</dd></dl></section>" ..
    '<section class="panel"><h2>Login picture and logo</h2>' ..
    '<p class="muted">A picture on the server (JPEG, PNG or GIF) is fitted into the login picture of both sites and into the web client\'s logo.</p>' ..
    '<img class="preview" id="login-preview" src="/images/loginbg.jpg?' .. stamp .. '" alt="Current login picture" width="282" height="200">'
  -- A read-only administrator sees what the server is, with nothing to send.
  if disabled ~= "" then
    return admin.layout("Server", body .. '</section><p class="muted">Your account may look at the server but not change it.</p>',
      { message = message, error = is_error, section = "/server.html" })
  end
  body = body .. '<form method="post" class="inline"><input type="hidden" name="action" value="logo">' ..
    admin.field("picture", "Picture file on the server", "", "text", ' spellcheck="false" autocapitalize="none"') ..
    '<button id="make-logo" type="submit" class="primary">Use picture</button></form>' ..
    '<form method="post" class="inline"><input type="hidden" name="action" value="reset">' ..
    '<button id="reset-logo" type="submit">Back to the shipped pictures</button></form></section>' ..
    '<section class="panel"><h2>A domain\'s own login picture and logo</h2>' ..
    '<form method="post" class="record"><input type="hidden" name="action" value="domainlogo">' ..
    '<div class="pair"><div>' .. admin.field("domain", "Domain", "", "text", ' spellcheck="false" autocapitalize="none"') .. "</div><div>" ..
    admin.field("domain-picture", "Picture file on the server", "", "text", ' spellcheck="false" autocapitalize="none"') ..
    '</div></div><button id="make-domain-logo" type="submit" class="primary">Use picture for the domain</button></form></section>' ..
    '<section class="panel"><h2>Thumbnails</h2><p class="muted">The web client keeps small copies of the pictures it lists.</p>' ..
    '<form method="post"><input type="hidden" name="action" value="thumbs">' ..
    '<button id="clear-thumbs" type="submit">Empty the thumbnail cache</button></form></section>' ..
    '<section class="panel"><h2>Stop</h2><p class="muted">Ends every session and stops the server process.</p>' ..
    '<form method="post" class="danger"><input type="hidden" name="action" value="stop">' ..
    '<button id="stop" type="submit">Stop the server…</button></form></section>'
  return admin.layout("Server", body, { message = message, error = is_error, section = "/server.html" })
end

return function(web, admin)
  if not admin.logged_in() or admin.domain_admin() then
    return admin.layout("Server", "<h1>Server</h1>",
      { message = "Only server administrators manage the server.", error = true, section = "/server.html" })
  end
  if web.method() ~= "POST" then
    return page(web, admin)
  end
  local fields = web.form(strContent)
  if fields["domain-picture"] then
    fields.picture = fields["domain-picture"]
  end
  if admin.readonly() then
    return page(web, admin, REFUSED, true)
  end
  if fields.action == "stop" then
    return stop_confirmation(web, admin)
  end
  if fields.action == "stop-confirmed" then
    admin.audit("stopped the server.")
    c_ExitServer()
    return admin.layout("Stopping", '<h1>The server is stopping</h1><p id="stopping">Every session ends now. ' ..
      "Start the server again on its host when you need it.</p>", {})
  end
  local action = actions[fields.action or ""]
  if not action then
    return page(web, admin, "Unknown request.", true)
  end
  local message, is_error = action(fields)
  if not is_error then
    admin.audit("server: " .. message)
  end
  return page(web, admin, message, is_error)
end
