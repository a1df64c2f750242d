-- String building with .. of short strings, then explode and implode of
-- the sentence, repeated.
local words = { "alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta" }

-- Splits at every occurrence of the delimiter, keeping empty parts.
local function explode(s, delimiter)
  local parts, from = {}, 1
  while true do
    local at = string.find(s, delimiter, from, true)
    if not at then break end
    parts[#parts + 1] = string.sub(s, from, at - 1)
    from = at + #delimiter
  end
  parts[#parts + 1] = string.sub(s, from)
  return parts
end

local count, reps = tonumber(arg[1]), tonumber(arg[2])
local start = os.clock()
local total = 0
for rep = 0, reps - 1 do
  local sentence = ""
  for i = 0, count - 1 do
    if i > 0 then sentence = sentence .. " " end
    sentence = sentence .. words[(i + rep) % 8 + 1]
  end
  local parts = explode(sentence, " ")
  local joined = table.concat(parts, "-")
  total = total + #joined + #parts
end
local spent = os.clock() - start
print("result " .. total)
print(string.format("work_ms %.1f", spent * 1000))
