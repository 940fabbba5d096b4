-- The file list of a shared folder. The server hands over the link's request target as url and
-- the folder's files as lines "name||size||time" in _LINKLISTING, which only the server sets;
-- each file links to the target with its name.

-- Only a web-link target of this site: never a link elsewhere.
local function link_target(url)
  if type(url) ~= "string" or not url:match("^/[^/\\]") and not url:match("^/%?") then
    return nil
  end
  if not url:find("?download&weblink=", 1, true) then
    return nil
  end
  return url
end

return function(web)
  local target = link_target(web.form(urlparam).url)
  if not target or type(_LINKLISTING) ~= "string" then
    return web.not_found("This link is not valid.")
  end
  local files = {}
  for line in string.gmatch(_LINKLISTING, "[^\r\n]+") do
    local name, size, time = line:match("^(.-)||(%d+)||(.*)$")
    if name then
      files[#files + 1] = { name = name, size = tonumber(size), time = time }
    end
  end
  table.sort(files, function(a, b) return a.name:lower() < b.name:lower() end)
  local rows = {}
  for _, file in ipairs(files) do
    local address = target .. "&realfilename=" .. web.url_encode(file.name)
    rows[#rows + 1] = '<tr class="file"><td><span class="icon" aria-hidden="true"></span><a class="name" href="' ..
      web.html(address) .. '">' .. web.html(file.name) .. '</a></td><td data-sort="' .. file.size .. '">' ..
      file.size .. ' B</td><td>' .. web.html(file.time) .. '</td></tr>'
  end
  return web.render("downloadfolder.html", {
    rows = table.concat(rows, "\n"),
    message = #files == 0 and "This folder is empty." or "",
    message_hidden = #files == 0 and "" or "hidden",
  })
end
