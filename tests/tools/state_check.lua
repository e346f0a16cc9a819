-- wrk script for GET /api/state under load: every answer must be 200 with a
-- whole snapshot (twelve members in their order, one trailing newline). The
-- counts of each thread are summed at the end into one line that the test
-- reads.

local snapshot = '^{"enabled":[a-z]+,"start_with_linux":[a-z]+,"endpoint":"[^"]*",' ..
  '"total_bytes":%d+,"available_bytes":%d+,"last_attempt":"[^"]*",' ..
  '"last_success":"[^"]*","last_error":".*","reporting":[a-z]+,' ..
  '"interval_minutes":5,"started_by":"[a-z]+","service_manager":[a-z]+}\n$'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  checked = 0
  malformed = 0
end

function response(status, headers, body)
  checked = checked + 1
  if status ~= 200 or not string.find(body, snapshot) then
    malformed = malformed + 1
    if malformed == 1 then
      io.stderr:write("first malformed answer: ", status, " ", body, "\n")
    end
  end
end

function done(summary, latency, requests)
  local checked, malformed = 0, 0
  for _, thread in ipairs(threads) do
    checked = checked + thread:get("checked")
    malformed = malformed + thread:get("malformed")
  end
  local e = summary.errors
  io.write(string.format(
    "checked %d malformed %d connect %d read %d write %d status %d timeout %d\n",
    checked, malformed, e.connect, e.read, e.write, e.status, e.timeout))
end
