-- One group: name, home folder with its rights, members and speed limits. The rest of the
-- record goes back as the server gave it.

local function b(value) return value and 1 or 0 end

local function list_of(items, fields)
  local list = {}
  for _, item in ipairs(items or {}) do
    local entry = {}
    for index, key in ipairs(fields) do
      entry[index] = item[key]
    end
    list[#list + 1] = entry
  end
  return list
end

local function save(admin, domain, group, fields)
  local name = (group.groupname or fields.groupname or ""):match("^%s*(.-)%s*$")
  if name == "" then
    return nil, "Please enter a group name."
  end
  if not group.groupname and c_GroupExist(domain, name) then
    return nil, "A group of that name exists already."
  end
  local limits = {}
  for _, key in ipairs({ "max_download", "max_upload", "max_connection" }) do
    limits[key] = admin.number(fields[key])
    if limits[key] == nil then
      return nil, "Limits must be whole numbers of 0 or more."
    end
  end
  local subdirs = {}
  for _, folder in ipairs(group.subdir_perm or {}) do
    subdirs[#subdirs + 1] = admin.folder_entry(folder)
  end
  local members = {}
  for _, entry in ipairs(admin.names(fields.members)) do
    members[#members + 1] = entry
  end
  local stored, why = c_AddGroup(domain, name, limits.max_download, limits.max_upload, limits.max_connection,
    group.connect_timeout or 0, group.idle_timeout or 0, group.connect_per_ip or 0,
    group.max_session_per_user or 0, group.max_ipsession_for_user or 0,
    b(group.show_hidden_file ~= false), b(group.send_message),
    admin.folders_with_home(group, fields), list_of(group.ipmasks, { "ip", "refuse" }),
    list_of(group.filemasks, { "filename", "refuse" }), group.max_download_account or 0,
    group.max_upload_account or 0, group.max_download_group or 0, group.max_upload_group or 0,
    members, subdirs)
  -- The server answers true only once the store has written the record.
  if stored == nil then
    return nil, "The server did not save the changes: your account may not change this domain."
  elseif not stored then
    return nil, why or "The server did not save the group."
  end
  local saved = c_GetGroup(domain, name)
  if not saved then
    return nil, "The server did not save the group."
  end
  return saved, "Saved."
end

-- typed: the fields of a refused form, shown again so they can be corrected.
local function form(web, admin, domain, group, message, is_error, typed)
  typed = typed or {}
  local home = admin.home_folder(group) or { fileread = true, dirlist = true }
  local rights = {}
  for _, right in ipairs(admin.RIGHTS) do
    rights[#rights + 1] = admin.checkbox(right[1], right[2], home[right[1]])
  end
  local existing = group.groupname ~= nil
  local body = "<h1>" .. (existing and ("Group " .. web.html(group.groupname)) or "New group") .. "</h1>" ..
    '<p><a href="' .. web.html(admin.link("/groups.html", { { "domain", domain } })) .. '">All groups of ' .. web.html(domain) .. "</a></p>" ..
    '<form id="group-form" method="post" class="record">' ..
    '<fieldset><legend>Group</legend>' ..
    admin.field("groupname", "Group name", group.groupname or typed.groupname or "", "text", existing and " readonly" or " required") ..
    admin.field("members", "Members (user names separated by commas)", typed.members or admin.join(group.userlist, "username")) ..
    "</fieldset>" ..
    '<fieldset><legend>Home folder</legend>' ..
    admin.field("home", "Folder on the server", typed.home or home.dir or "", "text", ' spellcheck="false"') ..
    '<div class="checks">' .. table.concat(rights) .. "</div></fieldset>" ..
    '<fieldset><legend>Limits</legend>' ..
    admin.field("max_download", "Download speed per session (KB/s, 0 = none)", typed.max_download or group.max_download or 0, "number", ' min="0"') ..
    admin.field("max_upload", "Upload speed per session (KB/s, 0 = none)", typed.max_upload or group.max_upload or 0, "number", ' min="0"') ..
    admin.field("max_connection", "Sessions of the group at once (0 = none)", typed.max_connection or group.max_connection or 0, "number", ' min="0"') ..
    "</fieldset>" ..
    '<button id="save" type="submit" class="primary">Save</button></form>'
  if existing then
    body = body .. '<form method="post" class="danger" data-confirm="Delete this group? Its members stay."><input type="hidden" name="action" value="delete">' ..
      '<button id="delete" type="submit">Delete group</button></form>'
  end
  return admin.layout(existing and group.groupname or "New group", body, { message = message, error = is_error })
end

return function(web, admin)
  local query = admin.query()
  local domain = query.domain or ""
  local group = {}
  if query.name and query.name ~= "" then
    group = c_GetGroup(domain, query.name)
    if not group then
      return admin.layout("Group", "<h1>Group</h1>",
        { message = "No such group, or you may not manage this domain.", error = true })
    end
  end
  if web.method() ~= "POST" then
    return form(web, admin, domain, group)
  end
  local fields = web.form(strContent)
  if fields.action == "delete" and group.groupname then
    c_DeleteGroup(domain, group.groupname)
    if c_GroupExist(domain, group.groupname) then
      return form(web, admin, domain, group, "The server did not delete the group: your account may not change this domain.", true)
    end
    return web.redirect(admin.link("/groups.html", { { "domain", domain } }))
  end
  local saved, message = save(admin, domain, group, fields)
  if not saved then
    return form(web, admin, domain, group, message, true, fields)
  end
  if not group.groupname then
    return web.redirect(admin.link("/group.html", { { "domain", domain }, { "name", saved.groupname } }))
  end
  return form(web, admin, domain, saved, message, false)
end
