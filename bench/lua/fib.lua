-- Recursive Fibonacci: function calls and integer arithmetic.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

local n, reps = tonumber(arg[1]), tonumber(arg[2])
local start = os.clock()
local result = 0
for _ = 1, reps do result = result + fib(n) end
local spent = os.clock() - start
print("result " .. result)
print(string.format("work_ms %.1f", spent * 1000))
