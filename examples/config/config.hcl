# Switchboard configuration (HCL version 1). Every key is optional; these are the defaults.
port = 8844
pingInterval = 10
logLevel = 3
managementProtect = true
allowedHostnames = ["127.0.0.1", "localhost"]
hookOrder = "any"         # any: a subscriber's texts are posted in parallel; subscriber: one at a time
# The file that holds the key that signs every hook POST; empty: unsigned.
hookSigningKeyFile = ""
