-- The live sessions of a domain: who is connected from where doing what, with a message to one
-- session or to all, and a kick that can block the address for a while.

local BLOCKS = {
  { "0", "No block" }, { "1", "Block 1 minute" }, { "10", "Block 10 minutes" },
  { "60", "Block 1 hour" }, { "1440", "Block 1 day" },
}

local function domain_form(web, admin, domain, action)
  return '<form method="get" action="' .. action .. '" class="inline" id="domain-form">' ..
    admin.domain_picker(domain) ..
    '<button id="open-domain" type="submit">Show</button></form>'
end

local function duration(seconds)
  seconds = tonumber(seconds) or 0
  if seconds < 60 then
    return seconds .. " s"
  elseif seconds < 3600 then
    return math.floor(seconds / 60) .. " min"
  end
  return string.format("%d h %02d min", math.floor(seconds / 3600), math.floor(seconds % 3600 / 60))
end

local ARROWS = { download = "&darr;", upload = "&uarr;" }

-- The transfer in progress: bytes so far (of the size, when known) and the current speed.
local function transfer_cell(web, session)
  if (session.transfer or "") == "" then
    return '<td class="transfer idle" data-sort="0" data-label="transfer">idle</td>'
  end
  local bytes = require("WebAdmin").bytes
  local size = session.transfer_size and ("<span>of " .. bytes(session.transfer_size) .. "</span>") or ""
  return '<td class="transfer" id="transfer-' .. web.html(session.id) .. '" data-sort="' .. (session.transfer_bytes or 0) ..
    '" data-bytes="' .. (session.transfer_bytes or 0) .. '" data-label="transfer" title="' .. session.transfer .. '">' ..
    '<span><span aria-hidden="true">' .. ARROWS[session.transfer] .. "</span> " .. bytes(session.transfer_bytes) .. "</span> " ..
    size .. ' <span class="speed">' .. bytes(session.transfer_speed) .. "/s</span></td>"
end

