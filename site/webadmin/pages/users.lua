-- The users of a domain: a table that sorts and filters, and the way to add or edit one.

-- The account's state as sign-in sees it: switched off, past its expiry, or enabled.
local function account_state(user, now)
  if user.enable_account == false then
    return "disabled"
  end
  local date, time = (user.expiretime or ""):match("^%s*(%d%d%d%d%-%d%d%-%d%d)[ T]?(%d?%d?:?%d?%d?:?%d?%d?)%s*$")
  if user.enable_expire and date then
    local expiry = date .. " " .. (time ~= "" and time or "00:00:00")
    if expiry <= now:sub(1, #expiry) then
      return '<span class="state bad">expired</span>'
    end
  end
  return "enabled"
end

return function(web, admin)
  local domain = admin.query().domain or ""
  local list, failure = c_GetUserList(domain)
  if failure == "unreachable" then
    return admin.layout("Users", "<h1>Users</h1>",
      { message = "The account store of this domain cannot be reached, so its users cannot be listed. " ..
        "Check that its database server runs, then reload this page.", error = true })
  end
  if list == nil then
    return admin.layout("Users", "<h1>Users</h1>",
      { message = "The domain does not exist or you may not manage it.", error = true })
  end
  -- Sorted by name, as the table's own sorting compares them, whatever order the store keeps.
  local names = {}
  for _, line in ipairs(admin.lines(list)) do
    names[#names + 1] = line:match("^([^|]*)")
  end
  table.sort(names, function(a, b)
    if a:lower() ~= b:lower() then
      return a:lower() < b:lower()
    end
    return a < b
  end)
  local rows = {}
  local now = os.date("%Y-%m-%d %H:%M:%S")
  for _, name in ipairs(names) do
    local user = c_GetUser(domain, name) or {}
    local home = admin.home_folder(user)
    local quota = user.enable_quota and (tostring(math.floor((user.max_quota or 0) / 1024)) .. " MB") or "none"
    rows[#rows + 1] = "<tr><td><a class=\"name\" href=\"" ..
      web.html(admin.link("/user.html", { { "domain", domain }, { "name", name } })) .. "\">" .. web.html(name) .. "</a></td>" ..
      "<td>" .. web.html(home and home.dir or "") .. "</td>" ..
      "<td>" .. account_state(user, now) .. "</td>" ..
      "<td data-sort=\"" .. tostring(user.max_quota or 0) .. "\">" .. quota .. "</td></tr>"
  end
  local body = "<h1>Users of " .. web.html(domain) .. "</h1>" ..
    '<div class="tools"><input id="filter" type="search" placeholder="Filter by name" aria-label="Filter by name">' ..
    (admin.readonly() and "" or
      ('<a id="add-user" class="button primary" href="' .. web.html(admin.link("/user.html", { { "domain", domain } })) .. '">Add user</a>')) ..
    '<a class="button" href="' .. web.html(admin.link("/groups.html", { { "domain", domain } })) .. '">Groups</a></div>' ..
    '<table id="users" class="listing sortable filterable"><thead><tr>' ..
    '<th aria-sort="ascending"><button type="button">Name</button></th><th><button type="button">Home folder</button></th>' ..
    '<th><button type="button">Account</button></th><th><button type="button">Quota</button></th>' ..
    "</tr></thead><tbody>" .. table.concat(rows) .. "</tbody></table>" ..
    (#rows == 0 and '<p class="muted">No users yet.</p>' or "")
  -- The user page sends a deleted user's name here; the store is asked whether it is gone.
  local deleted = admin.query().deleted
  local message
  if deleted and deleted ~= "" and not c_UserExist(domain, deleted) then
    message = "User " .. deleted .. " deleted."
  end
  return admin.layout("Users", body, { message = message })
end
