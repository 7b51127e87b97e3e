#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the local test service and runs the example
# operator console against it. Exits with the console's status.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install_deps.sh
jobs="${KELO_JOBS:-$(nproc)}"
cmake --preset relwithdebinfo >/dev/null
cmake --build build/relwithdebinfo --target kelo_console gateway_sim -j "$jobs"
# The console runs in its own folder: the library writes its log files under "logs/" there.
mkdir -p build/relwithdebinfo/demo-run
cd build/relwithdebinfo/demo-run
# The gateway simulator joins the room named after its user id, as a gateway does.
# It sends latency offsets each second, so the console has latency figures to print.
export KELO_GATEWAY_ROOM=gateway KELO_GATEWAY_USER=gateway KELO_CONSOLE_GATEWAY=gateway KELO_GATEWAY_OFFSET_PERIOD_MS=1000
exec python3 "$here/testbed/testbed.py" run --dir ../demo-testbed --peers mosquitto,sim,room,gateway -- \
  ../examples/console/kelo_console "$@"
