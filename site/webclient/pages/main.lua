-- The user's home folder. The folder is the one the server maps for the session's own user;
-- entry names come from the listing itself, so no request text reaches a file function.

local function file_size(path)
  local file = io.open(path, "rb")
  if not file then
    return nil
  end
  local size = file:seek("end")
  file:close()
  return size
end

local function size_text(size)
  if not size then
    return ""
  end
  local units = { "B", "KB", "MB", "GB", "TB" }
  local value, unit = size, 1
  while value >= 1024 and unit < #units do
    value = value / 1024
    unit = unit + 1
  end
  if unit == 1 then
    return string.format("%d B", value)
  end
  return string.format("%.1f %s", value, units[unit])
end

local function listing(web, home)
  local entries = {}
  local step = c_GetFileDir(home)
  if not step then
    return nil
  end
  for is_dir, name, hidden in step do
    if not hidden then
      local path = home .. "/" .. name
      entries[#entries + 1] = {
        name = name,
        is_dir = is_dir,
        size = (not is_dir) and file_size(path) or nil,
        time = c_GetFileTime(path),
      }
    end
  end
  table.sort(entries, function(a, b)
    if a.is_dir ~= b.is_dir then
      return a.is_dir
    end
    return a.name:lower() < b.name:lower()
  end)
  local rows = {}
  for _, entry in ipairs(entries) do
    rows[#rows + 1] = string.format(
      '<tr class="%s"><td data-sort="%s%s"><span class="icon" aria-hidden="true"></span><span class="name">%s</span></td>' ..
      '<td data-sort="%s">%s</td><td data-sort="%d">%s</td></tr>',
      entry.is_dir and "folder" or "file",
      entry.is_dir and "0" or "1", web.html(entry.name:lower()),
      web.html(entry.name),
      entry.size or -1, web.html(entry.is_dir and "Folder" or size_text(entry.size)),
      entry.time, web.html(entry.time > 0 and os.date("!%Y-%m-%d %H:%M", entry.time) or ""))
  end
  return table.concat(rows, "\n"), #entries
end

return function(web)
  local id, session = web.current_session("LIST")
  if not id then
    _SETCOOKIE = web.clear_cookie()
    return web.redirect("/login.html")
  end
  local home = c_GetUserAbsolutePath(domain, session.username, "/")
  local rows, count
  if home and home ~= "" then
    rows, count = listing(web, home)
  end
  local message = ""
  if not rows then
    message = "Your home folder cannot be read."
  elseif count == 0 then
    message = "This folder is empty."
  end
  return web.render("main.html", {
    username = session.username,
    folder = "Home",
    rows = rows or "",
    message = message,
    message_hidden = message ~= "" and "" or "hidden",
  })
end
