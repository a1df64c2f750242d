-- Sieve of Eratosthenes below a limit, run many times: array indexing,
-- loops and comparisons.
local limit, reps = tonumber(arg[1]), tonumber(arg[2])
local start = os.clock()
local count, total = 0, 0
for _ = 1, reps do
  local composite = {}
  for i = 0, limit - 1 do composite[i] = false end
  count = 0
  for i = 2, limit - 1 do
    if not composite[i] then
      count = count + 1
      for j = i * i, limit - 1, i do composite[j] = true end
    end
  end
  total = total + count
end
local spent = os.clock() - start
print("result " .. count .. " " .. total)
print(string.format("work_ms %.1f", spent * 1000))
