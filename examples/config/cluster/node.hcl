# One node of several that share their channels through one Redis (HCL version 1). Every node
# names the same Redis and database; each has a port of its own, and a name of its own when two
# share a host.
port = 8844
pingInterval = 10
logLevel = 3
managementProtect = true
allowedHostnames = ["127.0.0.1", "localhost"]
redisAddress = "127.0.0.1:6379"   # host:port, or [IPv6]:port, of the shared Redis
redisDatabase = 0                 # the database of the shared keys (SELECT)
# The file that holds the Redis password, sent with AUTH; the password never goes in this file.
# Empty: no AUTH. For example: redisPasswordFile = "/etc/switchboard/redis-password"
redisPasswordFile = ""
nodeName = "node-a"               # this node's name in Redis; default: host name, ":" and port
heartbeatInterval = 1             # seconds between heart beats; three missed and the node is gone
