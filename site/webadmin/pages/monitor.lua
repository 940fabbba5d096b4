-- Monitoring: the figures of a domain and of the server, the traffic charts drawn from the
-- server's series, and the temporary address blocks of the domain.

-- Each scale: its tab, its span and the time labels under its charts (oldest, middle, newest).
-- A 5-second point is the mean speed of its tick, so that chart also tells what was carried.
local SCALES = {
  { 0, "Last 5 minutes", "in the last 5 minutes", { "5 min ago", "2 min 30 s ago", "now" }, 5 },
  { 1, "Last 5 hours", "in the last 5 hours", { "5 h ago", "2 h 30 min ago", "now" } },
  { 2, "Last 10 days", "in the last 10 days", { "10 days ago", "5 days ago", "now" } },
}
local CHARTS = { { 0, "Download", true }, { 1, "Upload", true }, { 2, "Sessions", false } }
local WIDTH, HEIGHT, TOP = 600, 160, 10
local bytes = require("WebAdmin").bytes

-- Under a minute in seconds, so a short block does not read as nothing left.
local function duration(seconds)
  seconds = math.floor(tonumber(seconds) or 0)
  if seconds < 60 then
    return seconds .. " s"
  elseif seconds < 3600 then
    return string.format("%d min %02d s", math.floor(seconds / 60), seconds % 60)
  end
  local days = math.floor(seconds / 86400)
  local text = string.format("%d h %02d min", math.floor(seconds % 86400 / 3600), math.floor(seconds % 3600 / 60))
  return days > 0 and (days .. " d " .. text) or text
end

local function files(count)
  count = tonumber(count) or 0
  return count .. (count == 1 and " file" or " files")
end

