-- Form pieces of the pages for the server-wide records (certificates, SSH keys, gateways, mail
-- servers, address and file-name rules). Only full administrators may change these records; the
-- server refuses everyone else and the pages say so.

local web = require "WebClient"

local M = {}

M.REFUSED = "The server refused the change: your account may not change server-wide records."

-- A labelled input whose id and form name may differ (two forms on one page share names).
function M.input(id, name, label, value, kind, extra)
  return '<label for="' .. id .. '">' .. web.html(label) .. '</label><input id="' .. id ..
         '" name="' .. name .. '" type="' .. (kind or "text") .. '" value="' .. web.html(value or "") .. '"' ..
         (extra or "") .. ">"
end

function M.check(id, name, label, checked)
  return '<label class="check"><input type="checkbox" id="' .. id .. '" name="' .. name .. '" value="1"' ..
         (checked and " checked" or "") .. "> " .. web.html(label) .. "</label>"
end

-- A small form in a table row that posts one action for one record.
-- `confirm`, when given, is the question the browser asks before the form is sent.
function M.row_button(action, key, value, label, text, confirm)
  local ask = confirm and (' data-confirm="' .. web.html(confirm) .. '"') or ""
  return '<form method="post" class="row-action"' .. ask .. '><input type="hidden" name="action" value="' .. action .. '">' ..
         '<input type="hidden" name="' .. key .. '" value="' .. web.html(value) .. '">' ..
         '<button type="submit" aria-label="' .. web.html(label) .. '">' .. web.html(text) .. "</button></form>"
end

-- Domains whose option `index` names `name` (the certificate or host key they serve), plus
-- "the administration site" when `admin_index` of the site's options names it.
function M.users_of(name, index, admin_index)
  local users = {}
  for _, domain in ipairs(c_GetDomainList() or {}) do
    if c_GetOptionStr(domain, index) == name then
      users[#users + 1] = domain
    end
  end
  if admin_index and c_GetAdminOptionStr(admin_index) == name then
    users[#users + 1] = "the administration site"
  end
  return users
end

-- The question asked before a certificate or key is removed, warning of who still names it.
function M.removal_question(kind, name, users)
  if #users == 0 then
    return "Remove the " .. kind .. " " .. name .. "?"
  end
  return "Still named by " .. table.concat(users, ", ") .. ": removing the " .. kind .. " " .. name ..
         " leaves them without it. Remove it anyway?"
end

function M.state(ok, yes, no)
  return ok and ('<span class="state ok">' .. web.html(yes) .. "</span>")
            or ('<span class="state bad">' .. web.html(no) .. "</span>")
end

function M.trim(text)
  return (text or ""):match("^%s*(.-)%s*$")
end

-- A record or file name: no slashes, no control characters.
function M.plain_name(name)
  return name ~= "" and name ~= "." and name ~= ".." and not name:find("[/\\%c]")
end

-- Runs the action the form names, if the page has it; the message and whether it is an error.
-- Runs the form's action; with `what` (e.g. "certificates") a change that went through is
-- written to the administration log.
function M.dispatch(actions, fields, what)
  local action = actions[fields.action or ""]
  if action then
    local message, is_error = action(fields)
    if what and message and not is_error and fields.action ~= "test" and fields.action ~= "send" then
      require("WebAdmin").audit(what .. ": " .. message)
    end
    return message, is_error
  end
  return nil, false
end

-- Removes the files that a Make wrote for a record that could then not be stored, so that its
-- name stays free; the sentence that says what became of them.
function M.take_back(files)
  local left = {}
  for _, file in ipairs(files) do
    if c_FileExist(file) and not c_RemoveFileDir(file) then
      left[#left + 1] = file
    end
  end
  if #left > 0 then
    return "Remove " .. table.concat(left, ", ") .. " on the server before you make it again."
  end
  return #files == 1 and "The file made for it was removed again." or "The files made for it were removed again."
end

-- A folder below the installation directory for files the pages make, owner-only.
function M.private_folder(name)
  local path = c_GetAppPath() .. name
  if not c_IsDir(path) then
    c_MkDir(path)
  end
  c_Chmod(path, "700")
  return path
end

return M
