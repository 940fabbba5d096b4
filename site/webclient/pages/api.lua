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

-- The names of entries in a field, one a line, or each ended by a NUL byte where the field holds
-- one (the page's form: a name on disk may hold a line break), each checked; nil when any names
-- no entry or holds the "||" the server functions separate names with.
local function names_of(text)
  local names = {}
  text = text or ""
  for name in text:gmatch(text:find("%z") and "([^%z]+)" or "([^\n]+)") do
    if not fm.entry_name(name) or name:find("||", 1, true) then
      return nil
    end
    names[#names + 1] = name
  end
  if #names == 0 then
    return nil
  end
  return names
end

-- The refusal of a name no entry may have, with the code of a bad name and why.
local function name_refusal(name)
  local answer = failure(fm.name_problem(name) or fm.message(-5))
  answer.code = -5
  return answer
end

-- The refusal of a folder path that names no folder of the account's, with its code and why.
local function folder_refusal(path)
  local code, message = fm.folder_problem(path)
  local answer = failure(message)
  answer.code = code
  return answer
end

-- A new name the server would take for a pattern: it cannot be stored, and would be reported as
-- already there.
local WILDCARD_NAME = "A name cannot contain any of these characters: / \\ * ?"

-- The refusal of a new name, or nil when an entry may take it.
local function new_name_refusal(name)
  if type(name) == "string" and name:find("[*?]") then
    local answer = name_refusal(name)
    answer.message = WILDCARD_NAME
    return answer
  end
  if not fm.valid_name(name) then
    return name_refusal(name)
  end
  return nil
end

-- The refusal of the new name in c.name (given as the field "name"), or nil when it may be made.
local function new_name_problem(c)
  return new_name_refusal(c.fields.name)
end

local actions = {}

function actions.list(c)
  local list, code = fm.entries(c.user, c.folder)
  if code ~= 1 then
    return from_code(code)
  end
  return { ok = true, entries = fm.client_entries(list) }
end

function actions.mkdir(c)
  local refused = new_name_problem(c)
  if refused then
    return refused
  end
  return from_code(c_MakeDirectory(c.user, c.name, c.folder, c.id))
end

function actions.newfile(c)
  local refused = new_name_problem(c)
  if refused then
    return refused
  end
  return from_code(c_CreateNewFile(c.user, c.name, c.folder))
end

function actions.rename(c)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  local to = c.fields.to
  local refused = new_name_refusal(to)
  if refused then
    return refused
  end
  c_DeleteThumb(c.user, c.name, c.folder)
  return from_code(c_RenameDirectory(c.user, c.name, to, c.folder, c.id))
end

local function transfer(c, fn)
  local names = names_of(c.fields.names)
  local target = fm.folder(c.fields.target)
  if not target then
    return folder_refusal(c.fields.target)
  end
  if not names then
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

-- The archive jobs answer in the server's own short texts; the person reads a sentence. The
-- first pattern that matches the lower-cased text gives it (%1: the name the text names).
local ARCHIVE_REASONS = {
  -- The rule for names, with the entry or folder it is about (whose name may say anything):
  -- already sentences, matched first.
  { "a name cannot hold a line break", nil },
  { "^no permission", { zip = "You may not make archives in this folder.",
                        unzip = "You may not unpack archives in this folder." } },
  { "subfolder has no zip permission", "A chosen item is gone, or a folder in it may not be zipped." },
  { "^no source file", { zip = "The items to pack are no longer here.",
                         unzip = "The archive is no longer here." } },
  { "convert path error", { zip = "This folder can no longer be reached.",
                            unzip = "The archive is no longer here." } },
  { "banned file", "The archive holds or would make a file whose name or kind is not allowed here." },
  { "quota", "That would go over your storage quota." },
  { "^file '(.*)' already exists", "Something named %1 is already here. Choose another archive name." },
  { "destination folder already exists", "A folder with the archive's name is already here. Rename or move it first, then unpack." },
  { "can not open the zip file", "The archive cannot be read: it may be damaged or not a zip file." },
  { "extension must be", "Only .zip archives can be unpacked." },
  { "too many source files", "Too many items for one archive. Zip fewer at a time." },
  { "file name is too long", "That archive name is too long." },
  { "invalid zip filename", "That archive name cannot be used here." },
  { "please specify a file name", "Type a name for the archive." },
  { "unpacks to more than", nil },
  { "another operation is pending", fm.message(-10) },
  { "could not record your earlier uploads", fm.message(-12) },
  { "", { zip = "The archive could not be made.", unzip = "The archive could not be unpacked: it may be damaged or nest folders too deeply." } },
}

local function archive_reason(job, text)
  text = text or ""
  local lower = text:lower()
  for _, row in ipairs(ARCHIVE_REASONS) do
    if lower:find(row[1]) then
      local reason = type(row[2]) == "table" and row[2][job] or row[2]
      if not reason then
        -- Already a sentence of its own: only its first letter is raised.
        return (text:gsub("^%l", string.upper))
      end
      local name = text:match("'(.*)'")
      return (reason:gsub("%%1", function() return name and ("“" .. name .. "”") or "that name" end))
    end
  end
  return fm.message(-6)
end

function actions.zip(c)
  local names = names_of(c.fields.names)
  local archive = c.fields.archive or ""
  if not archive:lower():match("%.zip$") then
    archive = archive .. ".zip"
  end
  local refused = new_name_refusal(archive)
  if refused then
    return refused
  end
  if not names then
    return failure(fm.message(-5))
  end
  local done, message = c_ZipFile(c.user, c.folder, archive, table.concat(names, "||"), c.id)
  return { ok = done == true, message = (done ~= true) and archive_reason("zip", message) or nil }
end

function actions.unzip(c)
  if not c.name or not c.name:lower():match("%.zip$") then
    return failure("Only .zip archives can be unpacked.")
  end
  local done, message = c_UnzipFile(c.user, c.folder, c.name, c.id)
  return { ok = done == true, message = (done ~= true) and archive_reason("unzip", message) or nil }
end

-- Text the editor can show and write back unchanged: valid UTF-8 without the control bytes
-- that mark a binary file. A file in another encoding is refused rather than damaged.
local NOT_TEXT = "This is not a text file, so it cannot be edited here."
local NOT_UTF8 = "This file is not UTF-8 text. It cannot be edited here without changing its characters, so it was left as it is."

local function text_problem(text)
  if text:find("[%z\1-\8\14-\26\28-\31\127]") then
    return NOT_TEXT
  end
  local at, length = 1, #text
  while at <= length do
    local byte = text:byte(at)
    local size = byte < 0x80 and 1 or (byte >= 0xC2 and byte <= 0xDF) and 2 or
                 (byte >= 0xE0 and byte <= 0xEF) and 3 or (byte >= 0xF0 and byte <= 0xF4) and 4 or nil
    if not size or at + size - 1 > length then
      return NOT_UTF8
    end
    for follow = at + 1, at + size - 1 do
      local next_byte = text:byte(follow)
      if next_byte < 0x80 or next_byte > 0xBF then
        return NOT_UTF8
      end
    end
    local second = text:byte(at + 1)
    if (byte == 0xE0 and second < 0xA0) or (byte == 0xED and second > 0x9F) or
       (byte == 0xF0 and second < 0x90) or (byte == 0xF4 and second > 0x8F) then
      return NOT_UTF8
    end
    at = at + size
  end
  return nil
end

local function unsavable(text)
  if text_problem(text) then
    return failure("The text holds characters that cannot be saved.")
  end
  return nil
end

-- The file's text for the editor, or the refusal; encoding 1 is UTF-16, which the server turns
-- into UTF-8 and back.
local function editable(c)
  local code, text, writable, encoding, version = c_GetFileContent(c.user, c.name, c.folder)
  if code ~= 1 then
    return nil, from_code(code)
  end
  text = text or ""
  local problem = text_problem(text)
  -- The server takes any even-length text that is not UTF-8 for UTF-16; only a file that
  -- says so with its byte-order mark is, else a Latin-1 file would come back as other letters.
  if not problem and encoding == 1 and text:sub(1, 3) ~= "\239\187\191" then
    problem = NOT_UTF8
  end
  if problem then
    return nil, failure(problem)
  end
  return { text = text, writable = writable == true, encoding = encoding or 0, version = version or "" }
end

function actions.kind(c)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  -- Edit is offered only for what the editor can take: text in another encoding would be
  -- offered and then refused.
  -- A file it cannot take comes with the reason, which the disabled action shows: in full
  -- where there is room, in a word or two beside its label.
  local content, refusal = editable(c)
  if content then
    return { ok = true, text = true }
  end
  local brief = ({ [NOT_TEXT] = "not text", [NOT_UTF8] = "not UTF-8", [fm.message(-7)] = "too large" })[refusal.message]
  return { ok = true, text = false, reason = refusal.message, brief = brief or "cannot open" }
end

function actions.read(c)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  local content, refusal = editable(c)
  if not content then
    return refusal
  end
  content.ok = true
  content.code = 1
  -- A file renamed while it is open is found again by its size and version.
  local _, _, size = c_GetEntryState(c.user, c.name, c.folder)
  content.size = tonumber(size) or -1
  return content
end

-- A save that found the file changed since the editor opened it: the version there now goes
-- with the refusal, so that the person may look at it or replace just that version.
local function changed_since(version)
  local answer = from_code(-11)
  answer.changed = true
  answer.version = version
  return answer
end

-- A save carries the version of the file the editor opened (c.fields.version); without one the
-- version is not known, and the save is refused as for a changed file.
function actions.save(c)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  local text = c.fields.text or ""
  local refused = unsavable(text)
  if refused then
    return refused
  end
  -- The file on disk decides: a file that is no longer text is never overwritten, and the same
  -- text is not written again.
  local content, refusal = editable(c)
  if not content then
    return refusal
  end
  if content.text == text then
    return { ok = true, unchanged = true, version = content.version }
  end
  local started_from = c.fields.version or ""
  if started_from ~= content.version then
    return changed_since(content.version)
  end
  -- The server tests the version again as it writes, for a change that comes in between.
  local code, version = c_SetFileContent(c.user, c.name, c.folder, text, content.encoding, started_from)
  if code == -11 then
    local now = editable(c)
    return changed_since(now and now.version or "")
  end
  return from_code(code, { version = version })
end

-- The editor's text as a new file beside the one it opened, in that file's encoding: made only
-- where nothing of that name is (hidden names included), and taken back when the text could not
-- be written into it.
function actions.saveas(c)
  local text = c.fields.text or ""
  local refused = new_name_problem(c) or unsavable(text)
  if refused then
    return refused
  end
  local encoding = c.fields.encoding == "1" and 1 or 0
  local made = c_CreateNewFile(c.user, c.name, c.folder)
  if made ~= 1 then
    return from_code(made)
  end
  local empty = editable(c)
  local code, version = c_SetFileContent(c.user, c.name, c.folder, text, encoding, empty and empty.version or "")
  if code ~= 1 then
    local answer = from_code(code)
    if c_RemoveMultipleFile(c.user, "", c.name, c.folder, c.id) ~= 1 then
      answer.message = answer.message .. " An empty file of that name was left; delete it or try again."
    end
    return answer
  end
  return { ok = true, code = 1, version = version, name = c.name }
end

-- What is already at names in the folder, for the question before an upload: the names that are
-- there, each with its kind, size (-1 when it may not be read) and whether the folder's listing
-- leaves it out. A hidden name the server does not tell of (the account may not list the folder)
-- comes as unknown, whether anything is there or not. Names that are no plain names are passed
-- over: nothing can be stored under them.
local MOST_NAMES = 500

function actions.present(c)
  local asked = {}
  for name in (c.fields.names or ""):gmatch("([^\n]+)") do
    if fm.valid_name(name) then
      asked[#asked + 1] = name
    end
  end
  if #asked > MOST_NAMES then
    return failure("Too many names at once.")
  end
  local found, hidden = {}, false
  for _, name in ipairs(asked) do
    local code, kind, size, _, withheld = c_GetEntryState(c.user, name, c.folder)
    if code == 1 then
      found[#found + 1] = { name = name, dir = kind == "folder", size = size }
      hidden = hidden or name:sub(1, 1) == "."
    elseif withheld then
      found[#found + 1] = { name = name, unknown = true }
    end
  end
  -- The listing says which of them the user is not shown; without one, none is left out of it.
  local listed = {}
  if hidden then
    local list, code = fm.entries(c.user, c.folder)
    hidden = code == 1
    for _, entry in ipairs(list) do
      listed[entry.name] = true
    end
  end
  local entries = {}
  for index, entry in ipairs(found) do
    entries[index] = entry.unknown and { key = fm.key(entry.name), name = fm.display(entry.name), unknown = true }
      or { key = fm.key(entry.name), name = fm.display(entry.name), dir = entry.dir, size = entry.size,
           hidden = hidden and not listed[entry.name] and entry.name:sub(1, 1) == "." }
  end
  return { ok = true, entries = fm.list(entries) }
end

-- Thumbnails are made beside the pages: an answer with "later" set means it is being made (or
-- the server is busy with others) and may be asked for again shortly.
function actions.thumb(c)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  local name, later = c_MakeThumb(c.user, c.name, c.folder, c.id)
  if not name or name == "error" then
    local answer = failure("No preview.")
    answer.later = later == true
    return answer
  end
  return { ok = true, url = "/" .. name }
end

-- Thumbnails of the rows in view, in the order asked; "" where there is none now, with "later"
-- true where asking again may find one.
function actions.thumbs(c)
  local names = names_of(c.fields.names)
  if not names or #names > 32 then
    return failure(fm.message(-5))
  end
  local urls, later = {}, {}
  for index, name in ipairs(names) do
    local made, again = c_MakeThumb(c.user, name, c.folder, c.id)
    local found = made and made ~= "" and made ~= "error"
    urls[index] = found and ("/" .. made) or ""
    later[index] = not found and again == true
  end
  return { ok = true, urls = urls, later = later }
end

-- Links are made with the whole path, so the Links page can show and reach each of them.
local function expiry_text(seconds)
  seconds = tonumber(seconds) or -1
  return seconds < 0 and "never" or os.date("%Y-%m-%d %H:%M", seconds)
end

local function sharing_refusal(answer, what)
  local web_links, upload_links = c_CanShareLinks()
  if not (what == "link" and web_links or what ~= "link" and upload_links) then
    return failure("Sharing by " .. what .. " is switched off on this server.")
  end
  if answer == "noperm" then
    return failure("You may not share this item.")
  elseif answer == "badname" then
    local refusal = failure("Its name holds a line break, a tab or another control character, " ..
      "which a link cannot carry. Rename it, then share it.")
    refusal.code = -5
    return refusal
  elseif answer == "diskfull" then
    return failure("The " .. what .. " could not be made: the server's disk is full. Try again " ..
      "later, or tell the server's administrator.")
  end
  return failure("The " .. what .. " could not be made.")
end

-- What the link functions answer in place of a link's id.
local LINK_REFUSALS = { noperm = true, badname = true, diskfull = true }

-- The item's link of one kind, made when it has none yet.
local function shared_link(c, kind)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  local path = fm.join(c.folder, c.name)
  local answer = kind.get(c.user, path, "/")
  if not answer or answer == "" then
    answer = kind.make(c.user, path, "/")
    if answer and answer ~= "" and not LINK_REFUSALS[answer] then
      answer = kind.get(c.user, path, "/")
    end
  end
  if not answer or answer == "" or LINK_REFUSALS[answer] then
    return sharing_refusal(answer, kind.what)
  end
  local lines = c.web.link_fields(answer)
  return { ok = true, url = c.web.link_base() .. kind.address .. lines[1],
           password = kind.password(lines[4] or ""), expiry = expiry_text(lines[3]) }
end

-- A download link says only whether it has a password; an upload link's owner sees it.
local DOWNLOAD_LINK = {
  get = function(...) return c_GetWebLink(...) end,
  make = function(...) return c_MakeWebLink(...) end,
  what = "link",
  address = "/?download&weblink=",
  password = function(text) return text ~= "" end,
}
local UPLOAD_LINK = {
  get = function(...) return c_GetUploadLink(...) end,
  make = function(...) return c_MakeUploadLink(...) end,
  what = "upload link",
  address = "/uploadlink.html?UID=",
  password = function(text) return text end,
}

function actions.share(c)
  return shared_link(c, DOWNLOAD_LINK)
end

function actions.uploadlink(c)
  return shared_link(c, UPLOAD_LINK)
end

-- Removes the item's download link and upload link; says which it removed.
function actions.unshare(c)
  if not c.name then
    return name_refusal(c.fields.name)
  end
  local path = fm.join(c.folder, c.name)
  local removed = {}
  if c_RemoveWebLink(c.user, path, "/") == "deleted" then
    removed[#removed + 1] = "download link"
  end
  if c_RemoveUploadLink(c.user, path, "/") == "deleted" then
    removed[#removed + 1] = "upload link"
  end
  if #removed == 0 then
    return failure(c.name .. " has no link that could be removed.")
  end
  return { ok = true, message = "Stopped sharing " .. c.name .. ": its " .. table.concat(removed, " and ") ..
           (#removed == 1 and " no longer works." or " no longer work.") }
end

-- The names in this folder that have a download link or an upload link.
function actions.shares(c)
  local here = c_GetUserAbsolutePath(domain, c.user, c.folder) or ""
  here = here:gsub("/+$", "")
  local names = {}
  if here ~= "" then
    for _, row in ipairs(c_GetLinkList(c.user) or {}) do
      local parent, name = row.localpath:match("^(.*)/([^/]+)$")
      if parent == here and name then
        names[#names + 1] = name
      end
    end
  end
  return { ok = true, names = fm.list(names) }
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

-- What the search program's result holds at most.
local SEARCH_RESULT_BYTES = 32768

function actions.search(c)
  local query = c.fields.query or ""
  if query:match("^%s*$") then
    return failure("Type a word to search for.")
  end
  local answer = c_FullTextSearch(c.user, c.folder, query) or ""
  local found, longest = {}, 0
  for line in answer:gmatch("[^\r\n]+") do
    found[#found + 1] = line
    longest = math.max(longest, #line + 1)
  end
  table.sort(found, function(a, b)
    local x, y = a:lower(), b:lower()
    if x ~= y then
      return x < y
    end
    return a < b
  end)
  -- The search program stops before a path that would not fit in its result; a result that
  -- full was most likely cut.
  return { ok = true, results = fm.list(found), cut = #answer + longest > SEARCH_RESULT_BYTES }
end

return function(web)
  _CONTENTTYPE = "application/json; charset=utf-8"
  if web.method() ~= "POST" then
    return fm.json(failure("Actions are sent to /api.html as POST requests, with the action and its fields in a form."))
  end
  if not web.header("X-Requested-With") then
    return fm.json(failure("Requests to /api.html need the header X-Requested-With (any value): " ..
      "a page of another site cannot make a browser send it."))
  end
  local id, session = web.current_session("PAGE")
  if session == "busy" then
    return fm.json({ ok = false, busy = true, message = "A copy, zip or unzip of yours is still running. You stay signed in; try again when it has finished." })
  elseif not id then
    return fm.json({ ok = false, expired = true, why = web.signed_out_reason(),
                     message = "Your session has ended. Sign in again." })
  end
  local fields = web.form(strContent)
  local action = actions[fields.action or ""]
  local folder = fm.folder(fields.path or "/")
  if not action then
    return fm.json(failure(fields.action and fields.action ~= "" and
      ("There is no action “" .. fields.action:sub(1, 40) .. "”.") or "The request names no action (the field “action”)."))
  end
  if not folder then
    return fm.json(folder_refusal(fields.path))
  end
  local context = {
    web = web,
    user = session.username,
    id = id,
    fields = fields,
    folder = folder,
    name = fm.entry_name(fields.name) and fields.name or nil,
  }
  local ok, answer = pcall(action, context)
  if not ok then
    return fm.json(failure("The server could not do that."))
  end
  return fm.json(answer)
end
