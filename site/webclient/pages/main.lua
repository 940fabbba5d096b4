-- The file manager: one folder of the session user's files, given by ?path=. The listing comes
-- from the server's own listing of the folder; the page's script does the rest through
-- /api.html.

local fm = require "FileManager"

local function query_path()
  for pair in string.gmatch(urlparam or "", "[^&]+") do
    local name, value = pair:match("^([^=]*)=?(.*)$")
    if name == "path" then
      value = value:gsub("%+", " ")
      return (value:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
    end
  end
  return "/"
end

local function folder_link(web, folder)
  return "/main.html?path=" .. web.url_encode(folder)
end

local function breadcrumbs(web, folder)
  local parts = { '<li><a href="' .. folder_link(web, "/") .. '">Home</a></li>' }
  local path = ""
  for part in folder:gmatch("[^/]+") do
    path = path .. "/" .. part
    parts[#parts + 1] = '<li><a href="' .. web.html(folder_link(web, path)) .. '">' .. web.html(part) .. '</a></li>'
  end
  return table.concat(parts)
end

local function row(web, folder, entry)
  local name = web.html(entry.name)
  local link
  if entry.dir then
    link = '<a class="name" href="' .. web.html(folder_link(web, fm.join(folder, entry.name))) .. '">' .. name .. '</a>'
  else
    link = '<a class="name" href="/file?download&amp;filename=' .. web.html(web.url_encode(entry.name)) ..
           '&amp;nowpath=' .. web.html(web.url_encode(folder)) .. '">' .. name .. '</a>'
  end
  return string.format(
    '<tr class="%s" data-name="%s"%s><td data-sort="%s%s"><input type="checkbox" class="pick" aria-label="Select %s">' ..
    '<span class="icon" aria-hidden="true"></span>%s</td><td data-sort="%d">%s</td><td data-sort="%s">%s</td>' ..
    '<td class="more"><button type="button" class="menu" aria-label="Actions for %s">&#8943;</button></td></tr>',
    entry.dir and "folder" or "file", name, (not entry.dir and fm.is_image(entry.name)) and ' data-image="1"' or "",
    entry.dir and "0" or "1", web.html(entry.name:lower()), name, link,
    entry.dir and -1 or entry.size, entry.dir and "Folder" or fm.size_text(entry.size),
    web.html(entry.time), web.html(entry.time), name)
end

return function(web)
  local id, session = web.current_session("LIST")
  if not id then
    return web.no_session(session)
  end
  local folder = fm.folder(query_path()) or "/"
  local list, code = fm.entries(session.username, folder)
  local rows = {}
  for _, entry in ipairs(list) do
    rows[#rows + 1] = row(web, folder, entry)
  end
  local message, error_class = "", ""
  if code ~= 1 then
    message = folder == "/" and "Your home folder cannot be read." or fm.message(code)
    error_class = "error"
  elseif #list == 0 then
    message = "This folder is empty."
  end
  session.currentpath = web.escape_path(folder)
  web.write_session(id, session)
  local name = folder:match("([^/]+)$")
  return web.render("main.html", {
    username = session.username,
    folder = name or "Home",
    path = folder,
    crumbs = breadcrumbs(web, folder),
    rows = table.concat(rows, "\n"),
    message = message,
    message_class = error_class,
    message_hidden = message ~= "" and "" or "hidden",
  })
end
