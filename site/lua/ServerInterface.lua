-- Shared by every script the server runs: pages, event scripts and task scripts.
-- The loop guard of event and task scripts calls page_loadtime() and stops the script once it
-- reaches 600 (seconds since the script or page started).

local M = {}

local started = os.time()

-- Marks the start of a page; a pooled state serves many pages.
function M.page_start()
  started = os.time()
end

function page_loadtime()
  return os.time() - started
end

M.page_loadtime = page_loadtime

return M
