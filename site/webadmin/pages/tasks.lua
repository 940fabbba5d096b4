-- The scheduled tasks of the server: when each runs, whether it has run in its current
-- period, and the way to add or edit one.

local TASKS = require "WebAdminTasks"

return function(web, admin)
  local list = c_GetTaskList()
  if list == nil then
    return admin.layout("Tasks", "<h1>Scheduled tasks</h1>",
      { message = "Only server administrators see the scheduled tasks.", error = true, section = "/tasks.html" })
  end
  local rows = {}
  for _, task in ipairs(list) do
    local start = (task.datefrom or "") .. " " .. (task.timefrom or "")
    rows[#rows + 1] = "<tr><td><a class=\"name\" href=\"" ..
      web.html(admin.link("/task.html", { { "name", task.taskname } })) .. "\">" .. web.html(task.taskname) .. "</a></td>" ..
      "<td data-sort=\"" .. web.html(start) .. "\">" .. web.html(start) .. "</td>" ..
      "<td class=\"schedule\">" .. web.html(TASKS.describe(task)) .. "</td>" ..
      "<td>" .. (task.executed and '<span class="badge done">ran this period</span>' or '<span class="badge">waiting</span>') ..
      "</td></tr>"
  end
  local query = admin.query()
  local body = "<h1>Scheduled tasks</h1>" ..
    '<p class="muted">The server looks at the tasks every 30 seconds and runs a task\'s Lua script once in each of its periods, from its start time on. Results go to the system log.</p>' ..
    '<div class="tools"><input id="filter" type="search" placeholder="Filter by name" aria-label="Filter by name">' ..
    (admin.readonly() and "" or '<a id="add-task" class="button primary" href="/task.html">Add task</a>') .. "</div>" ..
    '<table id="tasks" class="listing sortable filterable"><thead><tr>' ..
    '<th><button type="button">Name</button></th><th><button type="button">From</button></th>' ..
    '<th><button type="button">Runs</button></th><th><button type="button">State</button></th>' ..
    "</tr></thead><tbody>" .. table.concat(rows) .. "</tbody></table>" ..
    (#rows == 0 and '<p class="muted" id="no-tasks">No scheduled tasks yet.</p>' or "")
  local message = query.deleted and ("Task " .. query.deleted .. " deleted.") or nil
  return admin.layout("Tasks", body, { message = message, section = "/tasks.html" })
end
