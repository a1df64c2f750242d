-- A table with integer and string keys: insert, look up, delete.
local n, reps = tonumber(arg[1]), tonumber(arg[2])
local start = os.clock()
local m
local sum = 0
for _ = 1, reps do
  m = {}
  for i = 0, n - 1 do
    m[i] = i
    m["k" .. i] = i * 2
  end
  for i = 0, n - 1 do
    sum = (sum + m[i] + m["k" .. i]) % 1000003
  end
  for i = 0, n - 1, 2 do
    m[i] = nil
    m["k" .. i] = nil
  end
end
local size = 0
for _ in pairs(m) do size = size + 1 end
local spent = os.clock() - start
print("result " .. size .. " " .. sum)
print(string.format("work_ms %.1f", spent * 1000))
