-- Every web link and upload link of the session user, wherever it points: its address, its
-- password state, its expiry and the downloads left; each can be changed and removed. A posted
-- link id is acted on only when the user's own list holds it, and every link function checks
-- the user against the web session.

local WebClient = require "WebClient"

local EXPIRY_FORMAT = "%Y-%m-%d %H:%M:%S"

-- Where a link points, as a folder path of the user: links made by the file manager record
-- the whole path; older ones a name, so the local path below the home folder is used as well.
local function candidates(row, home)
  local list = {}
  if home ~= "" then
    if row.localpath == home then
      list[#list + 1] = "/"
    elseif row.localpath:sub(1, #home + 1) == home .. "/" then
      list[#list + 1] = row.localpath:sub(#home + 1)
    end
  end
  if row.name:sub(1, 1) == "/" then
    local path = row.name:gsub("^/+", "/")
    list[#list + 1] = path
  end
  return list
end

-- The user's links, each with its path and its current fields; links whose file or target is
-- gone are left out. Also how many of each kind are kept but not shown, since they may not be
-- shared now ({ download = n, upload = n }).
local function user_links(user)
  local home = c_GetUserAbsolutePath(domain, user, "/") or ""
  home = home:gsub("/+$", "")
  local links = {}
  local held = { download = 0, upload = 0 }
  for _, row in ipairs(c_GetLinkList(user) or {}) do
    local refused = false
    for _, path in ipairs(candidates(row, home)) do
      local answer = (row.upload and c_GetUploadLink or c_GetWebLink)(user, path, "/") or ""
      refused = refused or answer == "noperm"
      local lines = WebClient.link_fields(answer)
      if lines[1] == row.id then
        refused = false
        local expiry = tonumber(lines[3]) or -1
        links[#links + 1] = {
          id = row.id,
          upload = row.upload,
          path = path,
          count = (not row.upload) and (tonumber(lines[2]) or 0) or nil,
          expiry = expiry,
          password = row.upload and (lines[4] or "") or (lines[4] or ""),
        }
        break
      end
    end
    if refused then
      local kind = row.upload and "upload" or "download"
      held[kind] = held[kind] + 1
    end
  end
  table.sort(links, function(a, b)
    if a.path ~= b.path then
      return a.path:lower() < b.path:lower()
    end
    return not a.upload and b.upload
  end)
  return links, held
end

-- What the page says of links kept but not shown: while sharing of their kind is switched off
-- they do not work, and they come back as they were once it is on again; nil when there are
-- none.
local function held_text(held, web_links, upload_links)
  local parts = {}
  for _, kind in ipairs({ "download", "upload" }) do
    local count = held[kind]
    if count > 0 then
      local on = kind == "download" and web_links or kind == "upload" and upload_links
      local what = count == 1 and ("1 " .. kind .. " link") or (count .. " " .. kind .. " links")
      local they = count == 1 and "It does" or "They do"
      local come = count == 1 and "comes" or "come"
      if not on then
        parts[#parts + 1] = string.format("You have %s that %s not shown while sharing by %s link is switched off on this server. %s not work meanwhile, and %s back as %s when it is switched on again.",
          what, count == 1 and "is" or "are", kind, they, come, count == 1 and "it was" or "they were")
      else
        parts[#parts + 1] = string.format("You have %s that %s not shown because you may not share what %s to now (your rights or your account's sharing changed). %s not work meanwhile, and %s back when you may share %s again.",
          what, count == 1 and "is" or "are", count == 1 and "it points" or "they point", they, come,
          count == 1 and "it" or "them")
      end
    end
  end
  if #parts == 0 then
    return nil
  end
  return table.concat(parts, " ")
end

local function expiry_date(seconds)
  if seconds < 0 then
    return ""
  end
  return os.date("%Y-%m-%d", seconds)
end

local function expiry_text(seconds)
  if seconds < 0 then
    return "never"
  end
  return os.date("%Y-%m-%d %H:%M", seconds)
end

-- A date the link works through, as the link functions take it; nil and a reason otherwise.
local function parse_expiry(text)
  local year, month, day = text:match("^(%d%d%d%d)%-(%d%d)%-(%d%d)$")
  if not year then
    return nil, "The expiry must be a date such as 2030-01-31, or empty for never."
  end
  year, month, day = tonumber(year), tonumber(month), tonumber(day)
  local last = os.time({ year = year, month = month, day = day, hour = 23, min = 59, sec = 59 })
  local check = last and os.date("*t", last)
  if not check or check.year ~= year or check.month ~= month or check.day ~= day then
    return nil, "There is no such day as " .. text .. "."
  end
  if last < os.time() then
    return nil, "The expiry date " .. text .. " has passed. Choose today or a later day."
  end
  return os.date(EXPIRY_FORMAT, last)
end

-- Only what the user changed is changed: every other field keeps the link's value.
local function change(user, link, fields)
  local expiry = link.expiry >= 0 and os.date(EXPIRY_FORMAT, link.expiry) or ""
  local posted_expiry = fields.expiry or ""
  if posted_expiry ~= (fields.expiry_was or "") then
    if posted_expiry == "" then
      expiry = ""
    else
      local parsed, problem = parse_expiry(posted_expiry)
      if not parsed then
        return problem
      end
      expiry = parsed
    end
  end
  local password = link.password
  if fields.nopassword == "1" then
    password = ""
  elseif (fields.password or "") ~= "" then
    password = fields.password
  end
  local answer
  if link.upload then
    answer = c_UpdateUploadLink(user, link.path, "/", expiry, password, "", "")
  else
    local count = link.count
    local posted = (fields.count or ""):match("^%s*(.-)%s*$")
    if posted ~= (fields.count_was or "") then
      if posted == "" then
        count = -1
      elseif posted:match("^%d+$") and #posted <= 9 then
        count = tonumber(posted)
      else
        return "Downloads must be a whole number, or empty for unlimited."
      end
    end
    answer = c_UpdateWebLink(user, link.path, "/", expiry, count, password, "", "")
  end
  if answer == "noperm" then
    return "You may not share " .. link.path .. " any more."
  elseif answer ~= link.id then
    return "The link of " .. link.path .. " could not be changed."
  end
  return nil, "The link of " .. link.path .. " was changed."
end

local function remove(user, link)
  local answer = (link.upload and c_RemoveUploadLink or c_RemoveWebLink)(user, link.path, "/")
  if answer ~= "deleted" then
    return "The link of " .. link.path .. " could not be removed."
  end
  return nil, "The link of " .. link.path .. " was removed; its address no longer works."
end

local function act(web, user, links)
  local fields = web.form(strContent)
  local link
  for _, candidate in ipairs(links) do
    if candidate.id == fields.id and (candidate.upload and "upload" or "download") == fields.kind then
      link = candidate
    end
  end
  if not link then
    return "That link is not among your links any more."
  end
  if fields.action == "change" then
    return change(user, link, fields)
  elseif fields.action == "remove" then
    return remove(user, link)
  end
  return "Unknown action."
end

local function folder_of(path)
  return path:match("^(.*)/[^/]*$") or "/"
end

local function card(web, link, base)
  local h = web.html
  local address = link.upload and (base .. "/uploadlink.html?UID=" .. link.id)
                              or (base .. "/?download&weblink=" .. link.id)
  local kind = link.upload and "upload" or "download"
  local facts = {}
  if link.upload then
    -- The owner tells guests this password, so it can be shown, but only when asked.
    facts[#facts + 1] = '<dt>Password</dt><dd class="password">' ..
      (link.password ~= "" and ('<span class="masked">set</span><code class="secret" hidden>' .. h(link.password) ..
        '</code> <button type="button" class="reveal" aria-pressed="false">Show</button>') or "none") .. '</dd>'
  else
    facts[#facts + 1] = '<dt>Password</dt><dd class="password">' .. (link.password ~= "" and "set" or "none") .. '</dd>'
  end
  facts[#facts + 1] = '<dt>Expires</dt><dd class="expiry">' .. h(expiry_text(link.expiry)) .. '</dd>'
  if not link.upload then
    facts[#facts + 1] = '<dt>Downloads left</dt><dd class="count">' ..
      (link.count < 0 and "unlimited" or tostring(link.count)) .. '</dd>'
  end
  local hidden = '<input type="hidden" name="id" value="' .. h(link.id) .. '">' ..
                 '<input type="hidden" name="kind" value="' .. kind .. '">'
  local count_value = (not link.upload and link.count >= 0) and tostring(link.count) or ""
  local date = expiry_date(link.expiry)
  local form = '<form method="post" action="/links.html" class="change">' .. hidden ..
    '<input type="hidden" name="action" value="change">' ..
    (link.upload and "" or ('<input type="hidden" name="count_was" value="' .. count_value .. '">' ..
      '<label>Downloads left <input type="number" name="count" min="0" step="1" inputmode="numeric" value="' ..
      count_value .. '" placeholder="unlimited"></label>')) ..
    '<input type="hidden" name="expiry_was" value="' .. date .. '">' ..
    '<label>Expires after <input type="date" name="expiry" value="' .. date .. '" min="' .. os.date("%Y-%m-%d") .. '"></label>' ..
    '<label>New password <input type="password" name="password" autocomplete="new-password" placeholder="' ..
      (link.password ~= "" and "unchanged" or "none") .. '"></label>' ..
    (link.password ~= "" and '<label class="check"><input type="checkbox" name="nopassword" value="1"> No password</label>' or "") ..
    '<button type="submit" class="save">Save</button></form>'
  return '<article class="link ' .. kind .. '" data-path="' .. h(link.path) .. '" data-kind="' .. kind .. '">' ..
    '<div class="linkhead"><span class="badge">' .. (link.upload and "Upload link" or "Download link") .. '</span>' ..
    '<a class="path" href="/main.html?path=' .. h(web.url_encode(folder_of(link.path))) .. '">' .. h(link.path) .. '</a></div>' ..
    '<div class="addressrow"><input type="text" class="address" readonly value="' .. h(address) ..
    '" aria-label="Address of the ' .. kind .. ' link of ' .. h(link.path) .. '">' ..
    '<button type="button" class="copy">Copy</button><span class="copied hint" role="status"></span></div>' ..
    '<dl class="facts">' .. table.concat(facts) .. '</dl>' .. form ..
    '<form method="post" action="/links.html" class="removeform">' .. hidden ..
    '<input type="hidden" name="action" value="remove"><button type="submit" class="remove danger">Remove link</button></form>' ..
    '</article>'
end

return function(web)
  local id, session = web.current_session("LINKS")
  if not id then
    return web.no_session(session)
  end
  local user = session.username
  local links, held = user_links(user)
  local problem, done
  if web.method() == "POST" then
    problem, done = act(web, user, links)
    if not problem then
      links, held = user_links(user)
    end
  end
  local base = web.link_base()
  local cards = {}
  for _, link in ipairs(links) do
    cards[#cards + 1] = card(web, link, base)
  end
  local message = problem or done
  local web_links, upload_links, links_tab = web.link_offers(user)
  local kept = held_text(held, web_links, upload_links)
  local empty_text
  if kept then
    empty_text = ""
  elseif not (web_links or upload_links) then
    empty_text = "Sharing by link is switched off on this server, so there are no links to look after."
  elseif not links_tab then
    empty_text = "You have no links. Your home folder lets you put files in but not see them, " ..
      "so it shows nothing to share."
  else
    empty_text = "You have no links. In Files, choose " ..
      (web_links and upload_links and "“Share link” on a file or folder, or “Upload link” on a folder" or
       web_links and "“Share link” on a file or folder" or "“Upload link” on a folder") .. "."
  end
  return web.render("links.html", {
    username = user,
    cards = table.concat(cards, "\n"),
    empty_hidden = (#links == 0 and not kept) and "" or "hidden",
    empty_text = empty_text,
    held_text = kept or "",
    held_hidden = kept and "" or "hidden",
    -- The tab of this page shows while it has links to show or to tell of, or can come to have
    -- some.
    links_tab_hidden = (links_tab or #links > 0 or kept) and "" or "hidden",
    message = message or "",
    message_class = problem and "error" or "notice",
    message_role = problem and "alert" or "status",
    message_hidden = message and "" or "hidden",
  })
end
