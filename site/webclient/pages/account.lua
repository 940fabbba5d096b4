-- The user's own account: the welcome message, the quota, a password change by the domain's
-- rules and a message to the administrator.

local password_results = {
  [0] = "Your password has been changed.",
  [1] = "You may not change your password.",
  [2] = "The current password is wrong.",
  [3] = "The new password is too short.",
  [4] = "The password cannot be changed now.",
  [5] = "The new password needs a digit.",
  [6] = "The new password needs a lower-case letter.",
  [7] = "The new password needs an upper-case letter.",
  [8] = "The new password needs a character that is neither a letter nor a digit.",
  [9] = "The password was not changed: the account store could not be written.",
  [10] = "The password was not changed: the account store cannot be reached.",
  [11] = "The account store stopped answering, so it is not known whether the new password was "
    .. "stored. Sign in with the new password next time, and with the old one if it is refused.",
}

local function change_password(user, fields)
  local new = fields.newpassword or ""
  if new ~= (fields.confirmpassword or "") then
    return "The new passwords do not match.", true
  end
  local result = c_ChangeUserPass(user, fields.oldpassword or "", new, _REMOTE_IP)
  return password_results[result] or "The password cannot be changed now.", result ~= 0
end

-- The domain's password rules in a sentence, and the least length for the form field.
local function password_rules()
  local length, digit, lower, upper, other = c_GetPasswordRules()
  length = tonumber(length) or 0
  local needs = {}
  if length > 0 then
    needs[#needs + 1] = string.format("at least %d characters", length)
  end
  for _, rule in ipairs({ { digit, "a digit" }, { lower, "a lower-case letter" },
                          { upper, "an upper-case letter" },
                          { other, "a character that is neither a letter nor a digit" } }) do
    if rule[1] then
      needs[#needs + 1] = rule[2]
    end
  end
  if #needs == 0 then
    return "This server sets no rules for new passwords.", 0
  end
  local last = table.remove(needs)
  local text = #needs > 0 and (table.concat(needs, ", ") .. " and " .. last) or last
  return "A new password needs " .. text .. ".", length
end

local function send_message(fields)
  local subject = fields.subject or ""
  local body = fields.body or ""
  if body:match("^%s*$") then
    return "Please write a message.", true
  end
  if c_SendMessage("", subject, body, false, fields.replyto or "") then
    return "Your message is on its way to the administrator.", false
  end
  return "Your message could not be sent.", true
end

return function(web)
  local id, session = web.current_session("ACCOUNT")
  if not id then
    return web.no_session(session)
  end
  local user = session.username
  local notice, is_error = nil, false
  if web.method() == "POST" then
    local fields = web.form(strContent)
    if fields.action == "password" then
      notice, is_error = change_password(user, fields)
    elseif fields.action == "message" then
      notice, is_error = send_message(fields)
    end
  end
  local may_change, must_change = c_CanChangePass(user)
  local current, maximum = c_GetUserQuota(user)
  current, maximum = current or 0, maximum or 0
  local quota_text = "No quota applies to you."
  local percent = 0
  if maximum > 0 then
    percent = math.min(100, math.floor(current * 100 / maximum))
    quota_text = string.format("%s of %s used (%d%%).", web.size_text(current), web.size_text(maximum), percent)
  end
  local welcome = c_GetWelcomeMessage() or ""
  local _, _, links_tab = web.link_offers(user)
  local rules, least_length = password_rules()
  return web.render("account.html", {
    username = user,
    welcome = welcome,
    welcome_hidden = welcome ~= "" and "" or "hidden",
    notice = notice or "",
    notice_class = is_error and "message error" or "message notice",
    notice_hidden = notice and "" or "hidden",
    must_change_hidden = must_change and "" or "hidden",
    password_hidden = may_change and "" or "hidden",
    password_rules = rules,
    password_length = tostring(least_length),
    quota = quota_text,
    quota_percent = tostring(percent),
    quota_meter_hidden = maximum > 0 and "" or "hidden",
    message_hidden = c_CanSendMessage() and "" or "hidden",
    links_tab_hidden = links_tab and "" or "hidden",
  })
end
