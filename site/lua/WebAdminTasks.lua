-- What the task pages share: the schedule kinds and a task's schedule in words.

local M = {}

M.KINDS = {
  { 0, "Once" }, { 1, "Every hour" }, { 2, "Every day" }, { 3, "Every week" }, { 4, "Every month" },
}

M.WEEKDAYS = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" }

function M.describe(task)
  local time = task.timefrom or ""
  local kind = tonumber(task.type) or 2
  if kind == 0 then
    return "Once, " .. (task.datefrom or "") .. " at " .. time
  elseif kind == 1 then
    return "Every hour at minute " .. time:sub(4, 5)
  elseif kind == 3 then
    return "Every " .. (M.WEEKDAYS[(tonumber(task.day) or -1) + 1] or "(no such weekday)") .. " at " .. time
  elseif kind == 4 then
    return "Every month on day " .. tostring(task.day) .. " at " .. time
  end
  return "Every day at " .. time
end

-- The form's date and time as the scheduler reads them; nil and a reason when they are not.
function M.valid_start(date, time)
  local year, month, day = (date or ""):match("^(%d%d%d%d)%-(%d%d)%-(%d%d)$")
  if not year then
    return nil, "Please give the start date as year-month-day, for example 2026-01-31."
  end
  year, month, day = tonumber(year), tonumber(month), tonumber(day)
  local leap = (year % 4 == 0 and year % 100 ~= 0) or year % 400 == 0
  local days = ({ 31, leap and 29 or 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 })[month]
  if not days or day < 1 or day > days then
    return nil, "The start date " .. date .. " is not a day of the calendar."
  end
  local hour, minute = (time or ""):match("^(%d%d):(%d%d)$")
  if not hour or tonumber(hour) > 23 or tonumber(minute) > 59 then
    return nil, "Please give the time as hours and minutes, for example 03:30."
  end
  return true
end

return M
