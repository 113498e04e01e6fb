#!/usr/bin/env bash
# Many connect/disconnect cycles through the real service in the namespaces,
# printing the dashboard's descriptors, threads and resident memory every 25
# cycles (each once the cycle's tasks are over) and the time a cycle takes.
# Prints figures; fails only when a flow stays busy or descriptors or threads
# grow, never on memory or time (the cycles are tests/netns/connect.sh's).
# A cycle takes about 13 s: hold the shared stack no more than about 35 at a
# time.
# Skips when not root or without wireguard-go.
#
#   tests/netns/cycles.sh [--cycles N] [--every K] [--diag DIR] [BUILD_DIR]
#   (default 120 cycles, figures every 25; --diag leaves at each figure what
#   the dashboard holds: descriptor links, TCP sockets, thread names and
#   stacks, its heap's arenas)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cycles=120
while (($#)); do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --every) [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "--every: a count" >&2; exit 2; }; export HERON_CYCLES_EVERY=$2; shift 2 ;;
    --diag) mkdir -p "$2"; HERON_CYCLES_DIAG=$(cd "$2" && pwd); export HERON_CYCLES_DIAG; shift 2 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-$here/../../build/linux}" && pwd)
"$here/connect.sh" --cycles "$cycles" --cycles-only "$build"
