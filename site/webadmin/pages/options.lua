-- The options of a domain (?domain=name), of the whole server (?scope=server) or of the
-- administration site (?scope=admin), in groups. Only changed values go to the server, and
-- what it did not take is named afterwards.

local meta = require "OptionMeta"

-- Options the page does not offer in its groups: the domain's on/off switch is the domain
-- page's start and stop, and the site's listener moves with its own form.
local ELSEWHERE = { domain = { Enable_Domain = true }, server = {},
  admin = { HttpPort = true, HttpSecure = true, ListenerAddress = true } }

-- The description of one entry of the server's table; an option the shared table lacks is
-- shown under its identifier, in a group of its own.
local function described(scope, entry)
  local found = meta.describe(scope, entry.name)
  if found then
    return found
  end
  return { name = entry.name, group = "other", label = entry.name, help = "", position = 10000 + entry.index }
end

local function label_of(entry)
  return entry.meta.label
end

-- Reading and writing one table; nil from a reader means the account may not read it.
local function store_of(scope, domain)
  if scope == "domain" then
    return {
      get_int = function(index) return c_GetOptionInt(domain, index) end,
      get_text = function(index) return c_GetOptionStr(domain, index) end,
      set_int = function(index, value) return c_SetOptionInt(domain, index, value) end,
      set_text = function(index, value) return c_SetOptionStr(domain, index, value) end,
    }
  elseif scope == "admin" then
    return {
      get_int = c_GetAdminOptionInt, get_text = c_GetAdminOptionStr,
      set_int = c_SetAdminOptionInt, set_text = c_SetAdminOptionStr,
    }
  end
  return {
    get_int = c_GetGlobalOptionInt, get_text = c_GetGlobalOptionStr,
    set_int = c_SetGlobalOptionInt, set_text = c_SetGlobalOptionStr,
  }
end

-- How a field is shown and read back: the shared table's type, else what the server's range says.
local function shape_of(entry)
  if entry.secret then
    return "secret"
  end
  local kind = entry.meta.type
  if kind then
    return kind
  end
  if entry.kind == "int" then
    return (entry.min == 0 and entry.max == 1) and "bool" or "number"
  end
  return "text"
end

local function current(store, entry)
  if entry.kind == "int" then
    return store.get_int(entry.index)
  end
  return store.get_text(entry.index)
end