local function block_select(id)
  local options = {}
  for _, block in ipairs(BLOCKS) do
    options[#options + 1] = '<option value="' .. block[1] .. '">' .. block[2] .. "</option>"
  end
  return '<select name="minutes" id="minutes-' .. id .. '" aria-label="Block">' .. table.concat(options) .. "</select>"
end

-- What a blocked client sees when it comes back.
local function blocked_reply_note()
  return " FTP, SFTP and web clients from it are told that it is blocked, and for how long."
end

local function session_row(web, admin, domain, session)
  local id = session.id
  local live = c_GetSessionLiveTime(domain, tonumber(id)) or 0
  local hidden = '<input type="hidden" name="id" value="' .. web.html(id) .. '">'
  local actions = ""
  if not admin.readonly() then
    actions = '<form method="post" class="row-action">' .. hidden ..
      '<input type="hidden" name="action" value="message">' ..
      '<input type="text" name="message" id="message-' .. web.html(id) .. '" placeholder="Message" aria-label="Message to session ' .. web.html(id) .. '" maxlength="1024">' ..
      '<button type="submit" id="send-' .. web.html(id) .. '">Send</button></form>' ..
      '<form method="post" class="row-action">' .. hidden ..
      '<input type="hidden" name="action" value="kick">' .. block_select(web.html(id)) ..
      '<button type="submit" class="danger-button" id="kick-' .. web.html(id) .. '">Kick</button></form>'
  end
  return '<tr data-id="' .. web.html(id) .. '"><td class="user">' .. web.html(session.username) .. "</td>" ..
    "<td>" .. web.html(session.protocol:match("^%s*(.-)$")) .. "</td>" ..
    '<td class="ip" data-label="from">' .. web.html(session.ip) .. "</td>" ..
    '<td data-sort="' .. live .. '" data-label="connected for">' .. duration(live) .. "</td>" ..
    "<td>" .. web.html(session.lastcommand) .. "</td>" ..
    "<td>" .. web.html(session.directory) .. "</td>" ..
    "<td>" .. web.html(session.lastfile) .. "</td>" ..
    transfer_cell(web, session) ..
    '<td class="actions">' .. actions .. "</td></tr>"
end

local function act(web, domain, fields)
  local id = tonumber(fields.id or "")
  -- The message functions answer nothing, so a refusal would read as "sent": a read-only
  -- account is told here instead.
  if (fields.action == "broadcast" or fields.action == "message") and require("WebAdmin").readonly() then
    return "Your account may only look: no message was sent.", true
  end
  if fields.action == "broadcast" then
    if (fields.message or "") == "" then
      return "Write a message first.", true
    end
    c_BroadcastSiteMsg(domain, fields.message)
    return "Message sent to every FTP session.", false
  elseif fields.action == "message" and id then
    if (fields.message or "") == "" then
      return "Write a message first.", true
    end
    c_SendSiteMsg(domain, id, fields.message)
    return "Message sent to session " .. id .. " (FTP sessions only).", false
  elseif fields.action == "kick" and id then
    local minutes = tonumber(fields.minutes or "0") or 0
    local mode = minutes >= 1 and 1 or 0
    local kicked = c_KickSession(domain, id, mode, minutes, 0, 0, 0, 0, 0, "")
    if kicked == nil then
      return "The server refused: your account may not manage this domain.", true
    elseif kicked == 0 then
      return "That session had already ended.", true
    end
    if mode == 1 then
      return "Session " .. id .. " kicked; its address is blocked for " .. minutes .. " minute" ..
             (minutes == 1 and "" or "s") .. "." .. blocked_reply_note(), false
    end
    return "Session " .. id .. " kicked.", false
  end
  return "Unknown request.", true
end

return function(web, admin)
  local domain = admin.current_domain()
  local message, failed
  if web.method() == "POST" and domain ~= "" then
    message, failed = act(web, domain, web.form(strContent))
    if not failed then
      admin.audit("sessions: " .. message, domain)
    end
  end
  local sessions = domain ~= "" and c_GetConnectionsList(domain) or nil
  local body = "<h1>Sessions" .. (domain ~= "" and (" of " .. web.html(domain)) or "") .. "</h1>" ..
    domain_form(web, admin, domain, "/sessions.html")
  if domain ~= "" and sessions == nil then
    return admin.layout("Sessions", body,
      { section = "/sessions.html", message = "The domain does not exist or you may not see it.", error = true })
  end
  if sessions then
    local rows = {}
    for _, session in ipairs(sessions) do
      rows[#rows + 1] = session_row(web, admin, domain, session)
    end
    body = body .. '<div id="sessions-live" data-live><p class="muted" id="session-count">' .. #rows .. " session" .. (#rows == 1 and "" or "s") ..
      ' connected. <a href="' .. web.html(admin.link("/sessions.html", { { "domain", domain } })) .. '">Refresh</a></p>' ..
      '<div class="scroll"><table id="sessions" class="listing sortable"><thead><tr>' ..
      '<th><button type="button">User</button></th><th><button type="button">Protocol</button></th>' ..
      '<th><button type="button">Address</button></th><th><button type="button">Connected</button></th>' ..
      '<th><button type="button">Last command</button></th><th><button type="button">Folder</button></th>' ..
      '<th><button type="button">Last file</button></th><th><button type="button">Transfer</button></th><th>Actions</th>' ..
      "</tr></thead><tbody>" .. table.concat(rows) .. "</tbody></table></div>" ..
      (#rows == 0 and '<p class="muted" id="no-sessions">Nobody is connected.</p>' or "") .. "</div>"
    if not admin.readonly() then
      body = body .. '<section class="panel"><h2>Message to everyone</h2>' ..
        '<form method="post" class="inline"><input type="hidden" name="action" value="broadcast">' ..
        '<label for="broadcast">Message</label><input id="broadcast" name="message" type="text" maxlength="1024">' ..
        '<button id="send-all" type="submit" class="primary">Send to all FTP sessions</button></form></section>'
    end
  end
  return admin.layout("Sessions", body, { section = "/sessions.html", message = message, error = failed, refresh = 5 })
end
