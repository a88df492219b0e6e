-- wrk script: every request asks for the URL's path with a query of its own ("?r=THREAD-N"), so that no two
-- requests share a list's build (requests for a list that come while it is being built gather in its next
-- build) and each one runs its own statement, as pgbench runs one per transaction.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end

local n = 0

function request()
  n = n + 1
  return wrk.format(nil, wrk.path .. "?r=" .. id .. "-" .. n)
end
