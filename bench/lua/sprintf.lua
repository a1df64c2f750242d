-- Formatting lines with string.format: numbers, padded strings and
-- hexadecimal.
local words = { "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta" }
local n, reps = tonumber(arg[1]), tonumber(arg[2])
local start = os.clock()
local total = 0
for _ = 1, reps do
  for i = 0, n - 1 do
    local line = string.format("%6d %-8s|%5x %s\n", i, words[i % 8 + 1], i * 7, words[(i * 3) % 8 + 1])
    total = total + #line
  end
end
local spent = os.clock() - start
print("result " .. total)
print(string.format("work_ms %.1f", spent * 1000))
