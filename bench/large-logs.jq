# The shipped configuration with event logs large enough that no run of the
# load benchmarks rotates an event away: every event stays countable.
walk(if type == "object" and .type? == "logging" then .args.maxSizeKB = 16777216 | .args.maxLogFiles = 2 else . end)