-- The records a certificate, key or mail server option may name, each as { value, label }.
local RECORD_LISTS = {
  certificate = function()
    local list = {}
    for _, row in ipairs(c_GetSSLCertList() or {}) do
      list[#list + 1] = { row.name, row.name .. (row.state and "" or " (does not load)") }
    end
    return list
  end,
  sshkey = function()
    local list = {}
    for _, row in ipairs(c_GetSSHKeyList() or {}) do
      list[#list + 1] = { row.name, row.name .. (row.state and "" or " (does not load)") }
    end
    return list
  end,
  mailserver = function(admin)
    local list = { { "", "None" } }
    for _, name in ipairs(admin.lines(c_GetSMTPList() or "")) do
      list[#list + 1] = { name, name }
    end
    return list
  end,
}

-- A select of the choices; a stored value that is not among them stays offered, so saving
-- an unrelated change never replaces it.
local function select_html(web, id, choices, value, attributes)
  local options, found = {}, false
  for _, choice in ipairs(choices) do
    local chosen = tostring(choice[1]) == tostring(value)
    found = found or chosen
    options[#options + 1] = '<option value="' .. web.html(tostring(choice[1])) .. '"' .. (chosen and " selected" or "") .. ">" ..
      web.html(choice[2]) .. "</option>"
  end
  if not found then
    table.insert(options, 1, '<option value="' .. web.html(tostring(value)) .. '" selected>' ..
      web.html(tostring(value) == "" and "None" or (tostring(value) .. " (not in the list)")) .. "</option>")
  end
  return '<select id="' .. id .. '" name="' .. id .. '"' .. attributes .. ">" .. table.concat(options) .. "</select>"
end

-- One field; `refusal` is why the server did not take what was typed there, shown beside it.
local function field_html(web, admin, entry, value, disabled, lists, refusal)
  local id = "o" .. entry.index
  local about = entry.meta
  local shape = shape_of(entry)
  local help = about.help ~= "" and ('<p class="help" id="' .. id .. '-help">' .. web.html(about.help) .. "</p>") or ""
  local described = {}
  if refusal then
    described[#described + 1] = id .. "-refused"
    help = '<p class="refusal" id="' .. id .. '-refused">' .. web.html(refusal) .. "</p>" .. help
  end
  if about.help ~= "" then
    described[#described + 1] = id .. "-help"
  end
  local attributes = (#described > 0 and (' aria-describedby="' .. table.concat(described, " ") .. '"') or "") ..
    (refusal and ' aria-invalid="true"' or "") .. (disabled and " disabled" or "")
  local box = refusal and "option refused" or "option"
  local label = '<label for="' .. id .. '">' .. web.html(about.label) .. "</label>"
  local control
  if shape == "bool" then
    return '<div class="' .. box .. ' switch"><label class="check"><input type="checkbox" id="' .. id .. '" name="' .. id ..
      '" value="1"' .. (value == 1 and " checked" or "") .. attributes .. "> " .. web.html(about.label) .. "</label>" .. help .. "</div>"
  elseif shape == "enum" then
    control = select_html(web, id, about.choices, value, attributes)
  elseif RECORD_LISTS[shape] then
    lists[shape] = lists[shape] or RECORD_LISTS[shape](admin)
    control = select_html(web, id, lists[shape], value, attributes)
  elseif shape == "secret" then
    control = '<input id="' .. id .. '" name="' .. id .. '" type="password" value="" autocomplete="new-password" placeholder="' ..
      (value ~= "" and "set; leave empty to keep it" or "not set") .. '"' .. attributes .. ">"
  elseif shape == "lines" then
    return '<div class="' .. box .. ' wide">' .. label .. '<textarea id="' .. id .. '" name="' .. id .. '" rows="3" spellcheck="false"' ..
      attributes .. ">" .. web.html(value) .. "</textarea>" .. help .. "</div>"
  elseif entry.kind == "int" then
    local bounds = (entry.min and (' min="' .. entry.min .. '"') or "") .. (entry.max and (' max="' .. entry.max .. '"') or "")
    control = '<input id="' .. id .. '" name="' .. id .. '" type="number" value="' .. web.html(tostring(value)) .. '"' ..
      bounds .. ' inputmode="numeric"' .. attributes .. ">"
  else
    control = '<input id="' .. id .. '" name="' .. id .. '" type="text" value="' .. web.html(value) .. '" spellcheck="false"' ..
      (about.placeholder and (' placeholder="' .. web.html(about.placeholder) .. '"') or "") .. attributes .. ">"
  end
  if about.unit then
    control = '<div class="with-unit">' .. control .. '<span class="unit">' .. web.html(about.unit) .. "</span></div>"
  end
  return '<div class="' .. box .. '">' .. label .. control .. help .. "</div>"
end

-- The values the server takes for a number option, as words.
local function range_text(entry)
  if entry.min and entry.max then
    return "from " .. entry.min .. " to " .. entry.max
  elseif entry.min then
    return "of at least " .. entry.min
  elseif entry.max then
    return "of at most " .. entry.max
  end
  return nil
end

-- The value the form asks for, nil for no change, or false when the field is not valid.
local function wanted(entry, fields, value)
  local text = fields["o" .. entry.index]
  local shape = shape_of(entry)
  if shape == "bool" then
    -- A stored value other than 0 and 1 shows as not ticked and stays until the box changes.
    local on = text == "1"
    if on == (value == 1) then
      return nil
    end
    return on and 1 or 0
  elseif entry.kind == "int" then
    local number = tonumber((text or ""):match("^%s*(.-)%s*$"))
    if not number or number ~= math.floor(number) then
      return false
    end
    if number == value then
      return nil
    end
    -- A stored value outside the range stays until the field changes.
    if (entry.min and number < entry.min) or (entry.max and number > entry.max) then
      return false
    end
    return number
  elseif shape == "secret" then
    return (text or "") ~= "" and text or nil
  end
  text = (text or ""):gsub("\r\n", "\n")
  return text ~= value and text or nil
end

-- A value the server holds, as a person reads it: the choice's name, a number with its unit and
-- what 0 stands for where the help says so, a text in quotes.
local function held_text(entry, value)
  local about = entry.meta
  for _, choice in ipairs(about.choices or {}) do
    if tostring(choice[1]) == tostring(value) then
      return choice[2]
    end
  end
  if entry.kind ~= "int" then
    return '"' .. tostring(value) .. '"'
  end
  local text = tostring(value) .. (about.unit and (" " .. about.unit) or "")
  if value == 0 and (about.help or ""):find("0 for no limit", 1, true) then
    text = text .. " (no limit)"
  end
  return text
end

local PASSIVE = { 8, 9, 10, 11, 12, 13, 14, 15 }

local function is_passive(scope, index)
  return scope == "domain" and index >= 8 and index <= 15
end

-- Carries out a save. The answer: `message` and whether it tells of a failure; `refused`, the
-- fields the server did not take, by index, each with its reason; `kept`, true when the form is
-- shown again as it was typed, since not all of it was stored; `changed`, the changes stored,
-- for the administration log.
local function save(scope, domain, store, entries, fields)
  local changes, passive_changed, refused = {}, false, {}
  for _, entry in pairs(entries) do
    local value = current(store, entry)
    local new = wanted(entry, fields, value)
    if new == false then
      local range = range_text(entry)
      refused[entry.index] = label_of(entry) .. " must be a whole number" .. (range and (" " .. range) or "") .. "."
    elseif new ~= nil then
      changes[#changes + 1] = { entry = entry, value = new, old = value }
      passive_changed = passive_changed or is_passive(scope, entry.index)
    end
  end
  if next(refused) then
    return { failed = true, refused = refused, kept = true }
  end
  if #changes == 0 then
    return { message = "Nothing changed." }
  end
  local pending = {}
  for _, change in ipairs(changes) do
    pending[change.entry.index] = change.value
  end
  local values = {}
  if passive_changed then
    for _, index in ipairs(PASSIVE) do
      local entry = entries[index]
      local value = pending[index]
      if value == nil then
        value = current(store, entry)
      end
      values[#values + 1] = value
    end
    -- The server would store a reversed range as a range of one port.
    if values[7] > values[8] then
      local low, high = entries[PASSIVE[7]], entries[PASSIVE[8]]
      local why = "The passive ports go from the lowest to the highest: " .. label_of(low) .. " " ..
        values[7] .. " is above " .. label_of(high) .. " " .. values[8] .. "."
      return { failed = true, kept = true, message = why .. " Nothing was changed.",
        refused = { [low.index] = "Above the " .. label_of(high):lower() .. ".",
                    [high.index] = "Below the " .. label_of(low):lower() .. "." } }
    end
  end
  -- A change the disk could not take stops the save: the rest would fail alike.
  local not_stored
  for _, change in ipairs(changes) do
    local index = change.entry.index
    if not not_stored and not is_passive(scope, index) then
      local done, why
      if change.entry.kind == "int" then
        done, why = store.set_int(index, change.value)
      else
        done, why = store.set_text(index, change.value)
      end
      if done == false then
        not_stored = why
      end
    end
  end
  if passive_changed and not not_stored then
    local done, why = c_SetDomainPasvOption(domain, values[1], values[3], values[4], values[5], values[2], values[6], values[7], values[8])
    if done == false then
      not_stored = why
    end
  end
  -- A value that stayed as it was was refused; one that changed otherwise was adjusted.
  -- What went through is named for the administration log, secrets without their value.
  local adjusted, changed, stored_labels = {}, {}, {}
  -- Which account store settings went through, by name: the store is chosen when the domain
  -- starts.
  local account_store = {}
  local function note_store(entry)
    if scope == "domain" and entry.meta.group == "storage" then
      account_store[entry.name] = true
    end
  end
  for _, change in ipairs(changes) do
    local now = current(store, change.entry)
    if change.entry.secret then
      if now == "" then
        if not not_stored then
          refused[change.entry.index] = "The server did not take this value."
        end
      else
        changed[#changed + 1] = change.entry.name
        stored_labels[#stored_labels + 1] = label_of(change.entry)
        note_store(change.entry)
      end
    elseif now == change.old then
      if not not_stored then
        local range = change.entry.kind == "int" and range_text(change.entry)
        refused[change.entry.index] = "The server did not take this value" .. (range and (" (allowed: " .. range .. ")") or "") .. "."
      end
    else
      if now ~= change.value then
        adjusted[#adjusted + 1] = label_of(change.entry) .. " to " .. held_text(change.entry, now)
      end
      changed[#changed + 1] = change.entry.name .. "=" .. tostring(now):gsub("%s+", " "):sub(1, 60)
      stored_labels[#stored_labels + 1] = label_of(change.entry)
      note_store(change.entry)
    end
  end
  if not_stored then
    table.sort(stored_labels)
    return { failed = true, kept = true, changed = changed, account_store = account_store, message = not_stored .. " " ..
      (#stored_labels == 0 and "Nothing was changed; what you typed is shown again." or
        ("Only these were stored: " .. table.concat(stored_labels, ", ") .. ". The rest is shown as you typed it.")) }
  end
  if next(refused) then
    local labels = {}
    for index in pairs(refused) do
      local range = entries[index].kind == "int" and range_text(entries[index])
      labels[#labels + 1] = label_of(entries[index]) .. (range and (" (allowed: " .. range .. ")") or "")
    end
    table.sort(labels)
    return { failed = true, kept = true, refused = refused, changed = changed, account_store = account_store,
      message = "The server did not take these values, and kept the stored ones: " .. table.concat(labels, ", ") .. "." }
  end
  if #adjusted > 0 then
    table.sort(adjusted)
    return { changed = changed, account_store = account_store,
      message = "Saved. The server adjusted " .. table.concat(adjusted, "; ") .. "." }
  end
  return { changed = changed, account_store = account_store, message = "Saved." }
end

-- The value a field shows when the form comes back as typed: the posted text, a tick box as
-- ticked or not; secrets are never sent back.
local function typed_value(entry, fields)
  local text = fields["o" .. entry.index]
  local shape = shape_of(entry)
  if shape == "bool" then
    return text == "1" and 1 or 0
  elseif shape == "secret" then
    return nil
  end
  return text
end

-- After a change of the account store's settings: when the domain takes it up (at its next start)
-- and, for another store, that the accounts stay behind. Text, then the link to the domain's page.
local STORE_SETTINGS = { [2] = "^MYSQL_", [3] = "^ODBC_" }

local function store_note(web, admin, domain, account_store, style)
  local kind = account_store.Userdata_Access_Style
  -- Settings of a kind of store the domain does not choose change nothing now.
  local settings = false
  for name in pairs(account_store) do
    settings = settings or (STORE_SETTINGS[style] ~= nil and name:match(STORE_SETTINGS[style]) ~= nil)
  end
  if not (kind or settings) then
    return nil
  end
  -- A choice taken back before the next start leaves the domain on the store it runs on.
  if c_AccountStoreSwitchWaits(domain) == false then
    return kind and " The domain already runs on this account store, so nothing changes at its next start." or nil
  end
  local running = c_IsDomainOnline(domain) == true
  local note
  if running then
    note = kind and
      " The domain goes on with the account store it started with until it is next started: stop and start it on its page to switch." or
      " The domain goes on with the store's old settings until it is next started: stop and start it on its page to use the new ones."
  else
    note = kind and " The domain uses the new account store when it is started." or
      " The domain uses the store's new settings when it is started."
  end
  if kind then
    note = note .. " The new store starts with the accounts it holds itself: none are copied from the old one, " ..
      "whose accounts stay where they are and come back if you switch back. To carry accounts over, make them " ..
      "again on the Users and Groups pages once the domain has started on the new store."
  end
  local link = ' <a id="domain-page" href="' .. web.html(admin.link("/domain.html", { { "domain", domain } })) ..
    '">Go to the domain\'s page</a>'
  return note, link
end

-- `typed` is a refused move's form, shown again as it was sent.
local function listener_form(web, admin, disabled, typed)
  local port = c_GetAdminOptionInt(0) or 0
  local secure = (c_GetAdminOptionInt(1) or 0) == 1
  local address = c_GetAdminOptionStr(7) or ""
  if typed and not disabled then
    port, secure, address = typed.site_port or "", typed.site_secure == "1", typed.site_address or ""
  end
  local off = disabled and " disabled" or ""
  return (disabled and '<div id="site-form" class="record read-only">' or
      '<form id="site-form" method="post" class="record"><input type="hidden" name="action" value="move">') ..
    "<fieldset><legend>Where the site listens</legend>" ..
    admin.field("site_port", "Port", tostring(port), "number", ' min="1" max="65535" inputmode="numeric"' .. off) ..
    admin.field("site_address", "Address (empty for all)", address, "text", ' spellcheck="false" aria-describedby="site-address-hint"' .. off) ..
    '<p id="site-address-hint" class="hint warn">Empty or <code>*</code> opens the site on every interface ' ..
    "of this computer, reachable from every network it is on. Give one of its addresses, such as " ..
    "<code>127.0.0.1</code> for this computer alone, to open it there only.</p>" ..
    '<label class="check"><input type="checkbox" id="site_secure" name="site_secure" value="1"' .. (secure and " checked" or "") .. off ..
    "> HTTPS</label>" ..
    '<p class="muted">The site moves at once; the page then lives at the new address.</p></fieldset>' ..
    (disabled and "</div>" or '<button id="move" type="submit">Move the site</button></form>')
end

-- Addresses that put the site on every interface.
local function every_interface(address)
  return address == "" or address == "*" or address == "0.0.0.0" or address == "::" or address:match("^All IPv") ~= nil
end

-- Where the browser finds the site after a move: the one address it listens on, else the host
-- this request reached. Browsers on this computer (127.0.0.1, ::1) get plain HTTP even from an
-- HTTPS site, so their address keeps http.
local function new_site_url(web, port, secure, address)
  local host = address
  if every_interface(address) then
    local asked = web.header("Host") or ""
    host = asked:match("^%[(.-)%]") or asked:match("^([^:]+)") or ""
    if host == "" or not host:match("^[%w%.%-:]+$") then
      host = "127.0.0.1"
    end
  end
  local lowered = host:lower()
  local loopback = lowered == "127.0.0.1" or lowered == "::1" or lowered == "localhost"
  local scheme = (secure and not loopback) and "https" or "http"
  return scheme .. "://" .. (host:find(":", 1, true) and ("[" .. host .. "]") or host) .. ":" .. port .. "/main.html"
end

-- The entries of the server's table for `scope`, with their descriptions, by index; `all`
-- keeps the ones that other forms change.
local function entries_of(scope, all)
  local entries = {}
  for _, entry in ipairs(c_GetOptionTable(scope) or {}) do
    if all or not ELSEWHERE[scope][entry.name] then
      entry.meta = described(scope, entry)
      entries[entry.index] = entry
    end
  end
  return entries
end

-- `typed` is the posted form to show in place of the stored values, and `refused` the fields to
-- mark, by index, with their reasons; a group that holds one of them is open.
local function page(web, admin, scope, domain, message, is_error, typed, refused, message_html)
  refused = refused or {}
  local store = store_of(scope, domain)
  local entries = entries_of(scope, true)
  local title = scope == "domain" and ("Options of " .. domain) or (scope == "admin" and "Administration site options" or "Server options")
  local section = scope == "domain" and "/domains.html" or "/options.html"
  if entries[0] == nil or current(store, entries[0]) == nil then
    return admin.layout(title, "<h1>" .. web.html(title) .. "</h1>",
      { section = section, message = "There are no such options, or you may not see them.", error = true })
  end
  local disabled = admin.readonly() or admin.domain_admin()
  local members = {}
  for _, entry in pairs(entries) do
    if not ELSEWHERE[scope][entry.name] then
      local group = entry.meta.group
      members[group] = members[group] or {}
      table.insert(members[group], entry)
    end
  end
  local groups = {}
  for _, group in ipairs(meta.GROUPS[scope]) do
    groups[#groups + 1] = group
  end
  groups[#groups + 1] = { "other", "Other" }
  local parts, lists = {}, {}
  for _, group in ipairs(groups) do
    local list = members[group[1]]
    if list then
      table.sort(list, function(a, b) return a.meta.position < b.meta.position end)
      -- A group that holds a refused field or a change not stored is open, so nothing typed
      -- waits unseen in a closed one.
      local fields, marked, pending = {}, false, false
      for _, entry in ipairs(list) do
        local value = current(store, entry)
        if typed and typed.action == "save" and not disabled then
          local shown = typed_value(entry, typed)
          if shown ~= nil then
            pending = pending or tostring(shown):gsub("\r\n", "\n") ~= tostring(value)
            value = shown
          end
        end
        marked = marked or refused[entry.index] ~= nil
        fields[#fields + 1] = field_html(web, admin, entry, value, disabled, lists, refused[entry.index])
      end
      local open = #parts == 0 or admin.query().open == group[1] or marked or pending
      parts[#parts + 1] = '<details id="group-' .. group[1] .. '"' .. (open and " open" or "") ..
        (marked and ' class="refused"' or "") .. "><summary>" ..
        web.html(group[2]) .. ' <span class="count">' .. #list .. "</span></summary>" ..
        '<div class="options">' .. table.concat(fields) .. "</div></details>"
    end
  end
  local tabs = ""
  if scope ~= "domain" then
    tabs = '<div class="tools"><a class="button' .. (scope == "server" and " primary" or "") .. '" href="/options.html?scope=server">Server</a>' ..
      '<a id="admin-options" class="button' .. (scope == "admin" and " primary" or "") .. '" href="/options.html?scope=admin">Administration site</a></div>'
  else
    tabs = '<p><a href="' .. web.html(admin.link("/domain.html", { { "domain", domain } })) .. '">Back to the domain ' .. web.html(domain) .. "</a></p>"
  end
  local body = "<h1>" .. web.html(title) .. "</h1>" .. tabs ..
    (disabled and '<p class="muted">You can look at these options; your account may not change them.</p>' or "") ..
    -- Who may not change the options gets them to read, without a form to send.
    (disabled and '<div id="options-form" class="record options-form read-only">' or
      '<form id="options-form" method="post" class="record options-form"><input type="hidden" name="action" value="save">') ..
    table.concat(parts) ..
    (disabled and "</div>" or '<button id="save" type="submit" class="primary">Save changes</button></form>') ..
    (scope == "admin" and listener_form(web, admin, disabled, typed and typed.action == "move" and typed or nil) or "")
  return admin.layout(title, body, { section = section, message = message, error = is_error, message_html = message_html })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain
  local scope = domain and "domain" or (query.scope == "admin" and "admin" or "server")
  if web.method() ~= "POST" then
    return page(web, admin, scope, domain)
  end
  local fields = web.form(strContent)
  if fields.action == "move" and scope == "admin" then
    local port = tonumber(fields.site_port or "")
    local moved, why
    local secure, address = fields.site_secure == "1", (fields.site_address or ""):match("^%s*(.-)%s*$")
    if port then
      moved, why = c_ChangeAdminListener(port, secure, address)
    end
    if moved == false and why then
      return page(web, admin, scope, domain, why .. " The site stays where it is.", true, fields)
    end
    if moved then
      admin.audit("moved the administration site to port " .. port .. ".")
      local url = new_site_url(web, port, secure, address)
      return page(web, admin, scope, domain, "The site now listens on port " .. port ..
        (every_interface(address) and ", on every interface of this computer" or (" on " .. address)) ..
        "." .. ((secure and url:match("^http:")) and " It answers this computer in plain HTTP." or "") ..
        " Open it at ", false, nil, nil,
        '<a id="new-address" href="' .. web.html(url) .. '">' .. web.html(url) .. "</a>.")
    end
    return page(web, admin, scope, domain, moved == nil and port and
      "The server did not move the site: your account may not change it." or
      "The site could not listen there; it stays where it is.", true)
  end
  local store = store_of(scope, domain)
  local entries = entries_of(scope)
  local outcome = save(scope, domain, store, entries, fields)
  if outcome.changed and #outcome.changed > 0 then
    admin.audit("changed the " .. scope .. " options " .. table.concat(outcome.changed, ", ") .. ".", domain)
  end
  local message = outcome.message
  if not message and outcome.refused then
    local reasons, seen = {}, {}
    for _, why in pairs(outcome.refused) do
      if not seen[why] then
        seen[why] = true
        reasons[#reasons + 1] = why
      end
    end
    table.sort(reasons)
    message = table.concat(reasons, " ")
  end
  local style
  for _, entry in pairs(entries) do
    if entry.name == "Userdata_Access_Style" then
      style = current(store, entry)
    end
  end
  local note, link = store_note(web, admin, domain, outcome.account_store or {}, style)
  if note then
    message = message .. note
  end
  return page(web, admin, scope, domain, message, outcome.failed or false, outcome.kept and fields or nil, outcome.refused, link)
end
