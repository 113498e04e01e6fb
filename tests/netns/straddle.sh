# Sourced by tests/netns/connect.sh (its helpers and the signed-in dashboard):
# a speed test that a connect overtakes.
