-- One group: every field of the record, grouped by purpose. A save starts from the stored
-- record, so fields the page does not show go back unchanged; a read-only administrator sees
-- the values without a form.

local form = require "AccountForm"

local UNSET = "0 = the domain's value"

-- A new group starts from the server's defaults for the record.
local DEFAULTS = {
  max_download = 0, max_upload = 0, max_download_account = 0, max_upload_account = 0,
  max_download_group = 0, max_upload_group = 0, max_connection = 0, connect_timeout = 0, idle_timeout = 0,
  connect_per_ip = 0, max_session_per_user = 0, max_ipsession_for_user = 0,
  show_hidden_file = true, send_message = false,
}

-- The arguments of c_AddGroup after the domain, in position order.
local ARGUMENTS = {
  { "groupname" }, { "max_download" }, { "max_upload" }, { "max_connection" }, { "connect_timeout" },
  { "idle_timeout" }, { "connect_per_ip" }, { "max_session_per_user" }, { "max_ipsession_for_user" },
  { "show_hidden_file", "flag" }, { "send_message", "flag" }, { "directories", "folders" },
  { "ipmasks", "ipmasks" }, { "filemasks", "filemasks" }, { "max_download_account" },
  { "max_upload_account" }, { "max_download_group" }, { "max_upload_group" }, { "userlist", "names" },
  { "subdir_perm", "folders" },
}

local SECTIONS = {
  access = {
    { key = "show_hidden_file", label = "Show hidden files", kind = "flag", hint = "Default: on" },
    { key = "send_message", label = "Members may send messages to the administrators", kind = "flag" },
  },
  sessions = {
    { key = "max_connection", label = "Sessions of the group at once", kind = "count", hint = UNSET },
    { key = "connect_per_ip", label = "Group sessions per client address", kind = "count", hint = UNSET },
    { key = "max_session_per_user", label = "Sessions per member", kind = "count", hint = UNSET },
    { key = "max_ipsession_for_user", label = "Sessions per member and address", kind = "count", hint = UNSET },
    { key = "connect_timeout", label = "Time-out without a command", unit = "minutes", kind = "count", hint = UNSET },
    { key = "idle_timeout", label = "Time-out without a transfer", unit = "minutes", kind = "count", hint = UNSET },
  },
  speeds = {
    { key = "max_download", label = "Download speed per session", unit = "KB/s", kind = "count", hint = UNSET },
    { key = "max_upload", label = "Upload speed per session", unit = "KB/s", kind = "count", hint = UNSET },
    { key = "max_download_account", label = "Download speed per member", unit = "KB/s", kind = "count", hint = UNSET,
      database_unkept = true },
    { key = "max_upload_account", label = "Upload speed per member", unit = "KB/s", kind = "count", hint = UNSET,
      database_unkept = true },
    { key = "max_download_group", label = "Download speed of the whole group", unit = "KB/s", kind = "count", hint = UNSET,
      database_unkept = true },
    { key = "max_upload_group", label = "Upload speed of the whole group", unit = "KB/s", kind = "count", hint = UNSET,
      database_unkept = true },
  },
  statistics = {
    { key = "total_received", label = "Received from members", kind = "bytes", shown_only = true },
    { key = "total_sent", label = "Sent to members", kind = "bytes", shown_only = true },
    { key = "login_count", label = "Sign-ins", kind = "count", shown_only = true },
    { key = "file_upload", label = "Files uploaded", kind = "count", shown_only = true },
    { key = "file_download", label = "Files downloaded", kind = "count", shown_only = true },
    { key = "failed_upload", label = "Failed uploads", kind = "count", shown_only = true },
    { key = "failed_download", label = "Failed downloads", kind = "count", shown_only = true },
  },
}

