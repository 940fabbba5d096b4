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
    parts[#parts + 1] = '<li><a href="' .. web.html(folder_link(web, path)) .. '">' .. web.html(fm.display(part)) .. '</a></li>'
  end
  return table.concat(parts)
end

return function(web)
  local id, session = web.current_session("LIST")
  if not id then
    return web.no_session(session)
  end
  local folder = fm.folder(query_path()) or "/"
  local list, code = fm.entries(session.username, folder)
  -- A folder that cannot be listed says so in place of its rows, without the page's controls.
  local problem = nil
  -- The server lists a file's path as an empty folder: its folder's listing tells them apart.
  local name = folder:match("([^/]+)$")
  if code == 1 and #list == 0 and name then
    local parent = folder:match("^(.*)/[^/]+$")
    local siblings = fm.entries(session.username, parent ~= "" and parent or "/")
    for _, entry in ipairs(siblings) do
      if entry.name == name and not entry.dir then
        code = -2
        problem = "This is a file, not a folder. Open the folder it is in to download it."
      end
    end
  end
  local may_write = c_CheckUploadFile(session.username, folder) == true
  -- A drop box: the account may put files here but not list the folder. The uploads are offered
  -- and the page says why no list is shown, instead of calling the folder unreadable.
  local drop_box = code == -1 and may_write
  if code ~= 1 and not problem and not drop_box then
    problem = folder == "/" and "Your home folder cannot be read." or
      (code == -2 and "This folder does not exist: it may have been moved or deleted." or fm.message(code))
  end
  session.currentpath = web.escape_path(folder)
  web.write_session(id, session)
  local web_links, upload_links, links_tab = web.link_offers(session.username)
  -- Changes are offered only where the account may write; the server refuses them anyway.
  local writable = (code == 1 or drop_box) and may_write
  -- A folder's upload makes the folders it holds: offered only where folders may be made.
  local may_make = writable and c_CheckMakeFolder(session.username, folder) == true
  -- A copy needs a folder to go to: an account that may write nowhere is not offered one.
  local copyable = c_WritesSomewhere(session.username) == true
  -- The rows are drawn by the page's script from this list: only those in view are made.
  local entries = fm.json(fm.client_entries(list)):gsub("<", "\\u003c")
  return web.render("main.html", {
    username = session.username,
    folder = name and fm.display(name) or "Home",
    path = fm.display(folder),
    path_key = fm.key(folder),
    crumbs = breadcrumbs(web, folder),
    entries = entries,
    web_links = web_links and "on" or "off",
    upload_links = upload_links and "on" or "off",
    writable = writable and "on" or "off",
    listable = code == 1 and "on" or "off",
    copyable = copyable and "on" or "off",
    write_hidden = writable and "" or "hidden",
    folder_upload_hidden = may_make and "" or "hidden",
    -- What is made here could not be seen afterwards: a drop box only uploads.
    make_hidden = (writable and not drop_box) and "" or "hidden",
    folder_make_hidden = (may_make and not drop_box) and "" or "hidden",
    readonly_hidden = (writable or code ~= 1) and "hidden" or "",
    empty_text = problem or (drop_box and "You may put files here, but not see what is in this folder.") or
      (writable and "This folder is empty. Drop files here or use Upload files." or "This folder is empty."),
    empty_class = problem and "message error" or (drop_box and "message notice") or "hint",
    listing_hidden = drop_box and "hidden" or "",
    -- A search finds only what the account may list: nothing in a drop box.
    search_hidden = code == 1 and "" or "hidden",
    links_tab_hidden = links_tab and "" or "hidden",
  })
end
