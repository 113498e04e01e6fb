#!/usr/bin/env bash
# Many connect/disconnect cycles through the real service in the namespaces,
# printing the dashboard's descriptors, threads and resident memory every 25
# cycles (each once the cycle's tasks are over) and the time a cycle takes;
# then a backend request on a kept connection beside one on a fresh
# connection (heron_bench). Prints figures; fails only when a flow stays busy
# or descriptors or threads grow (the cycles are tests/netns/connect.sh's).
# Skips when not root or without wireguard-go.
#
#   tests/netns/cycles.sh [--cycles N] [BUILD_DIR]   (default 120 cycles)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cycles=120
if [[ ${1-} == --cycles ]]; then cycles=$2; shift 2; fi
build=$(cd "${1:-$here/../../build/linux}" && pwd)
"$here/connect.sh" --cycles "$cycles" --cycles-only "$build"
