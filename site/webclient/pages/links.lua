-- The session user's web links and upload links for the entries of the home folder: make,
-- change and remove them. Names come from the listing; a posted name is used only when the
-- listing holds it, and every link function checks the user against the web session.

local function entries(home)
  local list = {}
  local step = c_GetFileDir(home)
  if not step then
    return list
  end
  for is_dir, name, hidden in step do
    if not hidden then
      list[#list + 1] = { name = name, is_dir = is_dir }
    end
  end
  table.sort(list, function(a, b) return a.name:lower() < b.name:lower() end)
  return list
end

-- The link id and the lines after it, as c_GetWebLink / c_GetUploadLink answer.
local function split(answer)
  local lines = {}
  for line in (answer .. "\r\n"):gmatch("(.-)\r\n") do
    lines[#lines + 1] = line
  end
  return lines
end

local function link_base(web)
  local configured = c_GetWeblinkURL()
  if configured and configured ~= "" then
    return (configured:gsub("/+$", ""))
  end
  local host = web.header("Host") or ""
  if not host:match("^[%w%.%-:%[%]]+$") then
    host = ""
  end
  return (_UseSSL and "https://" or "http://") .. host
end

local function expiry_text(seconds)
  seconds = tonumber(seconds)
  if not seconds or seconds < 0 then
    return "never"
  end
  return os.date("%Y-%m-%d %H:%M:%S", seconds)
end

local function act(web, user, names)
  local fields = web.form(strContent)
  local name = fields.name or ""
  local entry = names[name]
  if not entry then
    return "That entry is not in your home folder."
  end
  local action = fields.action or ""
  local answer
  if action == "make" then
    answer = c_MakeWebLink(user, name, "/")
  elseif action == "change" then
    answer = c_UpdateWebLink(user, name, "/", fields.expiry or "", tonumber(fields.count) or -1,
                             fields.password or "", "", "")
  elseif action == "remove" then
    answer = c_RemoveWebLink(user, name, "/")
  elseif action == "makeupload" and entry.is_dir then
    answer = c_MakeUploadLink(user, name, "/")
  elseif action == "changeupload" and entry.is_dir then
    answer = c_UpdateUploadLink(user, name, "/", fields.expiry or "", fields.password or "", "", "")
  elseif action == "removeupload" and entry.is_dir then
    answer = c_RemoveUploadLink(user, name, "/")
  else
    return "Unknown action."
  end
  if answer == "noperm" then
    return "You may not share this entry."
  elseif not answer or answer == "" then
    return "The link could not be changed."
  end
  return nil
end

local function hidden_fields(name, action)
  return '<input type="hidden" name="name" value="' .. name .. '"><input type="hidden" name="action" value="' .. action .. '">'
end

local function web_link_cell(web, user, entry, base)
  local name = web.html(entry.name)
  local answer = c_GetWebLink(user, entry.name, "/") or ""
  if answer == "" or answer == "noperm" then
    return '<form method="post" action="/links.html">' .. hidden_fields(name, "make") ..
           '<button type="submit" class="make">Make link</button></form>'
  end
  local lines = split(answer)
  local address = base .. "/?download&weblink=" .. lines[1]
  local count = tonumber(lines[2]) or 0
  return '<a class="weblink" href="' .. web.html(address) .. '">' .. web.html(address) .. '</a>' ..
    '<p class="linkinfo">Downloads left: <span class="count">' .. (count < 0 and "unlimited" or tostring(count)) ..
    '</span>; expires: ' .. web.html(expiry_text(lines[3])) ..
    ((lines[4] or "") ~= "" and "; password protected" or "") .. '</p>' ..
    '<form method="post" action="/links.html" class="change">' .. hidden_fields(name, "change") ..
    '<label>Downloads <input type="text" name="count" inputmode="numeric" value="' .. (count < 0 and "" or tostring(count)) .. '" placeholder="unlimited"></label>' ..
    '<label>Expires <input type="text" name="expiry" value="" placeholder="YYYY-MM-DD HH:MM:SS"></label>' ..
    '<label>Password <input type="password" name="password" autocomplete="new-password"></label>' ..
    '<button type="submit">Save</button></form>' ..
    '<form method="post" action="/links.html">' .. hidden_fields(name, "remove") ..
    '<button type="submit" class="remove">Remove link</button></form>'
end

local function upload_link_cell(web, user, entry)
  if not entry.is_dir then
    return ""
  end
  local name = web.html(entry.name)
  local answer = c_GetUploadLink(user, entry.name, "/") or ""
  if answer == "" or answer == "noperm" then
    return '<form method="post" action="/links.html">' .. hidden_fields(name, "makeupload") ..
           '<button type="submit" class="makeupload">Make upload link</button></form>'
  end
  local lines = split(answer)
  return '<p class="uploadlink">Upload link <code>' .. web.html(lines[1]) .. '</code>; expires: ' ..
    web.html(expiry_text(lines[3])) .. '</p>' ..
    '<form method="post" action="/links.html">' .. hidden_fields(name, "removeupload") ..
    '<button type="submit" class="removeupload">Remove upload link</button></form>'
end

return function(web)
  local id, session = web.current_session("LINKS")
  if not id then
    _SETCOOKIE = web.clear_cookie()
    return web.redirect("/login.html")
  end
  local user = session.username
  local home = c_GetUserAbsolutePath(domain, user, "/")
  local list = (home and home ~= "") and entries(home) or {}
  local names = {}
  for _, entry in ipairs(list) do
    names[entry.name] = entry
  end
  local message
  if web.method() == "POST" then
    message = act(web, user, names)
    if not message then
      return web.redirect("/links.html")
    end
  end
  local base = link_base(web)
  local rows = {}
  for _, entry in ipairs(list) do
    rows[#rows + 1] = '<tr class="' .. (entry.is_dir and "folder" or "file") .. '"><td><span class="icon" aria-hidden="true"></span><span class="name">' ..
      web.html(entry.name) .. '</span></td><td>' .. web_link_cell(web, user, entry, base) ..
      '</td><td>' .. upload_link_cell(web, user, entry) .. '</td></tr>'
  end
  return web.render("links.html", {
    username = user,
    rows = table.concat(rows, "\n"),
    message = message or "",
    message_hidden = message and "" or "hidden",
  })
end
