#!/usr/bin/env bash
# The received audio as an operator hears it: the example console against the local test service
# (two cameras and the clip's 440 Hz Opus audio from the gateway simulator) for KELO_AUDIO_SECONDS
# (60) in server mode and then in peer-to-peer mode, with two busy loops beside it, playing into a
# null sink of a PulseAudio daemon of its own whose monitor parec records. Prints, per mode, the
# share of 10 ms blocks with sound between the first and the last sound, the pitch and the delay
# the playout added (bench/audio_playout/figures.py). Needs a built kelo_console and gateway_sim
# (KELO_DEMO_BUILD_DIR, default build/relwithdebinfo).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${KELO_DEMO_BUILD_DIR:-$here/build/relwithdebinfo}"
seconds="${KELO_AUDIO_SECONDS:-60}"
work="$(mktemp -d /tmp/kelo-audio-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

env HOME="$work" XDG_RUNTIME_DIR="$work" PULSE_RUNTIME_PATH="$work/runtime" PULSE_STATE_PATH="$work/state" \
  pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --log-target=stderr --log-level=error \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$work/native" 2>"$work/pulse.log" &
pids+=($!)
export PULSE_SERVER="unix:$work/native"
for _ in $(seq 1 150); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl load-module module-null-sink sink_name=kelo_out rate=48000 channels=2 >/dev/null
pactl set-default-sink kelo_out

for _ in 1 2; do (while :; do :; done) & pids+=($!); done

export KELO_GATEWAY_SIM_BIN="$build/testbed/gateway_sim/gateway_sim"
export KELO_GATEWAY_ROOM=gateway KELO_GATEWAY_USER=gateway KELO_GATEWAY_OFFSET_PERIOD_MS=1000
export KELO_GATEWAY_CHANNELS=track_video0,track_video1,track_audio0 KELO_GATEWAY_P2P=gateway-p2p:0,1
export KELO_CONSOLE_STREAMS=0,1 KELO_CONSOLE_SECONDS="$seconds" KELO_CONSOLE_SNAPSHOT_DIR="$work"
export KELO_AUDIO_CONSOLE="$build/examples/console/kelo_console" KELO_AUDIO_WORK="$work"
python3 "$here/testbed/testbed.py" run --dir "$work/testbed" --peers mosquitto,sim,room,gateway -- bash -c '
  for mode in server p2p; do
    gw=gateway; [[ $mode == p2p ]] && gw=gateway-p2p
    parec --raw --format=s16le --rate=48000 --channels=1 --latency-msec=20 --device=kelo_out.monitor \
      "$KELO_AUDIO_WORK/$mode.raw" &
    rec=$!
    (cd "$KELO_AUDIO_WORK" && KELO_CONSOLE_GATEWAY=$gw "$KELO_AUDIO_CONSOLE" --$mode > "$mode.log" 2>&1) || true
    kill -INT $rec; wait $rec || true
  done'
for mode in server p2p; do
  /usr/bin/python3 "$here/bench/audio_playout/figures.py" "$work/$mode.raw" "$work/$mode.log"
done
echo "audio_playout: recordings and logs in $work"
