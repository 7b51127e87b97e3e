#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the local test service and runs the example
# operator console against it. Exits with the console's status.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install_deps.sh
jobs="${KELO_JOBS:-$(nproc)}"
cmake --preset relwithdebinfo >/dev/null
cmake --build build/relwithdebinfo --target kelo_console -j "$jobs"
# The console runs in its own folder: the library writes its log files under "logs/" there.
mkdir -p build/relwithdebinfo/demo-run
cd build/relwithdebinfo/demo-run
exec python3 "$here/testbed/testbed.py" run --dir ../demo-testbed --peers mosquitto,sim -- \
  ../examples/console/kelo_console "$@"
