-- wrk script: POSTs the JSON body held in the file named by KORVANTA_BENCH_BODY, and counts the answers
-- that are not status 200 with the body KORVANTA_BENCH_EXPECT (when set). Prints the count at the end as
-- "unexpected answers: N".
local file = assert(io.open(os.getenv("KORVANTA_BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"

local expect = os.getenv("KORVANTA_BENCH_EXPECT")
local threads = {}

function setup(thread)
  thread:set("unexpected", 0)
  table.insert(threads, thread)
end

function response(status, headers, body)
  if status ~= 200 or (expect ~= nil and body ~= expect) then
    unexpected = unexpected + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("unexpected")
  end
  io.write(string.format("unexpected answers: %d\n", total))
end
