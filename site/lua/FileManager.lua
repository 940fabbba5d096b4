-- What the file manager page and its request handler share: the listing of a folder, readable
-- texts for the server's refusal codes, paths and JSON output.

local M = {}

M.MESSAGES = {
  [-1] = "You do not have permission to do that here.",
  [-2] = "That file or folder does not exist.",
  [-3] = "Files of that name or kind are not allowed.",
  [-4] = "Something with that name is already there.",
  [-5] = "That name is not valid.",
  [-6] = "The server could not do that.",
  [-7] = "The file is too large to edit here (200 KB at most).",
  [-8] = "Editing files online is switched off on this server.",
  [-9] = "That would go over your storage quota.",
  [-10] = "Another copy, zip or unzip of yours is still running. Try again when it has finished.",
  [-11] = "The file changed on the server since you opened it.",
  [-12] = "The server could not record your earlier uploads yet, so nothing that adds to your files starts until it does. Try again in a minute.",
  [-13] = "A folder path cannot contain .., which would lead out of a folder instead of into one. Give the path from your home folder, for example /docs.",
}

function M.message(code)
  return M.MESSAGES[tonumber(code) or 0] or "The server could not do that."
end

local function url_decode(text)
  return (text:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end))
end

local IMAGE = { png = true, jpg = true, jpeg = true, gif = true }

function M.is_image(name)
  local ending = name:match("%.([%w]+)$")
  return ending ~= nil and IMAGE[ending:lower()] == true
end

