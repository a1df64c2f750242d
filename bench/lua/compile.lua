-- Compile speed: reading and compiling a generated file of functions (the
-- path is the first argument) is the measured work; calling each function
-- afterwards checks that it compiled right.
local path = arg[1]
local start = os.clock()
local file = assert(io.open(path, "rb"))
local text = file:read("a")
file:close()
local chunk = assert(load(text, "@" .. path))
local spent = os.clock() - start

local code = {}
setmetatable(code, { __index = _G })
debug.setupvalue(chunk, 1, code)
chunk()
local sum, i = 0, 0
while rawget(code, "f" .. i) do
  sum = (sum + code["f" .. i](i, 7)) % 1000003
  i = i + 1
end
print("result " .. i .. " " .. sum)
print(string.format("work_ms %.1f", spent * 1000))
