-- The file manager's requests: one POST per action, answered in JSON. The user is always the
-- web session's own; every name and folder is checked here and again by the server functions.
-- Only requests carrying the X-Requested-With header are served, which a page of another site
-- cannot send without the browser asking first.

local fm = require "FileManager"

local function failure(message)
  return { ok = false, message = message }
end

local function from_code(code, extra)
  local answer = extra or {}
  answer.ok = code == 1
  answer.code = code
  if code ~= 1 then
    answer.message = fm.message(code)
  end
  return answer
end

-- The names of a field, one a line, each checked; nil when any is not a plain name or holds
-- the "||" the server functions separate names with.
local function names_of(text)
  local names = {}
  for name in (text or ""):gmatch("([^\n]+)") do
    if not fm.valid_name(name) or name:find("||", 1, true) then
      return nil
    end
    names[#names + 1] = name
  end
  if #names == 0 then
    return nil
  end
  return names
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

local actions = {}

function actions.list(c)
  local list, code = fm.entries(c.user, c.folder)
  if code ~= 1 then
    return from_code(code)
  end
  for _, entry in ipairs(list) do
    entry.image = (not entry.dir) and fm.is_image(entry.name) or nil
  end
  return { ok = true, folder = c.folder, entries = fm.list(list) }
end

function actions.mkdir(c)
  if not c.name then
    return failure(fm.message(-5))
  end
  return from_code(c_MakeDirectory(c.user, c.name, c.folder, c.id))
end

function actions.newfile(c)
  if not c.name then
    return failure(fm.message(-5))
  end
  return from_code(c_CreateNewFile(c.user, c.name, c.folder))
end

function actions.rename(c)
  local to = c.fields.to
  if not c.name or not fm.valid_name(to) then
    return failure(fm.message(-5))
  end
  c_DeleteThumb(c.user, c.name, c.folder)
  return from_code(c_RenameDirectory(c.user, c.name, to, c.folder, c.id))
end

local function transfer(c, fn)
  local names = names_of(c.fields.names)
  local target = fm.folder(c.fields.target)
  if not names or not target then
    return failure(fm.message(-5))
  end
  if target == c.folder then
    return failure("Choose a folder other than the one the items are in.")
  end
  return from_code(fn(c.user, table.concat(names, "||"), c.folder, target, c.id))
end

function actions.move(c)
  return transfer(c, c_MoveMultipleFile)
end

function actions.copy(c)
  return transfer(c, c_CopyMultipleFile)
end

function actions.delete(c)
  local folders = names_of(c.fields.folders) or {}
  local files = names_of(c.fields.files) or {}
  if #folders + #files == 0 then
    return failure("Nothing is selected.")
  end
  for _, name in ipairs(files) do
    c_DeleteThumb(c.user, name, c.folder)
  end
  return from_code(c_RemoveMultipleFile(c.user, table.concat(folders, "||"),
                                        table.concat(files, "||"), c.folder, c.id))
end

function actions.zip(c)
  local names = names_of(c.fields.names)
  local archive = c.fields.archive or ""
  if not archive:lower():match("%.zip$") then
    archive = archive .. ".zip"
  end
  if not names or not fm.valid_name(archive) then
    return failure(fm.message(-5))
  end
  local done, message = c_ZipFile(c.user, c.folder, archive, table.concat(names, "||"), c.id)
  return { ok = done == true, message = (done ~= true) and (message ~= "" and message or fm.message(-6)) or nil }
end

function actions.unzip(c)
  if not c.name or not c.name:lower():match("%.zip$") then
    return failure("Only .zip archives can be unpacked.")
  end
  local done, message = c_UnzipFile(c.user, c.folder, c.name, c.id)
  return { ok = done == true, message = (done ~= true) and (message ~= "" and message or fm.message(-6)) or nil }
end

function actions.read(c)
  if not c.name then
    return failure(fm.message(-5))
  end
  local code, text, writable, encoding = c_GetFileContent(c.user, c.name, c.folder)
  return from_code(code, { text = text or "", writable = writable == true, encoding = encoding or 0 })
end

function actions.save(c)
  if not c.name then
    return failure(fm.message(-5))
  end
  return from_code(c_SetFileContent(c.user, c.name, c.folder, c.fields.text or "",
                                    tonumber(c.fields.encoding) or 0))
end

function actions.thumb(c)
  if not c.name then
    return failure(fm.message(-5))
  end
  local name = c_MakeThumb(c.user, c.name, c.folder, c.id)
  if not name or name == "error" then
    return failure("No preview.")
  end
  return { ok = true, url = "/" .. name }
end

function actions.share(c)
  if not c.name then
    return failure(fm.message(-5))
  end
  local answer = c_GetWebLink(c.user, c.name, c.folder)
  if not answer or answer == "" then
    answer = c_MakeWebLink(c.user, c.name, c.folder)
    if answer and answer ~= "" and answer ~= "noperm" then
      answer = c_GetWebLink(c.user, c.name, c.folder)
    end
  end
  if answer == "noperm" then
    return failure("You may not share this item.")
  elseif not answer or answer == "" then
    return failure("The link could not be made.")
  end
  local id = answer:match("^([^\r\n]+)")
  return { ok = true, url = link_base(c.web) .. "/?download&weblink=" .. id }
end

function actions.bookmarks(c)
  local rows = c_GetBookmark(c.user) or {}
  local list = {}
  for _, row in ipairs(rows) do
    list[#list + 1] = row[0]
  end
  return { ok = true, bookmarks = fm.list(list) }
end

function actions.bookmark(c)
  c_AddBookmark(c.user, c.folder)
  return actions.bookmarks(c)
end

function actions.unbookmark(c)
  c_DeleteBookmark(c.user, c.folder)
  return actions.bookmarks(c)
end

function actions.search(c)
  local query = c.fields.query or ""
  if query:match("^%s*$") then
    return failure("Type a word to search for.")
  end
  local answer = c_FullTextSearch(c.user, c.folder, query) or ""
  local found = {}
  for line in answer:gmatch("[^\r\n]+") do
    found[#found + 1] = line
  end
  return { ok = true, results = fm.list(found) }
end

return function(web)
  _CONTENTTYPE = "application/json; charset=utf-8"
  if web.method() ~= "POST" or not web.header("X-Requested-With") then
    return fm.json(failure("Bad request."))
  end
  local id, session = web.current_session("PAGE")
  if not id then
    return fm.json({ ok = false, expired = true, message = "Your session has ended. Sign in again." })
  end
  local fields = web.form(strContent)
  local action = actions[fields.action or ""]
  local folder = fm.folder(fields.path or "/")
  if not action or not folder then
    return fm.json(failure("Bad request."))
  end
  local context = {
    web = web,
    user = session.username,
    id = id,
    fields = fields,
    folder = folder,
    name = fm.valid_name(fields.name) and fields.name or nil,
  }
  local ok, answer = pcall(action, context)
  if not ok then
    return fm.json(failure("The server could not do that."))
  end
  return fm.json(answer)
end
