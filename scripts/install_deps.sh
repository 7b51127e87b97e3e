#!/usr/bin/env bash
# Installs what building, testing and running needs on Debian 12: Debian packages (as root) and the
# pinned Node packages of testbed/. Does nothing that is already done.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build mold pkg-config ccache clang-format ca-certificates openssl python3 git
  libssl-dev libpaho-mqtt-dev libspdlog-dev libfmt-dev libcjson-dev nlohmann-json3-dev
  libcpp-httplib-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libyuv-dev libturbojpeg0-dev libjpeg62-turbo-dev libasio-dev libwebsocketpp-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  mosquitto mosquitto-clients nginx libnginx-mod-rtmp ffmpeg iproute2 procps gdb
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  python3-aiortc python3-numpy chromium coturn
  libpulse-dev libopus-dev pulseaudio pulseaudio-utils
  libx11-dev libxext-dev libxrandr-dev xvfb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "install_deps: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
      echo "install_deps: these Debian packages are missing and installing them needs root:" >&2
      echo "  ${missing[*]}" >&2
      echo "run this script as root (or install sudo)." >&2
      exit 1
    fi
  else
    SUDO=""
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node peers of the test service, pinned by testbed/package-lock.json.
stamp="$here/testbed/node_modules/.kelo-lock-stamp"
if [[ ! -f "$stamp" ]] || ! cmp -s "$here/testbed/package-lock.json" "$stamp"; then
  (cd "$here/testbed" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/testbed/package-lock.json" "$stamp"
fi