local function read_form(admin, stored, fields)
  local record = form.copy(stored)
  local refusal
  for _, name in ipairs({ "access", "sessions", "speeds" }) do
    local why = form.read_fields(SECTIONS[name], record, fields)
    refusal = refusal or why
  end
  if fields.members ~= nil then
    local members = {}
    for _, entry in ipairs(admin.names(fields.members)) do
      members[#members + 1] = { username = entry[1] }
    end
    record.userlist = members
  end
  local home, others = form.folders_apart(stored)
  local folders = {}
  local path = (fields.home or ""):match("^%s*(.-)%s*$")
  if fields.home == nil then
    folders[1] = home
  elseif path ~= "" then
    local entry = form.copy(home or {})
    entry.dir, entry.alias, entry.is_home_dir = path, "/", true
    for _, right in ipairs(admin.RIGHTS) do
      entry[right[1]] = fields[right[1]] == "1"
    end
    folders[1] = entry
  end
  local listed, why = form.read_list("folders", fields, others)
  for _, folder in ipairs(listed or {}) do
    if (folder.alias or "") == "" then
      why = why or "Each folder needs the path it is shown as, such as /shared."
    end
    folders[#folders + 1] = folder
  end
  record.directories = folders
  refusal = refusal or why
  local lists = { { "subdir_perm", "subdirs" }, { "ipmasks", "ipmasks" }, { "filemasks", "filemasks" } }
  for _, pair in ipairs(lists) do
    local items, problem = form.read_list(pair[2], fields, stored[pair[1]])
    record[pair[1]] = items
    refusal = refusal or problem
  end
  return record, refusal
end

-- "a", "a and b", "a, b and c".
local function listed(names)
  if #names < 2 then
    return names[1] or ""
  end
  return table.concat(names, ", ", 1, #names - 1) .. " and " .. names[#names]
end

local function with_notes(message, notes)
  return #notes > 0 and (message .. " " .. table.concat(notes, " ")) or message
end

-- A member as a name: an item of the server's list, an entry of admin.names, or a name.
local function name_of(item)
  if type(item) == "table" then
    return item.username or item[1] or ""
  end
  return item
end

-- The names of `list` that `others` lacks, compared as the server compares members: ignoring
-- capitals.
local function missing_from(list, others)
  local known = {}
  for _, other in ipairs(others) do
    known[name_of(other):lower()] = true
  end
  local names = {}
  for _, item in ipairs(list) do
    if not known[name_of(item):lower()] then
      names[#names + 1] = name_of(item)
    end
  end
  return names
end

-- The users the rights already came from when a group was made: their files named it.
local function named_note(names)
  return #names > 1 and ("The user files of " .. listed(names) .. " already name this group; they are members.") or
    (names[1] .. "'s user file already names this group; " .. names[1] .. " is a member.")
end

-- What the server did with the member list beside what the administrator changed, as sentences
-- after "Saved.": members `gone` (deleted since the page was opened, left out), and those the
-- store holds other than `submitted` (joined or left on their own page meanwhile, or, for a new
-- group, named by their user files already).
local function member_notes(existing, gone, submitted, saved)
  local notes = {}
  if #gone > 0 then
    notes[#notes + 1] = listed(gone) .. (#gone > 1 and " were" or " was") .. " deleted since you opened the page and " ..
      (#gone > 1 and "are" or "is") .. " left out of the group."
  end
  local joined = missing_from(saved, submitted)
  if #joined > 0 and existing then
    notes[#notes + 1] = listed(joined) .. " joined the group since you opened the page and " ..
      (#joined > 1 and "stay members." or "stays a member.")
  elseif #joined > 0 then
    notes[#notes + 1] = named_note(joined)
  end
  local left = missing_from(submitted, saved)
  if #left > 0 then
    notes[#notes + 1] = listed(left) .. " left the group since you opened the page and " ..
      (#left > 1 and "stay" or "stays") .. " out."
  end
  return notes
end

-- The members to store. A name the administrator typed in that is no user is refused: the
-- server takes members that do not exist yet (scripts rely on it), but a person saving here more
-- likely mistyped it. Of the names the page showed (`shown`), one that is no user now and that the
-- group no longer lists (`listed`) was deleted since: it is left out. Answers the members and the
-- names left out, or nil and why.
local function checked_members(domain, members, shown, listed)
  local kept, gone = {}, {}
  for _, item in ipairs(members or {}) do
    local name = item.username or ""
    local user, failure = c_GetUser(domain, name)
    local was_shown = #missing_from({ name }, shown) == 0
    if failure == "unreachable" then
      return nil, "The group was not saved: the account store cannot be reached."
    elseif user or (was_shown and #missing_from({ name }, listed) == 0) then
      kept[#kept + 1] = item
    elseif was_shown then
      gone[#gone + 1] = name
    else
      return nil, "There is no user '" .. name .. "' in this domain; add it first or leave it out."
    end
  end
  return kept, gone
end

local function save(admin, domain, stored, fields, existing)
  local record, refusal = read_form(admin, stored, fields)
  record.groupname = existing and stored.groupname or (fields.groupname or ""):match("^%s*(.-)%s*$")
  if refusal then
    return nil, refusal, record
  end
  if record.groupname == "" then
    return nil, "Please enter a group name.", record
  end
  if not existing and c_GroupExist(domain, record.groupname) then
    return nil, "A group of that name exists already.", record
  end
  local shown = existing and admin.names(fields.members_shown) or {}
  local members, gone = checked_members(domain, record.userlist, shown, stored.userlist or {})
  if not members then
    return nil, gone, record
  end
  record.userlist = members
  local args, count = form.arguments(domain, ARGUMENTS, record)
  if existing and fields.members_shown ~= nil then
    -- The members the page showed: the server changes only those taken out or put in since.
    args[count + 1] = admin.names(fields.members_shown)
    count = count + 1
  end
  local stored_ok, why = c_AddGroup(unpack(args, 1, count))
  -- The server answers true only once the store has written the record.
  if stored_ok == nil then
    return nil, "The server did not save the changes: your account may not change this domain.", record
  elseif not stored_ok then
    return nil, why or "The server did not save the group.", record
  end
  local saved = c_GetGroup(domain, record.groupname)
  if not saved then
    return nil, "The server did not save the group.", record
  end
  return saved, "Saved.", nil, member_notes(existing, gone, members, saved.userlist or {})
end

-- `members_shown` is the member list the form started from (the record's own by default); a
-- form shown again with a refusal keeps the one it had.
local function page(web, admin, domain, record, existing, message, is_error, members_shown)
  local readonly = admin.readonly()
  members_shown = members_shown or admin.join(record.userlist, "username")
  local home, others = form.folders_apart(record)
  local function section(id, title, name, extra, before)
    return form.section(id, title, name and SECTIONS[name] or {}, record, readonly, extra, before)
  end
  local database = form.database_store(domain)
  local speeds, unkept = form.kept_fields(SECTIONS.speeds, database)
  local speeds_section = form.section("speeds", "Speed limits", speeds, record, readonly,
    unkept and form.unkept_note(database, "a speed shared by the sessions of a member or by the whole group",
      'the domain\'s options "Download speed per account", "Upload speed per account" and the speeds of the ' ..
      "whole domain apply.") or nil)
  local head
  if readonly then
    head = '<div class="value"><span class="value-label">Members</span> <span id="members" class="value-text">' ..
           web.html(admin.join(record.userlist, "username")) .. "</span></div>"
  else
    head = admin.field("groupname", "Group name", record.groupname or "", "text", existing and " readonly" or " required") ..
      admin.field("members", "Members (user names separated by commas)", admin.join(record.userlist, "username")) ..
      (existing and ('<input type="hidden" name="members_shown" value="' ..
        web.html(members_shown) .. '">') or "")
  end
  local sections =
    section("group", "Group", nil, nil, head) ..
    section("folders", "Folders", nil, form.home_html(home, readonly) ..
      form.list("folders", "virtual-folders", "Other folders", others, readonly,
        "Folders of the server shown to the members under another path.") ..
      form.list("subdirs", "subdir-permissions", "Rights of sub-folders", record.subdir_perm, readonly,
        "Rights that differ from their parent folder's.")) ..
    section("access", "Access", "access",
      form.list("ipmasks", "address-rules", "Address rules", record.ipmasks, readonly,
        "Client addresses members may or may not sign in from.") ..
      form.list("filemasks", "file-rules", "File name rules", record.filemasks, readonly,
        "Names of files members may or may not transfer.")) ..
    section("sessions", "Sessions", "sessions") ..
    speeds_section ..
    (existing and section("statistics", "Statistics", "statistics") or "")
  local body = "<h1>" .. (existing and ("Group " .. web.html(record.groupname)) or "New group") .. "</h1>" ..
    '<p><a href="' .. web.html(admin.link("/groups.html", { { "domain", domain } })) .. '">All groups of ' ..
    web.html(domain) .. "</a></p>"
  if readonly then
    body = body .. '<div id="group-view" class="record">' .. sections .. "</div>"
  else
    body = body .. '<form id="group-form" method="post" class="record">' .. sections ..
      '<button id="save" type="submit" class="primary">Save</button></form>'
    if existing then
      body = body .. '<form method="post" class="danger" data-confirm="Delete this group? Its members stay.">' ..
        '<input type="hidden" name="action" value="delete">' ..
        '<button id="delete" type="submit">Delete group</button></form>'
    end
  end
  return admin.layout(existing and record.groupname or "New group", body, { message = message, error = is_error })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain or ""
  local group, existing = DEFAULTS, false
  if query.name and query.name ~= "" then
    local failure
    group, failure = c_GetGroup(domain, query.name)
    if failure == "unreachable" then
      return admin.layout("Group", "<h1>Group</h1>",
        { message = "The account store of this domain cannot be reached, so the group cannot be shown. " ..
          "Check that its database server runs, then reload this page.", error = true })
    end
    if not group then
      return admin.layout("Group", "<h1>Group</h1>",
        { message = "No such group, or you may not manage this domain.", error = true })
    end
    existing = true
  end
  if not existing and admin.readonly() then
    return admin.layout("New group", "<h1>New group</h1>",
      { message = "A read-only administrator cannot add groups.", error = true })
  end
  if web.method() ~= "POST" then
    -- A new group comes here once the server has stored it, with the members that user files
    -- named already; only those the group lists are named.
    if existing and query.created == "1" then
      local named = {}
      for name in string.gmatch(query.named or "", "[^\n]+") do
        named[#named + 1] = name
      end
      local members = missing_from(named, missing_from(named, group.userlist or {}))
      return page(web, admin, domain, group, existing,
        with_notes("Group " .. group.groupname .. " created.", #members > 0 and { named_note(members) } or {}), false)
    end
    return page(web, admin, domain, group, existing)
  end
  local fields = web.form(strContent)
  if fields.action == "delete" and existing then
    local deleted, why = c_DeleteGroup(domain, group.groupname)
    if deleted == false then
      return page(web, admin, domain, group, existing, why, true)
    end
    if c_GroupExist(domain, group.groupname) then
      return page(web, admin, domain, group, existing,
        "The server did not delete the group: your account may not change this domain.", true)
    end
    return web.redirect(admin.link("/groups.html", { { "domain", domain }, { "deleted", group.groupname } }))
  end
  local saved, message, typed, notes = save(admin, domain, group, fields, existing)
  if not saved then
    return page(web, admin, domain, typed, existing, message, true, fields.members_shown)
  end
  if not existing then
    -- The members user files named already; the group's page names them after the redirect.
    local named = missing_from(saved.userlist or {}, admin.names(fields.members))
    local link = { { "domain", domain }, { "name", saved.groupname }, { "created", "1" } }
    if #named > 0 then
      link[#link + 1] = { "named", table.concat(named, "\n") }
    end
    return web.redirect(admin.link("/group.html", link))
  end
  return page(web, admin, domain, saved, existing, with_notes(message, notes), false)
end
