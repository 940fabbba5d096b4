-- Form pieces of the user and group pages. Fields and lists are described in tables; the same
-- description shows an input to an administrator who may change the record and a plain value
-- to a read-only one, and reads the posted form back into the record. A save starts from the
-- stored record, so what a form does not hold goes back to the server as it came.

local web = require "WebClient"
local admin = require "WebAdmin"

local M = {}

-- A flag as the server's tables give it (boolean) or a page keeps it (1 or 0).
function M.on(value)
  return value == true or (type(value) == "number" and value ~= 0)
end

-- A tick box followed by a hidden "0" of the same name: the first value of a name wins, so the
-- form always says whether the box is ticked, and a request that leaves the name out keeps
-- the stored value.
function M.tick(id, label, on)
  return admin.checkbox(id, label, on) .. '<input type="hidden" name="' .. id .. '" value="0">'
end

local function copy(record)
  local result = {}
  for key, value in pairs(record or {}) do
    result[key] = value
  end
  return result
end
M.copy = copy

-- Options of a choice field; a stored value the list does not know is offered as it is, so a
-- save keeps it.
local function choices(options, current)
  local list = {}
  local known = false
  for _, option in ipairs(options) do
    list[#list + 1] = option
    known = known or option[1] == current
  end
  if not known and current ~= nil then
    list[#list + 1] = { current, "Other (" .. tostring(current) .. ")" }
  end
  return list
end

local function choice_label(options, value)
  for _, option in ipairs(choices(options, value)) do
    if option[1] == value then
      return option[2]
    end
  end
  return ""
end

local function select_html(id, options, current, label)
  local items = {}
  for index, option in ipairs(choices(options, current)) do
    items[#items + 1] = '<option value="' .. index .. '"' .. (option[1] == current and " selected" or "") .. ">" ..
                        web.html(option[2]) .. "</option>"
  end
  return '<select id="' .. id .. '" name="' .. id .. '"' .. (label and (' aria-label="' .. web.html(label) .. '"') or "") ..
         ">" .. table.concat(items) .. "</select>"
end

local function chosen(options, current, posted)
  local option = choices(options, current)[tonumber(posted or "")]
  if option then
    return true, option[1]
  end
  return false
end

local function label_text(field)
  return field.label .. (field.unit and (" (" .. field.unit .. ")") or "")
end

local function hint(field)
  return field.hint and ('<small class="hint">' .. web.html(field.hint) .. "</small>") or ""
end

-- A value as the page shows it to read: "yes", a choice's name, a size, a figure with its unit.
local function shown_value(field, value)
  if field.kind == "flag" then
    return M.on(value) and "yes" or "no"
  elseif field.kind == "choice" then
    return choice_label(field.options, value)
  elseif field.kind == "bytes" then
    return web.size_text(tonumber(value) or 0)
  end
  local text = tostring(value == nil and "" or value)
  if text ~= "" and field.unit then
    text = text .. " " .. field.unit
  end
  return text
end

M.shown_value = shown_value

-- The note beside a value the server changed as well since the page was opened: `held` is the
-- sentence that says what the server holds now.
function M.held_note(key, held)
  return '<p class="refusal" id="' .. key .. '-held">' .. web.html(held) .. "</p>"
end

-- One field as an input, or as a value for a read-only administrator. `held`, when given, marks
-- the field as changed on the server too, with that sentence beside it.
function M.field(field, value, readonly, held)
  local key = field.key
  if readonly or field.shown_only then
    return '<div class="value"><span class="value-label">' .. web.html(field.label) .. '</span> <span id="' .. key ..
           '" class="value-text">' .. web.html(shown_value(field, value)) .. "</span></div>"
  end
  local box = held and "field refused" or "field"
  local note = held and M.held_note(key, held) or ""
  local marked = held and (' aria-invalid="true" aria-describedby="' .. key .. '-held"') or ""
  if field.kind == "flag" then
    return '<div class="' .. box .. ' flag">' .. M.tick(key, field.label, M.on(value)) .. hint(field) .. note .. "</div>"
  end
  local control
  if field.kind == "choice" then
    control = select_html(key, field.options, value):gsub("^<select", "<select" .. marked, 1)
  elseif field.kind == "memo" then
    control = '<textarea id="' .. key .. '" name="' .. key .. '" rows="3"' .. marked .. ">" .. web.html(value or "") .. "</textarea>"
  else
    local kind = field.input or ((field.kind == "count" or field.kind == "integer") and "number" or "text")
    local extra = field.kind == "count" and ' min="0" step="1"' or (field.kind == "integer" and ' step="1"' or "")
    control = '<input id="' .. key .. '" name="' .. key .. '" type="' .. kind .. '" value="' ..
              web.html(value == nil and "" or tostring(value)) .. '"' .. extra .. (field.extra or "") .. marked .. ">"
  end
  return '<div class="' .. box .. '"><label for="' .. key .. '">' .. web.html(label_text(field)) .. "</label>" .. control ..
         note .. hint(field) .. "</div>"
end

-- A text as a browser sends it back from the form: line breaks of a text area as CR LF, without
-- a first line break, and none at all from a one-line field.
local function as_sent(kind, text)
  text = tostring(text or ""):gsub("\r\n", "\n")
  if kind == "memo" then
    return (text:gsub("^\n", ""))
  end
  return (text:gsub("[\r\n]", ""))
end

-- Reads one posted field into the record. A value that is not valid stays as typed, so the
-- form can show it again, and the refusal is returned. A field the request does not hold
-- keeps its stored value, and so does a text that comes back as the form showed it.
function M.read_field(field, record, fields)
  local key = field.key
  local posted = fields[key]
  if field.shown_only or posted == nil then
    return nil
  elseif (field.kind == "memo" or field.kind == "text") and type(record[key]) == "string" and
         as_sent(field.kind, posted) == as_sent(field.kind, record[key]) then
    return nil
  elseif field.kind == "flag" then
    record[key] = posted == "1"
  elseif field.kind == "count" or field.kind == "integer" then
    local text = (posted or ""):match("^%s*(.-)%s*$")
    local value = text == "" and 0 or tonumber(text)
    local maximum = field.max or (2 ^ 53 - 1)
    if not value or value ~= math.floor(value) or (field.kind == "count" and value < 0) then
      record[key] = posted
      return label_text(field) .. " must be a whole number" .. (field.kind == "count" and " of 0 or more" or "") .. "."
    elseif math.abs(value) > maximum then
      record[key] = posted
      return field.over or (label_text(field) .. " can be at most " .. string.format("%.0f", maximum) .. ".")
    end
    record[key] = value
  elseif field.kind == "choice" then
    local ok, value = chosen(field.options, record[key], posted)
    if not ok then
      return "Please choose one of the offered values for " .. field.label .. "."
    end
    record[key] = value
  else
    record[key] = posted or ""
  end
  return nil
end

-- The account stores in a database keep an account's speed per session, but no speed shared by
-- all its sessions or by a whole group: fields marked `database_unkept` are not offered there,
-- as a value the store drops would show as saved and be gone at the next start.
local DATABASE_STORES = { [2] = "MySQL database", [3] = "ODBC data source" }

-- The domain's account store when it is a database ("MySQL database"), else nil.
function M.database_store(domain)
  return DATABASE_STORES[tonumber(c_AccessDataWay(domain))]
end

-- The fields a store keeps (database: the name M.database_store gave, or nil), and whether
-- any were left out.
function M.kept_fields(fields, database)
  if not database then
    return fields, false
  end
  local kept = {}
  for _, field in ipairs(fields) do
    if not field.database_unkept then
      kept[#kept + 1] = field
    end
  end
  return kept, #kept < #fields
end

-- The note that says which fields a database store does not keep and what applies instead.
function M.unkept_note(database, what, instead)
  return '<p id="unkept-speeds" class="hint">This domain keeps its accounts in a ' .. web.html(database) ..
    ", which has no place for " .. web.html(what) .. ", so it is not offered here: " .. web.html(instead) .. "</p>"
end

-- A section: its title and fields, with parts the page builds itself before and after them.
-- `held` marks fields the server changed as well, by key (see M.field).
function M.section(id, title, fields, record, readonly, extra, before, held)
  local parts = {}
  for _, field in ipairs(fields) do
    parts[#parts + 1] = M.field(field, record[field.key], readonly, held and held[field.key])
  end
  return '<fieldset id="' .. id .. '"><legend>' .. web.html(title) .. "</legend>" .. (before or "") ..
         (#parts > 0 and ('<div class="fields">' .. table.concat(parts) .. "</div>") or "") ..
         (extra or "") .. "</fieldset>"
end

function M.read_fields(fields, record, posted)
  local refusal
  for _, field in ipairs(fields) do
    local why = M.read_field(field, record, posted)
    refusal = refusal or why
  end
  return refusal
end

-- Lists ----------------------------------------------------------------------------------------

M.RULE = { { false, "Allow" }, { true, "Refuse" } }
M.WEEKDAYS = {
  { 0, "Sunday" }, { 1, "Monday" }, { 2, "Tuesday" }, { 3, "Wednesday" }, { 4, "Thursday" },
  { 5, "Friday" }, { 6, "Saturday" },
}

local function rights_columns()
  local columns = {}
  for _, right in ipairs(admin.RIGHTS) do
    columns[#columns + 1] = { key = right[1], label = right[2], kind = "flag" }
  end
  return columns
end

-- Each list: the record key, the prefix of its form names, its columns, and the entry the
-- server takes back (positions as c_AddUser and c_AddGroup read them).
M.LISTS = {
  folders = {
    prefix = "vf", noun = "folder", required = "dir",
    columns = { { key = "dir", label = "Folder on the server", kind = "text" },
                { key = "alias", label = "Shown as", kind = "text", hint = "a path such as /shared" } },
    rights = true,
  },
  subdirs = {
    prefix = "sp", noun = "permission", required = "dir",
    columns = { { key = "dir", label = "Folder on the server", kind = "text" } },
    rights = true,
  },
  ipmasks = {
    prefix = "ip", noun = "rule", required = "ip",
    columns = { { key = "ip", label = "Address or pattern", kind = "text", hint = "e.g. 192.0.2.* or 10.0.0.0/8" },
                { key = "refuse", label = "Rule", kind = "choice", options = M.RULE } },
  },
  filemasks = {
    prefix = "fm", noun = "rule", required = "filename",
    columns = { { key = "filename", label = "File name pattern", kind = "text", hint = "e.g. *.exe" },
                { key = "refuse", label = "Rule", kind = "choice", options = M.RULE } },
  },
  schedules = {
    prefix = "sc", noun = "window", required = "timefrom",
    columns = { { key = "weekday", label = "Day", kind = "choice", options = M.WEEKDAYS },
                { key = "timefrom", label = "From", kind = "time" },
                { key = "timeto", label = "Until", kind = "time" } },
  },
}

local function column_id(list, column, index)
  return list.prefix .. "_" .. column.key .. "_" .. index
end

local function list_columns(list)
  local columns = {}
  for _, column in ipairs(list.columns) do
    columns[#columns + 1] = column
  end
  if list.rights then
    for _, column in ipairs(rights_columns()) do
      columns[#columns + 1] = column
    end
  end
  return columns
end

local function row_html(list, item, index, blank)
  local parts, checks = {}, {}
  for _, column in ipairs(list_columns(list)) do
    local id = column_id(list, column, index)
    local value = item[column.key]
    if column.kind == "flag" then
      checks[#checks + 1] = admin.checkbox(id, column.label, M.on(value))
    elseif column.kind == "choice" then
      parts[#parts + 1] = '<div class="field"><label for="' .. id .. '">' .. web.html(column.label) .. "</label>" ..
                          select_html(id, column.options, value) .. "</div>"
    else
      local kind = column.kind == "time" and ' type="time" step="1"' or ' type="text" spellcheck="false"'
      parts[#parts + 1] = '<div class="field"><label for="' .. id .. '">' .. web.html(column.label) .. "</label>" ..
                          '<input id="' .. id .. '" name="' .. id .. '"' .. kind .. ' value="' ..
                          web.html(value or "") .. '"' ..
                          (column.hint and (' placeholder="' .. web.html(column.hint) .. '"') or "") .. "></div>"
    end
  end
  local remove = blank and ('<p class="muted add-note">Fill in to add a ' .. list.noun .. ".</p>") or
    admin.checkbox(list.prefix .. "_remove_" .. index, "Remove this " .. list.noun, false)
  return '<div class="list-row' .. (blank and " blank" or "") .. '"><div class="fields">' .. table.concat(parts) ..
         "</div>" .. (#checks > 0 and ('<div class="checks">' .. table.concat(checks) .. "</div>") or "") ..
         remove .. "</div>"
end

local function shown_row(list, item)
  local parts, rights = {}, {}
  for _, column in ipairs(list_columns(list)) do
    local value = item[column.key]
    if column.kind == "flag" then
      if M.on(value) then
        rights[#rights + 1] = column.label
      end
    elseif column.kind == "choice" then
      parts[#parts + 1] = web.html(choice_label(column.options, value))
    else
      parts[#parts + 1] = web.html(value or "")
    end
  end
  if list.rights then
    parts[#parts + 1] = '<span class="muted">' .. web.html(#rights > 0 and table.concat(rights, ", ") or "no rights") .. "</span>"
  end
  return "<li>" .. table.concat(parts, " · ") .. "</li>"
end

-- A list with its rows and one blank row to add an entry; a plain list when read-only.
function M.list(kind, id, title, items, readonly, intro)
  local list = M.LISTS[kind]
  items = items or {}
  local head = '<div class="list" id="' .. id .. '"><h3>' .. web.html(title) .. "</h3>" ..
               (intro and ('<p class="muted">' .. web.html(intro) .. "</p>") or "")
  if readonly then
    local rows = {}
    for _, item in ipairs(items) do
      rows[#rows + 1] = shown_row(list, item)
    end
    return head .. (#rows > 0 and ('<ul class="values">' .. table.concat(rows) .. "</ul>") or '<p class="muted">None.</p>') ..
           "</div>"
  end
  local rows = {}
  for index, item in ipairs(items) do
    rows[#rows + 1] = row_html(list, item, index, false)
  end
  rows[#rows + 1] = row_html(list, {}, #items + 1, true)
  return head .. '<input type="hidden" name="' .. list.prefix .. '_count" value="' .. (#items + 1) .. '">' ..
         table.concat(rows) .. "</div>"
end

local function time_text(text)
  text = (text or ""):match("^%s*(.-)%s*$")
  if text:match("^%d%d:%d%d$") then
    text = text .. ":00"
  end
  return text
end
M.time_text = time_text

-- The posted rows of a list as items; blank rows and removed ones are left out. `originals`
-- are the stored items in the order the form showed them, for keys the form does not hold.
-- A request without the list gives the originals back.
function M.read_list(kind, fields, originals)
  local list = M.LISTS[kind]
  local count = tonumber(fields[list.prefix .. "_count"] or "")
  if not count then
    return originals
  end
  local items, refusal = {}, nil
  for index = 1, math.min(count, 1000) do
    local item = copy((originals or {})[index])
    local blank = true
    for _, column in ipairs(list_columns(list)) do
      local posted = fields[column_id(list, column, index)]
      if column.kind == "flag" then
        item[column.key] = posted == "1"
      elseif column.kind == "choice" then
        local ok, value = chosen(column.options, item[column.key], posted)
        item[column.key] = ok and value or column.options[1][1]
      elseif column.kind == "time" then
        item[column.key] = time_text(posted)
        blank = blank and item[column.key] == ""
      else
        item[column.key] = (posted or ""):match("^%s*(.-)%s*$")
        blank = blank and item[column.key] == ""
      end
    end
    if fields[list.prefix .. "_remove_" .. index] ~= "1" and not blank then
      if (item[list.required] or "") == "" then
        refusal = refusal or ("Each " .. list.noun .. " needs its " ..
          (list_columns(list)[kind == "schedules" and 2 or 1].label:lower()) .. ".")
      end
      if kind == "ipmasks" then
        refusal = refusal or admin.address_rule_problem(item.ip)
      end
      if kind == "schedules" then
        for _, key in ipairs({ "timefrom", "timeto" }) do
          if not item[key]:match("^%d%d:%d%d:%d%d$") then
            refusal = refusal or "Times of day are written hh:mm or hh:mm:ss."
          end
        end
      end
      items[#items + 1] = item
    end
  end
  return items, refusal
end

-- Entries as the server takes them back.
function M.entries(kind, items)
  local entries = {}
  for _, item in ipairs(items or {}) do
    if kind == "folders" or kind == "subdirs" then
      entries[#entries + 1] = admin.folder_entry(item)
    elseif kind == "ipmasks" then
      entries[#entries + 1] = { item.ip, M.on(item.refuse) }
    elseif kind == "filemasks" then
      entries[#entries + 1] = { item.filename, M.on(item.refuse) }
    elseif kind == "schedules" then
      entries[#entries + 1] = { item.weekday or 0, item.timefrom or "", item.timeto or "" }
    elseif kind == "names" then
      entries[#entries + 1] = { item.groupname or item.username }
    end
  end
  return entries
end

-- The record a page showed travels with its form, so that a save can tell the server what the
-- administrator changed from it. Texts are percent-encoded: an attribute value keeps them
-- exactly, line breaks included.
local function encode(value)
  local kind = type(value)
  if kind == "string" then
    return "s" .. web.url_encode(value) .. ";"
  elseif kind == "number" then
    return "n" .. string.format("%.17g", value) .. ";"
  elseif kind == "boolean" then
    return value and "T" or "F"
  elseif kind == "table" then
    local parts = { "{" }
    for key, item in pairs(value) do
      local key_kind, item_kind = type(key), type(item)
      if (key_kind == "string" or key_kind == "number") and
         (item_kind == "string" or item_kind == "number" or item_kind == "boolean" or item_kind == "table") then
        parts[#parts + 1] = encode(key) .. encode(item)
      end
    end
    parts[#parts + 1] = "}"
    return table.concat(parts)
  end
  return ""
end
M.encode = encode

-- Tables nest no deeper in a record: the record, a list, an entry.
local MAX_DEPTH = 3

-- The value that starts at pos and the position after it; nil for a text that is not one.
local function decode_at(text, pos, depth)
  local tag = text:sub(pos, pos)
  if tag == "s" or tag == "n" then
    local stop = text:find(";", pos + 1, true)
    if not stop then
      return nil
    end
    local body = text:sub(pos + 1, stop - 1)
    if tag == "n" then
      local number = tonumber(body)
      if not number or number ~= number then
        return nil
      end
      return number, stop + 1
    end
    if body:find("[^%w%-_%.~%%]") then
      return nil
    end
    return (body:gsub("%%(%x%x)", function(hex) return string.char(tonumber(hex, 16)) end)), stop + 1
  elseif tag == "T" or tag == "F" then
    return tag == "T", pos + 1
  elseif tag == "{" and depth < MAX_DEPTH then
    local result = {}
    pos = pos + 1
    while text:sub(pos, pos) ~= "}" do
      local key, item
      key, pos = decode_at(text, pos, depth + 1)
      if type(key) ~= "string" and type(key) ~= "number" then
        return nil
      end
      item, pos = decode_at(text, pos, depth + 1)
      if item == nil then
        return nil
      end
      result[key] = item
    end
    return result, pos + 1
  end
  return nil
end

-- The table encode made of a record, or nil for any other text.
function M.decode(text)
  text = text or ""
  local ok, value, stop = pcall(decode_at, text, 1, 0)
  if ok and type(value) == "table" and stop == #text + 1 then
    return value
  end
  return nil
end

-- The positional arguments of c_AddUser or c_AddGroup from a record: `layout` lists the keys
-- in position order (after the domain), each with how it is passed.
function M.arguments(domain, layout, record)
  local args = { domain }
  for index, row in ipairs(layout) do
    local key, kind = row[1], row[2]
    local value = record[key]
    if kind == "flag" then
      value = M.on(value) and 1 or 0
    elseif kind and kind ~= "text" then
      value = M.entries(kind, value)
    elseif value == nil then
      value = ""
    end
    args[index + 1] = value
  end
  return args, #layout + 1
end

-- The home folder (the one shown as "/") and the record's other folders.
function M.folders_apart(record)
  local home = admin.home_folder(record)
  local others = {}
  for _, folder in ipairs(record.directories or {}) do
    if folder ~= home then
      others[#others + 1] = folder
    end
  end
  return home, others
end

-- The home folder with its rights, or its path alone for a read-only administrator.
function M.home_html(home, readonly)
  home = home or { fileread = true, dirlist = true }
  if readonly then
    return '<div class="value"><span class="value-label">Home folder</span> <span id="home" class="value-text">' ..
           web.html(home.dir or "none") .. "</span></div>"
  end
  local rights = {}
  for _, right in ipairs(admin.RIGHTS) do
    rights[#rights + 1] = admin.checkbox(right[1], right[2], home[right[1]])
  end
  return '<div class="list"><h3>Home folder</h3>' ..
         admin.field("home", "Folder on the server", home.dir or "", "text", ' spellcheck="false"') ..
         '<div class="checks">' .. table.concat(rights) .. "</div></div>"
end

return M
