# Sourced by tests/netns/connect.sh (its helpers and the signed-in dashboard):
# a service that dies under a connected dashboard, a network that drops the
# tunnel's UDP.