-- A virtual folder path: "/" and names joined by single "/", without a trailing "/". Nil when
-- it holds a step up, a backslash or a control byte other than a tab, as the server's own test
-- of a folder the file manager works in.
function M.folder(path)
  path = tostring(path or "/")
  if path:find("[%z\1-\8\10-\31\127\\]") then
    return nil
  end
  local parts = {}
  for part in path:gmatch("[^/]+") do
    if part == ".." then
      return nil
    end
    if part ~= "." then
      parts[#parts + 1] = part
    end
  end
  return "/" .. table.concat(parts, "/")
end

-- Why a folder path that M.folder refuses names no folder of the account's: the code of a step
-- up (-13) or of a bad name (-5), and its text.
function M.folder_problem(path)
  for step in tostring(path or ""):gmatch("[^/\\]+") do
    if step == ".." then
      return -13, M.MESSAGES[-13]
    end
  end
  return -5, "A folder path cannot hold a backslash, a line break or another control character."
end

-- The rule for names that every door of the server refuses a new name with (the server says the
-- same words).
M.CONTROL_IN_NAME = "A name cannot hold a line break, a tab or another control character."

-- Why the text cannot be a new entry's name, as a refusal says it; nil when it can: not empty,
-- no "/" or "\", not "." or "..", no control byte (a tab and DEL included), at most 255 bytes.
function M.name_problem(name)
  if type(name) ~= "string" then
    return M.MESSAGES[-5]
  elseif name == "" then
    return "Type a name."
  elseif name:find("[%z\1-\31\127]") then
    return M.CONTROL_IN_NAME
  elseif name == "." or name == ".." then
    return "A name cannot be . or .."
  elseif name:find("[/\\]") then
    return "A name cannot contain / or \\."
  elseif #name > 255 then
    return string.format("A name can be at most 255 bytes long; this one has %d.", #name)
  end
  return nil
end

function M.valid_name(name)
  return M.name_problem(name) == nil
end

-- Whether the text can name an entry already on disk, which any byte but a NUL, "/" and "\" may:
-- one made by an archive or a program on the server is still downloaded, renamed and deleted.
function M.entry_name(name)
  return type(name) == "string" and name ~= "" and name ~= "." and name ~= ".." and
    not name:find("[%z/\\]") and #name <= 255
end

-- Whether an entry's name holds a control byte: such an entry cannot be shared or unpacked until
-- it is renamed.
function M.odd_name(name)
  return name:find("[%c\127]") ~= nil
end

function M.join(folder, name)
  return (folder == "/" and "" or folder) .. "/" .. name
end

-- The entries of a folder from the server's listing document: name, dir, size, time (text);
-- code is the listing's result (1 on success).
function M.entries(user, folder)
  local code, document = c_GetDirectoryList(user, folder)
  local list = {}
  if code ~= 1 or not document then
    return list, code or -1
  end
  for row in document:gmatch("<rowdata>(.-)</rowdata>") do
    local name = row:match("<name><!%[CDATA%[(.-)%]%]></name>")
    if name then
      list[#list + 1] = {
        name = url_decode(name),
        dir = row:match("<dir>(%d)</dir>") == "1",
        size = tonumber(row:match("<size>(%d+)</size>")) or 0,
        time = row:match("<date>(.-)</date>") or "",
      }
    end
  end
  table.sort(list, function(a, b)
    if a.dir ~= b.dir then
      return a.dir
    end
    return a.name:lower() < b.name:lower()
  end)
  return list, 1
end

function M.size_text(size)
  local units = { "B", "KiB", "MiB", "GiB", "TiB" }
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

local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f", ["\n"] = "\\n",
                  ["\r"] = "\\r", ["\t"] = "\\t" }

local function json_string(text)
  return '"' .. text:gsub('[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

-- JSON text of a value: tables with a first element [1] (or marked empty_list) are arrays.
function M.json(value)
  local kind = type(value)
  if kind == "string" then
    return json_string(value)
  elseif kind == "number" then
    return tostring(value)
  elseif kind == "boolean" then
    return value and "true" or "false"
  elseif kind == "table" then
    if value[1] ~= nil or value.empty_list then
      local items = {}
      for _, item in ipairs(value) do
        items[#items + 1] = M.json(item)
      end
      return "[" .. table.concat(items, ",") .. "]"
    end
    local keys = {}
    for key in pairs(value) do
      keys[#keys + 1] = tostring(key)
    end
    table.sort(keys)
    local fields = {}
    for _, key in ipairs(keys) do
      fields[#fields + 1] = json_string(key) .. ":" .. M.json(value[key])
    end
    return "{" .. table.concat(fields, ",") .. "}"
  end
  return "null"
end

-- A name's bytes percent-encoded: the form in which the page sends a name back, so that names
-- that are not UTF-8 come back unchanged.
function M.key(name)
  return (name:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", c:byte()) end))
end

-- The text of a name with every byte that is not part of a UTF-8 sequence shown as U+FFFD.
function M.display(name)
  if not name:find("[\128-\255]") then
    return name
  end
  local out, at, length = {}, 1, #name
  while at <= length do
    local byte = name:byte(at)
    local size = byte < 0x80 and 1 or (byte >= 0xC2 and byte <= 0xDF) and 2 or
                 (byte >= 0xE0 and byte <= 0xEF) and 3 or (byte >= 0xF0 and byte <= 0xF4) and 4 or 0
    local valid = size > 0 and at + size - 1 <= length
    for follow = at + 1, valid and at + size - 1 or at do
      local next_byte = name:byte(follow)
      if next_byte < 0x80 or next_byte > 0xBF then
        valid = false
      end
    end
    if valid and size == 3 then
      local second = name:byte(at + 1)
      valid = not ((byte == 0xE0 and second < 0xA0) or (byte == 0xED and second > 0x9F))
    elseif valid and size == 4 then
      local second = name:byte(at + 1)
      valid = not ((byte == 0xF0 and second < 0x90) or (byte == 0xF4 and second > 0x8F))
    end
    if valid then
      out[#out + 1] = name:sub(at, at + size - 1)
      at = at + size
    else
      out[#out + 1] = "\239\191\189"
      at = at + 1
    end
  end
  return table.concat(out)
end

-- The entries as the page's script reads them: the shown name and the key it sends back.
function M.client_entries(list)
  local entries = {}
  for index, entry in ipairs(list) do
    entries[index] = {
      name = M.display(entry.name),
      key = M.key(entry.name),
      dir = entry.dir,
      size = entry.size,
      time = entry.time,
      image = (not entry.dir) and M.is_image(entry.name) or nil,
      odd = M.odd_name(entry.name) or nil,
    }
  end
  return M.list(entries)
end

function M.list(items)
  items.empty_list = #items == 0 or nil
  return items
end

return M
