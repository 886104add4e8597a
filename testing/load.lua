-- wrk script for testing/load.py: every request carries the session token (CVB_TOKEN) and the
-- paths (CVB_PATHS, separated by spaces) take turns, per connection.
local token = os.getenv("CVB_TOKEN")
local paths = {}
for p in string.gmatch(os.getenv("CVB_PATHS") or "/api/folders", "%S+") do
  table.insert(paths, p)
end
local next_index = 0

function init(args)
  next_index = 0
end

function request()
  next_index = next_index % #paths + 1
  return wrk.format("GET", paths[next_index], { ["Authorization"] = "Bearer " .. token })
end