local function figures(web, id, title, statistic)
  local rows = {
    { "Running for", duration(statistic.running_time) },
    { "Sessions now", statistic.current_session }, { "Most at once", statistic.max_session },
    { "Sessions in 24 hours", statistic.last24hour_session }, { "Sessions in total", statistic.total_session },
    { "Average session", duration(statistic.session_averagesec) }, { "Longest session", duration(statistic.session_maxsec) },
    { "Download now", bytes(statistic.down_speed) .. "/s" }, { "Download average", bytes(statistic.down_averagespeed) .. "/s" },
    { "Downloaded", bytes(statistic.down_bytes) .. " in " .. files(statistic.down_files) },
    { "Upload now", bytes(statistic.up_speed) .. "/s" }, { "Upload average", bytes(statistic.up_averagespeed) .. "/s" },
    { "Uploaded", bytes(statistic.up_bytes) .. " in " .. files(statistic.up_files) },
  }
  local items = {}
  for _, row in ipairs(rows) do
    items[#items + 1] = "<div><dt>" .. row[1] .. "</dt><dd>" .. web.html(tostring(row[2])) .. "</dd></div>"
  end
  return '<section class="panel"><h2>' .. web.html(title) .. '</h2><dl class="figures" id="' .. id .. '">' ..
         table.concat(items) .. "</dl></section>"
end

-- The series as the page's own SVG: a filled line over the 60 values, oldest at the left, the
-- peak at the top of the value axis. Speeds come in KB/s and are shown as the figures are.
local function chart(web, kind, label, speed, scale, series)
  local values = {}
  for value in string.gmatch(series or "", "[^,]+") do
    values[#values + 1] = tonumber(value) or 0
  end
  local top, sum = 0, 0
  for _, value in ipairs(values) do
    top = math.max(top, value)
    sum = sum + value
  end
  local function shown(value)
    return speed and (bytes(math.floor(value * 1024)) .. "/s") or tostring(math.floor(value))
  end
  local summary = "peak " .. shown(top) .. " " .. scale[3]
  if speed and scale[5] then
    summary = bytes(math.floor(sum * 1024 * scale[5])) .. " " .. scale[3] .. " &middot; peak " .. shown(top)
  elseif not speed then
    summary = "most at once " .. shown(top) .. " " .. scale[3]
  end
  local range = top > 0 and top or 1
  local points = {}
  local step = #values > 1 and WIDTH / (#values - 1) or 0
  for index, value in ipairs(values) do
    points[#points + 1] = string.format("%.1f,%.1f", (index - 1) * step, HEIGHT - (value / range) * (HEIGHT - TOP))
  end
  local line = table.concat(points, " ")
  local times = {}
  for _, text in ipairs(scale[4]) do
    times[#times + 1] = "<span>" .. text .. "</span>"
  end
  return '<figure class="chart" id="figure-' .. kind .. '"><figcaption>' .. label ..
    ' <span class="muted summary">' .. summary .. "</span></figcaption>" ..
    '<div class="plot"><div class="value-axis" aria-hidden="true"><span>' .. shown(range) .. "</span><span>0</span></div>" ..
    '<svg id="chart-' .. kind .. '" data-points="' .. #values .. '" viewBox="0 0 ' .. WIDTH .. " " .. HEIGHT ..
    '" preserveAspectRatio="none" role="img" aria-label="' .. label .. ": " .. summary .. '">' ..
    '<line x1="0" y1="' .. HEIGHT .. '" x2="' .. WIDTH .. '" y2="' .. HEIGHT .. '" class="axis"/>' ..
    '<line x1="0" y1="' .. TOP .. '" x2="' .. WIDTH .. '" y2="' .. TOP .. '" class="grid"/>' ..
    (#values > 0 and ('<polygon class="area" points="0,' .. HEIGHT .. " " .. line .. " " .. WIDTH .. "," .. HEIGHT .. '"/>' ..
                      '<polyline class="series" points="' .. line .. '"/>') or "") ..
    '</svg><div class="time-axis" aria-hidden="true">' .. table.concat(times) .. "</div></div></figure>"
end

local function act(domain, fields)
  if fields.action == "unblock" then
    if c_DelTempBlockIp(domain, fields.ip or "") == nil then
      return "The server refused: your account may not change this domain.", true
    end
    return "The block of " .. (fields.ip or "") .. " was lifted.", false
  elseif fields.action == "block" then
    local minutes = tonumber(fields.minutes or "")
    if (fields.ip or "") == "" or not minutes or minutes < 1 then
      return "Give an address and at least one minute.", true
    end
    if c_AddTempBlockIp(domain, fields.ip, math.floor(minutes * 60)) == nil then
      return "The server refused: your account may not change this domain.", true
    end
    return fields.ip .. " is blocked for " .. math.floor(minutes) .. " minutes.", false
  end
  return "Unknown request.", true
end

return function(web, admin)
  local query = admin.query()
  local domain = admin.current_domain()
  local scale = tonumber(query.scale or "0") or 0
  local message, failed
  if web.method() == "POST" and domain ~= "" then
    message, failed = act(domain, web.form(strContent))
    if not failed then
      admin.audit("monitoring: " .. message, domain)
    end
  end
  local body = "<h1>Monitoring" .. (domain ~= "" and (" of " .. web.html(domain)) or "") .. "</h1>" ..
    '<form method="get" action="/monitor.html" class="inline" id="domain-form">' ..
    admin.domain_picker(domain) ..
    '<button id="open-domain" type="submit">Show</button></form>'
  if domain ~= "" then
    local statistic = c_GetDomainStatistic(domain)
    if not statistic then
      return admin.layout("Monitoring", body,
        { section = "/monitor.html", message = "The domain does not exist or you may not see it.", error = true })
    end
    local tabs = {}
    for _, item in ipairs(SCALES) do
      local mark = item[1] == scale and ' aria-current="page"' or ""
      tabs[#tabs + 1] = '<a class="tab" id="scale-' .. item[1] .. '" href="' ..
        web.html(admin.link("/monitor.html", { { "domain", domain }, { "scale", item[1] } })) .. '"' .. mark .. ">" .. item[2] .. "</a>"
    end
    local shown_scale = SCALES[1]
    for _, item in ipairs(SCALES) do
      if item[1] == scale then
        shown_scale = item
      end
    end
    local charts = {}
    for _, item in ipairs(CHARTS) do
      charts[#charts + 1] = chart(web, item[1], item[2], item[3], shown_scale, c_GetChartData(domain, shown_scale[1], item[1]))
    end
    body = body .. '<section class="panel"><h2>Traffic</h2><nav class="tabs" aria-label="Period">' .. table.concat(tabs) ..
      '</nav><div class="charts" id="charts" data-live>' .. table.concat(charts) .. "</div></section>" ..
      '<div id="domain-live" data-live>' .. figures(web, "domain-figures", "This domain", statistic) .. "</div>"

    local blocks = c_GetTempBlockIpList(domain) or {}
    local rows = {}
    for _, block in ipairs(blocks) do
      rows[#rows + 1] = '<tr><td class="ip">' .. web.html(block.ip) .. '</td><td data-sort="' .. block.sec .. '">' ..
        duration(block.sec) .. "</td><td>" ..
        (admin.readonly() and "" or ('<form method="post" class="row-action"><input type="hidden" name="action" value="unblock">' ..
          '<input type="hidden" name="ip" value="' .. web.html(block.ip) .. '"><button type="submit">Lift</button></form>')) ..
        "</td></tr>"
    end
    body = body .. '<section class="panel"><h2>Temporary blocks</h2>' ..
      '<div id="blocks-live" data-live><table id="blocks" class="listing sortable"><thead><tr><th><button type="button">Address</button></th>' ..
      '<th><button type="button">Ends in</button></th><th></th></tr></thead><tbody>' .. table.concat(rows) .. "</tbody></table>" ..
      (#rows == 0 and '<p class="muted" id="no-blocks">No address is blocked.</p>' or "") .. "</div>" ..
      (admin.readonly() and "" or ('<form method="post" class="inline"><input type="hidden" name="action" value="block">' ..
        '<label for="block-ip">Address</label><input id="block-ip" name="ip" type="text" autocapitalize="none" spellcheck="false">' ..
        '<label for="block-minutes">Minutes</label><input id="block-minutes" name="minutes" type="number" min="1" value="60">' ..
        '<button id="block" type="submit">Block</button></form>')) ..
      "</section>"
  end
  local server = c_GetServerStatistic()
  if server then
    body = body .. '<div id="server-live" data-live>' .. figures(web, "server-figures", "The whole server", server) .. "</div>"
  end
  return admin.layout("Monitoring", body, { section = "/monitor.html", message = message, error = failed, refresh = 5 })
end
