-- One scheduled task: add or edit its name, schedule and Lua script, or delete it.

local TASKS = require "WebAdminTasks"

local function options(list, selected)
  local items = {}
  for _, option in ipairs(list) do
    items[#items + 1] = '<option value="' .. option[1] .. '"' .. (option[1] == selected and " selected" or "") .. ">" ..
                        option[2] .. "</option>"
  end
  return table.concat(items)
end

local function weekday_options(selected)
  local list = {}
  for index, name in ipairs(TASKS.WEEKDAYS) do
    list[#list + 1] = { index - 1, name }
  end
  return options(list, selected)
end

-- What a read-only administrator sees: the schedule and the script as text.
local function view(web, admin, task, message, is_error)
  if not task.stored then
    return admin.layout("Task", "<h1>Task</h1><p><a href=\"/tasks.html\">All scheduled tasks</a></p>",
      { message = message or "Your account may look at the tasks but not add them.", error = true, section = "/tasks.html" })
  end
  local body = "<h1>Task " .. web.html(task.taskname) .. "</h1>" ..
    '<p><a href="/tasks.html">All scheduled tasks</a></p>' ..
    '<section class="panel"><dl class="facts" id="task-facts">' ..
    "<dt>Runs</dt><dd>" .. web.html(TASKS.describe(task)) .. "</dd>" ..
    "<dt>From</dt><dd>" .. web.html((task.datefrom or "") .. " " .. (task.timefrom or "")) .. "</dd>" ..
    "<dt>State</dt><dd>" .. (task.executed and "has run in its current period" or "waiting for its time") .. "</dd>" ..
    "</dl></section>" ..
    '<section class="panel"><h2>Lua script</h2><pre id="script" class="code">' .. web.html(task.script or "") .. "</pre></section>"
  return admin.layout(task.taskname, body, { message = message, error = is_error, section = "/tasks.html" })
end

local function form(web, admin, task, message, is_error)
  if admin.readonly() or admin.domain_admin() then
    return view(web, admin, task, message, is_error)
  end
  local existing = task.taskname ~= nil and task.stored
  local kind = tonumber(task.type) or 2
  local day = tonumber(task.day) or 0
  local body = "<h1>" .. (existing and ("Task " .. web.html(task.taskname)) or "New task") .. "</h1>" ..
    '<p><a href="/tasks.html">All scheduled tasks</a></p>' ..
    '<form id="task-form" method="post" class="record">' ..
    "<fieldset><legend>Schedule</legend>" ..
    admin.field("taskname", "Name", task.taskname or "", "text",
                (existing and " readonly" or " required") .. ' autocapitalize="none" spellcheck="false"') ..
    '<label for="type">Runs</label><select id="type" name="type">' .. options(TASKS.KINDS, kind) .. "</select>" ..
    '<div class="pair">' ..
    "<div>" .. admin.field("datefrom", "From the day", task.datefrom or os.date("%Y-%m-%d"), "date", " required") .. "</div>" ..
    "<div>" .. admin.field("timefrom", "At (for hourly tasks: the minute of every hour)", task.timefrom or "03:00", "time", " required") ..
    "</div></div>" ..
    '<div class="pair">' ..
    '<div><label for="weekday">Weekday (weekly tasks)</label><select id="weekday" name="weekday">' ..
    weekday_options(kind == 3 and day or 1) .. "</select></div>" ..
    "<div>" .. admin.field("monthday", "Day of the month (monthly tasks)", kind == 4 and day or 1, "number", ' min="1" max="31"') ..
    "</div></div>" ..
    (existing and admin.checkbox("reset", "Run again in the current period (clears the mark that it has run)", false) or "") ..
    (existing and ('<p class="muted">State: ' .. (task.executed and "has run in its current period" or "waiting for its time") .. "</p>") or "") ..
    "</fieldset>" ..
    "<fieldset><legend>Lua script</legend>" ..
    '<label for="script">Script (runs with the administration functions, e.g. c_AddSystemLog)</label>' ..
    '<textarea id="script" name="script" class="code" spellcheck="false" autocapitalize="none">' ..
    web.html(task.script or "") .. "</textarea></fieldset>" ..
    '<button id="save" type="submit" class="primary">Save</button></form>'
  if existing then
    body = body .. '<form method="post" class="danger" data-confirm="Delete this task?">' ..
      '<input type="hidden" name="action" value="delete">' ..
      '<button id="delete" type="submit">Delete task</button></form>'
  end
  return admin.layout(existing and task.taskname or "New task", body,
    { message = message, error = is_error, section = "/tasks.html" })
end

local function save(admin, stored, fields)
  local name = ((stored and stored.taskname) or fields.taskname or ""):match("^%s*(.-)%s*$")
  if name == "" then
    return nil, "Please enter a name for the task."
  end
  if not stored and c_TaskExist(name) then
    return nil, "A task of that name exists already."
  end
  local kind = tonumber(fields.type)
  if not kind or kind < 0 or kind > 4 then
    return nil, "Please choose when the task runs."
  end
  local ok, reason = TASKS.valid_start(fields.datefrom, fields.timefrom)
  if not ok then
    return nil, reason
  end
  local day = 0
  if kind == 3 then
    day = tonumber(fields.weekday) or -1
    if day < 0 or day > 6 then
      return nil, "Please choose the weekday."
    end
  elseif kind == 4 then
    day = admin.number(fields.monthday)
    if not day or day < 1 or day > 31 then
      return nil, "The day of the month is a number from 1 to 31."
    end
  end
  local script = (fields.script or ""):gsub("\r\n", "\n")
  -- A script that does not parse would only fail when its time comes.
  local parsed, problem = loadstring(script, "=script")
  if not parsed then
    return nil, "The script does not parse, so nothing was saved: " .. problem:gsub("^script:", "line ")
  end
  local stored, why = c_AddTask(name, kind, day, fields.datefrom, fields.timefrom, script, fields.reset == "1")
  if stored == false then
    return nil, why .. " Nothing was changed; what you typed is shown again."
  end
  local saved = c_GetTask(name)
  if not saved or saved.type ~= kind or saved.day ~= day or saved.datefrom ~= fields.datefrom or
     saved.timefrom ~= fields.timefrom or saved.script ~= script then
    return nil, "The server did not save the task: your account may not change tasks."
  end
  saved.stored = true
  return saved, "Saved."
end

return function(web, admin)
  local name = admin.query().name
  local task = {}
  if name and name ~= "" then
    task = c_GetTask(name)
    if not task then
      return admin.layout("Task", "<h1>Task</h1>",
        { message = "There is no such task, or you may not see the tasks.", error = true, section = "/tasks.html" })
    end
    task.stored = true
  end
  if web.method() ~= "POST" then
    return form(web, admin, task)
  end
  local fields = web.form(strContent)
  if fields.action == "delete" and task.stored then
    local deleted, why = c_DeleteTask(task.taskname)
    if deleted == false then
      return form(web, admin, task, why .. " The task stays.", true)
    end
    if c_TaskExist(task.taskname) then
      return form(web, admin, task, "The server did not delete the task: your account may not change tasks.", true)
    end
    admin.audit("deleted the task '" .. task.taskname .. "'.")
    return web.redirect(admin.link("/tasks.html", { { "deleted", task.taskname } }))
  end
  local saved, message = save(admin, task.stored and task or nil, fields)
  if not saved then
    local shown = {}
    for key, value in pairs(task) do shown[key] = value end
    shown.taskname = task.taskname or fields.taskname
    shown.type, shown.datefrom, shown.timefrom, shown.script = fields.type, fields.datefrom, fields.timefrom, fields.script
    shown.day = tonumber(fields.type) == 3 and fields.weekday or fields.monthday
    return form(web, admin, shown, message, true)
  end
  admin.audit("saved the task '" .. saved.taskname .. "'.")
  return form(web, admin, saved, message)
end
