#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the local test service with the simulated
# gateway and runs the example operator console against it twice: in server mode (the gateway's two
# cameras in windows 0 and 1), then in peer-to-peer mode (two streams of the simulator's
# peer-to-peer side in slots 0 and 1). Exits 0 when both runs pass, else non-zero.
# KELO_DEMO_BUILD_DIR names a build folder that already holds kelo_console and gateway_sim (the
# demo's test): then nothing is installed or built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${KELO_DEMO_BUILD_DIR:-}"
if [[ -z "$build" ]]; then
  bash scripts/install_deps.sh
  jobs="${KELO_JOBS:-$(nproc)}"
  cmake --preset relwithdebinfo >/dev/null
  cmake --build build/relwithdebinfo --target kelo_console gateway_sim -j "$jobs"
  build="$here/build/relwithdebinfo"
fi
# The console runs in its own folder: the library writes its log files under "logs/" there, the
# console its PNG snapshots (window0.png, window1.png, p2p-window0.png, p2p-window1.png).
mkdir -p "$build/demo-run"
cd "$build/demo-run"
# The console shows the video in X11 windows and writes screenshots of them. Without a display an X
# server of the demo's own (Xvfb) serves: it picks a free display number and is stopped by its PID.
xvfb_pid=""
stop_xvfb() { if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi; }
if [[ -z "${DISPLAY:-}" ]]; then
  rm -f xvfb.display
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>xvfb.display 2>xvfb.log &
  xvfb_pid=$!
  trap stop_xvfb EXIT
  for _ in $(seq 100); do [[ -s xvfb.display ]] && break; sleep 0.1; done
  [[ -s xvfb.display ]] || { echo "demo: Xvfb did not start (see $PWD/xvfb.log)" >&2; exit 1; }
  export DISPLAY=":$(head -n1 xvfb.display)"
  echo "demo: no display, the console's windows are on Xvfb $DISPLAY (pid $xvfb_pid)"
fi
# The gateway simulator joins the room named after its user id, as a gateway does, with two video
# channels (streams 0 and 1). It sends latency offsets each second, so the console has latency
# figures to print. Its peer-to-peer side is the gateway "gateway-p2p": the rooms gateway-p2p_0 and
# gateway-p2p_1 for its streams 0 and 1.
export KELO_GATEWAY_SIM_BIN="$build/testbed/gateway_sim/gateway_sim"
export KELO_GATEWAY_ROOM=gateway KELO_GATEWAY_USER=gateway KELO_GATEWAY_OFFSET_PERIOD_MS=1000
export KELO_GATEWAY_CHANNELS=track_video0,track_video1,track_audio0 KELO_GATEWAY_P2P=gateway-p2p:0,1
export KELO_CONSOLE_STREAMS=0,1 KELO_DEMO_CONSOLE="$build/examples/console/kelo_console"
echo "demo: the console's gateway list is the service simulator's fixed list of registered gateways (gw_sim_1, gw_sim_2);" \
  "the console connects to the gateway simulator, which joins the room server as \"gateway\" (\"gateway-p2p\"" \
  "peer to peer) without registering with the service, so it is not on that list"
python3 "$here/testbed/testbed.py" run --dir "$build/demo-testbed" --peers mosquitto,sim,room,gateway -- \
  bash -c '
  server=0 p2p=0
  echo "demo: server-mode run"
  KELO_CONSOLE_GATEWAY=gateway "$KELO_DEMO_CONSOLE" --server || server=$?
  echo "demo: peer-to-peer run"
  KELO_CONSOLE_GATEWAY=gateway-p2p "$KELO_DEMO_CONSOLE" --p2p || p2p=$?
  echo "demo: server-mode run exit status $server, peer-to-peer run exit status $p2p"
  [[ $server -eq 0 && $p2p -eq 0 ]]'
