-- Sorting an array of integers with a comparison closure, many times.
local length, reps = tonumber(arg[1]), tonumber(arg[2])
local numbers, x = {}, 1
for i = 1, length do
  x = (x * 8121 + 28411) % 134456
  numbers[i] = x
end

local start = os.clock()
local order = function(a, b) return a < b end
local sorted
for _ = 1, reps do
  sorted = table.move(numbers, 1, length, 1, {})
  table.sort(sorted, order)
end
local spent = os.clock() - start

local sum, ordered = 0, 1
for i = 1, #sorted do
  sum = (sum + sorted[i] * ((i - 1) % 10 + 1)) % 1000003
  if i > 1 and sorted[i - 1] > sorted[i] then ordered = 0 end
end
print("result " .. sum .. " " .. ordered)
print(string.format("work_ms %.1f", spent * 1000))
