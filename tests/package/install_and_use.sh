#!/usr/bin/env bash
# usage: install_and_use.sh BUILD_DIR SOURCE_DIR WORK_DIR
# Runs the README's lines of "Use it in your application" as a newcomer would, with the prefix
# /opt/kelo in a folder of its own: the install-only configuration (into the work folder; its build is
# not repeated: BUILD_DIR holds the same libraries), the install, and the pkg-config build, whose
# program must start without help from the environment. Then the console is built out of tree
# against the installed CMake package.
set -euo pipefail
build="$1" src="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"

# The indented lines of the README's section "Use it in your application".
section="$(awk '/^## /{inside = ($0 == "## Use it in your application")} inside && /^    /{sub(/^    /, ""); print}' \
  "$src/README.md")"
line() {  # the one line of the section that holds $1, with the prefix substituted
  local matches
  matches="$(grep -F -- "$1" <<<"$section" || true)"
  if [[ -z "$matches" || $(wc -l <<<"$matches") -ne 1 ]]; then
    echo "README: not one line with '$1' in 'Use it in your application'" >&2
    exit 1
  fi
  sed -e "s|/opt/kelo|$prefix|g" <<<"$matches"
}
configure="$(line "cmake --preset install")"
build_line="$(line "cmake --build build/install")"
install="$(line "cmake --install build/install")"
pc_path="$(line "export PKG_CONFIG_PATH=")"
compile="$(line "cc main.c -o my_console")"
[[ "$build_line" == "cmake --build build/install" ]] || { echo "README: unexpected build line: $build_line" >&2; exit 1; }

# The install-only configuration: the three libraries and nothing of the tests, benchmarks or examples.
(cd "$src" && eval "$configure -B \"$work/install-build\"") >"$work/install-configure.log"
targets="$(ninja -C "$work/install-build" -t targets all)"
for lib in libkelo_remote.so libstrova.so libnodrix.so; do
  grep -q "^$lib:" <<<"$targets" || { echo "install-only build lacks $lib" >&2; exit 1; }
done
if grep -E "^(tests_|bench|kelo_console|gateway_sim)[^:]*:" <<<"$targets"; then
  echo "the install-only build has tests, benchmarks or examples" >&2
  exit 1
fi

# The install, from this build's folder (the same libraries the install-only build makes).
(cd "$src" && eval "${install//build\/install/\"$build\"}") >"$work/install.log"
for f in lib/libkelo_remote.so lib/libstrova.so lib/libnodrix.so include/kelo_remote/kelo_remote.h \
         include/strova/IMediaEngine.h lib/cmake/kelo_remote/kelo_remoteConfig.cmake \
         lib/pkgconfig/kelo_remote.pc lib/pkgconfig/strova.pc; do
  [[ -e "$prefix/$f" ]] || { echo "not installed: $f" >&2; exit 1; }
done

# A C program built with the README's pkg-config lines, started with nothing set for the loader.
cat >"$work/main.c" <<'C'
#include <stdio.h>
#include <kelo_remote.h>
int main(void) { printf("%s\n", KELO_getVersion()); return 0; }
C
(
  cd "$work"
  unset PKG_CONFIG_PATH
  eval "$pc_path"
  eval "$compile"
)
env -u LD_LIBRARY_PATH "$work/my_console" | grep -Eq '[0-9]'
loaded="$(ldd "$work/my_console" | awk '/libkelo_remote\.so/{print $3}')"
[[ -n "$loaded" && "$(readlink -f "$loaded")" == "$(readlink -f "$prefix/lib")"/* ]] \
  || { echo "the pkg-config program does not load the installed library: $loaded" >&2; exit 1; }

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
echo "package: the README's install-only configuration, install and pkg-config lines work as written;" \
  "the console built out of tree against the package runs"
