-- The groups of a domain.

return function(web, admin)
  local domain = admin.query().domain or ""
  local list, failure = c_GetGroupList(domain)
  if failure == "unreachable" then
    return admin.layout("Groups", "<h1>Groups</h1>",
      { message = "The account store of this domain cannot be reached, so its groups cannot be listed. " ..
        "Check that its database server runs, then reload this page.", error = true })
  end
  if list == nil then
    return admin.layout("Groups", "<h1>Groups</h1>",
      { message = "The domain does not exist or you may not manage it.", error = true })
  end
  local rows = {}
  for _, name in ipairs(admin.lines(list)) do
    name = name:match("^([^|]*)")
    local group = c_GetGroup(domain, name) or {}
    local home = admin.home_folder(group)
    rows[#rows + 1] = "<tr><td><a class=\"name\" href=\"" ..
      web.html(admin.link("/group.html", { { "domain", domain }, { "name", name } })) .. "\">" .. web.html(name) .. "</a></td>" ..
      "<td>" .. web.html(home and home.dir or "") .. "</td>" ..
      "<td data-sort=\"" .. #(group.userlist or {}) .. "\">" .. web.html(admin.join(group.userlist, "username")) .. "</td></tr>"
  end
  local body = "<h1>Groups of " .. web.html(domain) .. "</h1>" ..
    '<div class="tools"><input id="filter" type="search" placeholder="Filter by name" aria-label="Filter by name">' ..
    (admin.readonly() and "" or
      ('<a id="add-group" class="button primary" href="' .. web.html(admin.link("/group.html", { { "domain", domain } })) .. '">Add group</a>')) ..
    '<a class="button" href="' .. web.html(admin.link("/users.html", { { "domain", domain } })) .. '">Users</a></div>' ..
    '<table id="groups" class="listing sortable filterable"><thead><tr>' ..
    '<th><button type="button">Name</button></th><th><button type="button">Home folder</button></th>' ..
    '<th><button type="button">Members</button></th></tr></thead><tbody>' .. table.concat(rows) .. "</tbody></table>" ..
    (#rows == 0 and '<p class="muted">No groups yet.</p>' or "")
  -- The group page sends a deleted group's name here; the store is asked whether it is gone.
  local deleted = admin.query().deleted
  local message
  if deleted and deleted ~= "" and not c_GroupExist(domain, deleted) then
    message = "Group " .. deleted .. " deleted; its members stay."
  end
  return admin.layout("Groups", body, { message = message })
end
