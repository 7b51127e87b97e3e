#!/usr/bin/env bash
# usage: install_and_use.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build="$1" src="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/libkelo_remote.so lib/libstrova.so lib/libnodrix.so include/kelo_remote/kelo_remote.h \
         include/strova/IMediaEngine.h lib/cmake/kelo_remote/kelo_remoteConfig.cmake \
         lib/pkgconfig/kelo_remote.pc lib/pkgconfig/strova.pc; do
  [[ -e "$prefix/$f" ]] || { echo "not installed: $f" >&2; exit 1; }
done

# The console, configured on its own against the installed package.
cmake -S "$src/examples/console" -B "$work/console" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/console-configure.log"
cmake --build "$work/console" >"$work/console-build.log"
"$work/console/kelo_console" --help | tee "$work/console-help.txt" | grep -q "usage: kelo_console"
# It loads the installed libraries, not the build tree's.
ldd "$work/console/kelo_console" | grep -E "lib(kelo_remote|strova|nodrix)\.so" | tee "$work/ldd.txt"
if [[ $(grep -c "=> $prefix/lib/lib" "$work/ldd.txt") -ne 3 ]]; then
  echo "the console does not load all three libraries from the installed prefix" >&2
  exit 1
fi

# A C program through pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cat >"$work/hello.c" <<'C'
#include <stdio.h>
#include <kelo_remote.h>
int main(void) { printf("%s\n", KELO_getVersion()); return 0; }
C
# shellcheck disable=SC2046
cc "$work/hello.c" -o "$work/hello" $(pkg-config --cflags --libs kelo_remote) -Wl,-rpath,"$prefix/lib"
"$work/hello" | grep -Eq '[0-9]'
echo "package: installed, console built out of tree and run, C program built with pkg-config"
