-- The page a guest opens from an upload link, without an account: the folder's name, a file
-- chooser, drag and drop, progress and the result. The server admits each upload through the
-- link alone (its id, password, expiry and the owner's rights and quota); this page shows the
-- link and reports. It never names the owner or the folder's place.

local reasons = {
  [0] = "This upload link no longer exists.",
  [-1] = "The folder of this link cannot receive files now.",
  [-2] = "Files of this name or kind are not accepted here.",
  [-3] = "There is no room left for this file.",
  [-4] = "The upload limit of this link's owner is reached.",
}

local function json(fm, fields)
  _CONTENTTYPE = "application/json; charset=utf-8"
  return fm.json(fields)
end

-- Why the link cannot take uploads at all; nil when it can.
local function link_problem(id)
  if type(id) ~= "string" or #id ~= 32 or not id:match("^[0-9a-f]+$") then
    return "This upload link is not valid. Check the address you were given."
  end
  local owner, folder, expiry = c_GetUplinkData(id)
  if not owner or owner == "" or not folder or folder == "" then
    return "This upload link does not exist. Ask the person who sent it for a new one."
  end
  local seconds = tonumber(expiry) or 0
  if seconds >= 0 and os.time() > seconds then
    return "This upload link has expired. Ask the person who sent it for a new one."
  end
  local code = c_CheckUploadLink(id, "", 0)
  if code == 0 or code == -1 then
    return reasons[code]
  end
  return nil, folder
end

return function(web)
  local fm = require "FileManager"
  local query = web.form(urlparam)
  local id = query.UID
  local problem, folder = link_problem(id)
  if web.method() == "POST" then
    if _UPLOADFILE and not problem then
      -- A file of the same name already there is kept: the upload then got another name.
      return json(fm, { done = true, name = _UPLOADNAME })
    end
    return json(fm, { done = false, message = problem or "The file was not received." })
  end
  if query.check then
    -- The reason a refused upload was refused, as far as the link tells.
    if problem then
      return json(fm, { message = problem })
    end
    local name_problem = fm.name_problem(query.check)
    if name_problem then
      return json(fm, { code = -5, message = name_problem .. " Rename the file and upload it again." })
    end
    local code, held = c_CheckUploadLink(id, query.check, tonumber(query.size) or 0)
    code = code or 0
    local message = reasons[code] or ""
    -- The upload is held after the folder and name checks, as the server admits it. The reason
    -- names the owner's account, which is no guest's business.
    if held and held ~= "" and code ~= 0 and code ~= -1 and code ~= -2 then
      message = "This upload cannot start now: the server has not yet been able to record earlier " ..
        "transfers, and starts no new one until it has. Try again later."
    end
    return json(fm, { code = code, message = message })
  end
  if problem then
    return web.render("uploadlink_gone.html", { message = problem })
  end
  local _, _, _, password = c_GetUplinkData(id)
  local name = folder:match("([^/]+)/*$") or "Shared folder"
  return web.render("uploadlink.html", {
    folder = name,
    id = id,
    password_hidden = (password or "") ~= "" and "" or "hidden",
  })
end
