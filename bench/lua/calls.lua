-- Method calls between two objects (tables with methods).
local Peer = {}
Peer.__index = Peer
function Peer.new() return setmetatable({}, Peer) end
function Peer:add(a, b) return (a + b) % 1000003 end

local Caller = {}
Caller.__index = Caller
function Caller.new(peer) return setmetatable({ peer = peer }, Caller) end
function Caller:run(n, reps)
  local acc = 0
  for _ = 1, reps do
    for i = 0, n - 1 do acc = self.peer:add(acc, i) end
  end
  return acc
end

local n, reps = tonumber(arg[1]), tonumber(arg[2])
local caller = Caller.new(Peer.new())
local start = os.clock()
local result = caller:run(n, reps)
local spent = os.clock() - start
print("result " .. result)
print(string.format("work_ms %.1f", spent * 1000))
