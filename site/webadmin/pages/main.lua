-- The dashboard: who is signed in, with which rights, and the way to a domain's accounts.

return function(web, admin)
  local rights
  if admin.readonly() then
    rights = "You can look at everything; changes are not saved."
  elseif admin.domain_admin() then
    rights = "You manage the domains of your list."
  else
    rights = "You manage the whole server."
  end
  local domains = ""
  if admin.domain_admin() then
    local items = {}
    for _, domain in ipairs(admin.own_domains()) do
      items[#items + 1] = '<li><a href="' .. web.html(admin.link("/users.html", { { "domain", domain } })) .. '">' ..
                          web.html(domain) .. "</a></li>"
    end
    domains = "<h2>Your domains</h2><ul id=\"domains\" class=\"links\">" .. table.concat(items) .. "</ul>"
  end
  local body = "<h1>Dashboard</h1>" ..
    '<section class="panel"><p id="rights">' .. web.html(rights) .. "</p>" ..
    '<p class="muted">Server version ' .. web.html(c_GetVersion()) .. "</p></section>" .. domains ..
    '<section class="panel"><h2>Accounts of a domain</h2>' ..
    '<form method="get" action="/users.html" class="inline">' ..
    admin.field("domain", "Domain", "", "text", ' required autocapitalize="none" spellcheck="false"') ..
    '<button id="open-users" type="submit" class="primary">Users</button>' ..
    '<button id="open-groups" type="submit" formaction="/groups.html">Groups</button></form></section>'
  return admin.layout("Dashboard", body, { section = "/main.html" })
end
