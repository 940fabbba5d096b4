-- The dashboard: who is signed in, with which rights, and the domains this account may see,
-- each with the way to its accounts.

return function(web, admin)
  local rights
  if admin.readonly() then
    rights = "You can look at everything; changes are not saved."
  elseif admin.domain_admin() then
    rights = "You manage the domains of your list."
  else
    rights = "You manage the whole server."
  end
  local rows = {}
  for _, domain in ipairs(c_GetDomainList() or {}) do
    local online = c_IsDomainOnline(domain)
    local link = function(page, label, id)
      return '<a id="' .. id .. '" href="' .. web.html(admin.link(page, { { "domain", domain } })) .. '">' .. label .. "</a>"
    end
    rows[#rows + 1] = "<li>" .. link("/domain.html", web.html(domain), "domain-" .. web.html(domain)):gsub("<a ", '<a class="name" ', 1) ..
      (online and ' <span class="badge on">running</span>' or ' <span class="badge off">stopped</span>') ..
      ' <span class="go">' .. link("/users.html", "Users", "users-" .. web.html(domain)) ..
      link("/groups.html", "Groups", "groups-" .. web.html(domain)) .. "</span></li>"
  end
  local domains = '<section class="panel"><h2>' .. (admin.domain_admin() and "Your domains" or "Domains") .. "</h2>" ..
    (#rows > 0 and ('<ul id="domains" class="domain-links">' .. table.concat(rows) .. "</ul>") or
      '<p class="muted">No domains yet.' ..
      ((not admin.readonly() and not admin.domain_admin()) and ' <a href="/domains.html">Create one</a>.' or "") .. "</p>") ..
    "</section>"
  local body = "<h1>Dashboard</h1>" ..
    '<section class="panel"><p id="rights">' .. web.html(rights) .. "</p>" ..
    '<p class="muted">Server version ' .. web.html(c_GetVersion()) .. "</p></section>" .. domains
  return admin.layout("Dashboard", body, { section = "/main.html" })
end
