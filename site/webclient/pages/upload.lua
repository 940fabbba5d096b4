-- Uploads into the user's folders, sent by the file manager's script. The server stores the
-- files of a multipart POST while it arrives (each file checked against rights, masks, quota
-- and limits); this page then answers with what happened. A refused upload is answered by the
-- server itself, 403 with the code of the reason it also left in the session and that reason's
-- text, or with no code when it recorded none: the script then asks ?status for the reason, and
-- ?size for what a stopped upload left. A failed write and an upload that names no page of this
-- site are answered with their reason, and so are a file or folder name that no entry may have
-- (code -5) and a folder path with a ".." step (code -13).

local fm = require "FileManager"

local reasons = {
  ["-3"] = "The file does not fit in what is left of your quota.",
  ["-4"] = "Your upload volume limit is used up, or the file could not be written.",
  ["-6"] = "The folder could not be created.",
  ["-7"] = "The server's disk is full, so the upload stopped. The part that arrived is kept: continue the upload once there is space again.",
  ["-11"] = "You may not create folders here.",
  ["-12"] = "The server could not record earlier uploads, so no upload starts until it does. Try again in a minute.",
  ["0"] = "You may not upload into this folder.",
  ["-5"] = "The upload names its folder by a path holding a line break or another control character, so nothing was uploaded. Open the folder in your files and upload there.",
  ["-13"] = "The upload names its folder with a .. step, which the server does not follow, so nothing was uploaded. Open the folder in your files and upload there.",
}

local function json_text(text)
  return '"' .. tostring(text):gsub('[%c"\\]', function(c)
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function json(fields)
  _CONTENTTYPE = "application/json"
  local parts = {}
  for _, pair in ipairs(fields) do
    local value = pair[2]
    if type(value) == "number" then
      value = string.format("%d", value)
    elseif type(value) == "boolean" then
      value = value and "true" or "false"
    else
      value = json_text(value or "")
    end
    parts[#parts + 1] = json_text(pair[1]) .. ":" .. value
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

-- Why a folder path names no folder the page works in, as the server refuses an upload to it:
-- its code and text.
local function folder_refusal_of(path)
  for step in path:gmatch("[^/\\]+") do
    if step == ".." then
      return "-13", reasons["-13"]
    end
  end
  return "-5", reasons["-5"]
end

-- The reason the server left for the last refused upload, cleared once read. An empty one is
-- the server's own clearing of a reason it answered with.
local function take_reason(web, id, session)
  local code = session.upload_errorcode
  if code then
    session.upload_errorcode = nil
    web.write_session(id, session)
  end
  if code == "" then
    return nil
  end
  return code
end

-- Why a file would be refused in the folder, by the server's own test of an upload, with the
-- code the server gives the same reason ("0" for the folder); nil when it would be taken.
local checked = {
  [-1] = { "You may not upload into this folder.", "0" },
  [-2] = { "Files of this name or kind are not allowed here." },
  [-3] = { "The file does not fit in what is left of your quota.", "-3" },
  [-4] = { "Your upload volume limit is used up.", "-4" },
}

-- A name no entry may have: its code and why, and what to do.
local function name_refusal_of(name)
  local problem = fm.name_problem(name)
  if problem then
    return "-5", problem .. " Rename the file and upload it again."
  end
  return nil
end

local function refusal_of(user, folder, name, size)
  if name_refusal_of(name) then
    return nil
  end
  local code, kind = c_GetEntryState(user, name, folder)
  if code == 1 and kind == "folder" then
    return "A folder of this name is already here, so the file cannot be stored under its name. Rename one of them and try again."
  end
  local refusal = checked[c_CheckUploadedFile(user, folder, name, size) or 1]
  if refusal then
    return refusal[1], refusal[2]
  end
  return nil
end

return function(web)
  local query = web.form(urlparam)
  local id, session = web.current_session("UPLOAD")
  if not id then
    if web.method() == "POST" and _UPLOADFILE then
      -- An upload through an upload link: nobody is logged in.
      _CONTENTTYPE = "text/plain; charset=utf-8"
      return "The files were uploaded.\n"
    end
    if query.status or query.size or query.crc or web.method() == "POST" then
      return json({ { "login", session ~= "busy" }, { "busy", session == "busy" } })
    end
    -- An upload link's address of the form handed out before: the guest's upload page.
    if query.UID and query.UID:match("^[0-9a-f]+$") and #query.UID == 32 then
      return web.redirect("/uploadlink.html?UID=" .. query.UID)
    end
    return web.no_session(session)
  end
  local user = session.username
  local asked = query.path or query.nowpath or "/"
  -- "/" or a path of plain names below it; nil for one that names no folder of the account's.
  local folder = fm.folder(asked)

  if query.size then
    -- How much of a file is there already, so an interrupted upload continues after it.
    local name = query.size
    if not folder or name == "" or name:find("[/\\%c]") or name == "." or name == ".." then
      return json({ { "size", 0 } })
    end
    -- Sized by the server under the rules of a read: a file the user may not read tells nothing.
    -- "writing": a transfer still writes the file, so its size is not yet what it will stay.
    local code, size = c_GetFileSize(user, name, folder)
    local _, _, _, writing = c_GetEntryState(user, name, folder)
    if code ~= 1 then
      return json({ { "size", 0 }, { "writing", writing == true } })
    end
    return json({ { "size", tonumber(size) or 0 }, { "writing", writing == true } })
  end

  if query.crc then
    -- The checksum of a file's first bytes: an upload continues only onto a file that starts
    -- as the chosen one does.
    local name = query.crc
    local bytes = tonumber(query.bytes) or 0
    if not folder or name == "" or name:find("[/\\%c]") or name == "." or name == ".." or bytes <= 0 then
      return json({ { "crc", "" } })
    end
    local code, crc = c_GetFileCRC32(user, name, folder, bytes)
    return json({ { "crc", code == 1 and crc or "" } })
  end

  if query.status or web.method() == "POST" then
    local code = take_reason(web, id, session)
    local message = code and (reasons[code] or "The upload was refused.") or ""
    local found_code
    if message == "" and not folder then
      code, message = folder_refusal_of(asked)
    elseif message == "" and query.status and query.name then
      -- The server records no reason for a folder, a name or a size it refuses at once:
      -- the same tests, asked now, tell which it was.
      local name_code, name_message = name_refusal_of(query.name)
      if name_code then
        code, message = name_code, name_message
      else
        local found
        found, found_code = refusal_of(user, folder, query.name, tonumber(query.bytes) or 0)
        message = found or ""
      end
    end
    return json({ { "done", _UPLOADFILE and not code }, { "code", code or found_code or "" }, { "message", message } })
  end

  -- Uploading is the file manager's: it asks before replacing, can cancel, warns on leaving
  -- and continues or deletes what a stopped upload left. An address of this page leads there.
  return web.redirect("/main.html?path=" .. web.url_encode(folder or "/"))
end
