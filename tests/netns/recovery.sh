# Sourced at the end of tests/netns/run.sh (its stack and helpers): a service
# killed while it has the machine changed, and the next start putting it back.
