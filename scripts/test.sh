#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   asan     ASan + UBSan build, unit, integration and endurance tests (the minute-long run of
#            tests/endurance runs only here)
#   tsan     ThreadSanitizer build, the threaded tests
#   normal   RelWithDebInfo build: after the asan phase, the tests it does not run (labels other than
#            unit, integration and endurance) and those that check something only without a sanitizer
#            (each such test names itself when it asks testsupport::UnderSanitizer()); alone, all tests
#            but the endurance run
#   fuzz     every fuzz target for a short fixed time on its seed corpus
# KELO_TEST_PHASES chooses phases (default "asan tsan normal fuzz"); KELO_FUZZ_SECONDS the fuzz time;
# KELO_JOBS the build jobs (default: the cores this process may use); KELO_TEST_JOBS the tests run at
# once (default: twice the build jobs, since most tests wait on sockets and timers, not the CPU; the
# asan phase on fewer than four cores: three times; the TSan phase: two more than the build jobs);
# KELO_TEST_TIME_SCALE the tests' time factor (default: from the phase and the cores, see time_scale).
# The whole run starts with a format check of every C and C++ file and a check that no log file is
# tracked (KELO_FORMAT_CHECK=1 adds both to a run that chooses its phases).
# Later phases build at idle priority beside a sanitizer phase's tests (they mostly wait, and their
# timing checks are loose): the next sanitizer phase beside the first, every later phase beside the
# last. The normal phase's tests, whose latency and picture checks are not loose, run with nothing
# beside them. Each build's output goes to build/build-<phase>.log. Each phase's build folder is
# removed after its phase, so that a small disk holds the whole run (ccache keeps the objects);
# KELO_KEEP_BUILDS=1 keeps them.
# Builds carry line tables only (-g1) and the normal build fails on any compiler warning.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install_deps.sh || exit 1

phases="${KELO_TEST_PHASES:-asan tsan normal fuzz}"
jobs="${KELO_JOBS:-$(nproc)}"
test_jobs="${KELO_TEST_JOBS:-$((2 * jobs))}"
# One compiler cache for every phase and every clone: paths are taken relative to the clone and the
# clone's own folder is not part of an object's key, so a fresh clone in another folder hits the cache.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
ccache -z >/dev/null 2>&1 || true
run_start=$SECONDS
timings=()
fuzz_seconds="${KELO_FUZZ_SECONDS:-10}"
passed=0
failed=0
failures=()
digests=()  # files with the failure digest of each phase that failed (its build folder goes)

# The tests' time factor (tests/support/time_scale.h): every wait in a test that stands for "long
# enough" is scaled by it. Sanitizers slow the code under test (ASan about 2x, TSan about 3x), and a run
# on fewer than four cores shares them with the testbed's peers and the other tests.
time_scale() {
  local base
  case "$1" in
    asan) base=2 ;;
    tsan) base=3 ;;
    *) base=1 ;;
  esac
  local cores
  cores=$(nproc)
  if ((cores < 2)); then echo $((base * 4)); elif ((cores < 4)); then echo $((base * 2)); else echo "$base"; fi
}

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local phase="$1" dir="$2"; shift 2
  local log="$dir/ctest-$phase.log"
  KELO_TEST_TIME_SCALE="${KELO_TEST_TIME_SCALE:-$(time_scale "$phase")}" \
    ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line p f
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n "$line" ]]; then
    f=$(sed -E 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    p=$(( $(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line") - f ))
    passed=$((passed + p)); failed=$((failed + f))
  fi
  if [[ $rc -ne 0 ]]; then
    [[ -z "$line" ]] && failed=$((failed + 1))
    failures+=("$phase")
    # Read now: the phase's build folder is removed when the phase ends.
    failure_digest "$phase" "$dir" >"build/digest-$phase.txt"
    digests+=("build/digest-$phase.txt")
  fi
}

# failure_digest PHASE DIR: for each test that failed in DIR's last run, its name and the lines that
# say why (assertions, sanitizer reports, the first frames of a stack), kept short: CI shows only
# the end of the run's output.
failure_digest() {
  local phase="$1" dir="$2" list="$2/Testing/Temporary/LastTestsFailed.log" shown=0 name
  [[ -f "$list" ]] || return 0
  while IFS= read -r name; do
    name="${name#*:}"
    shown=$((shown + 1))
    if ((shown > 6)); then
      echo "  … and $(($(wc -l <"$list") - 6)) more in $dir/Testing/Temporary/LastTestsFailed.log"
      break
    fi
    echo "FAILED ($phase): $name"
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Testing: / { inside = (substr($0, index($0, "Testing: ") + 9) == name); next }
      inside && /^<end of output>/ { inside = 0 }
      inside' "$dir/Testing/Temporary/LastTest.log" |
      grep -v -E '^\[h26[45] @|^\[libx264 @' |
      awk '/^crash: signal/ { left = 40 }
           /: Failure$|ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|^\[  FAILED/ {
             if (left < 8) left = 8 }
           left > 0 { print; left-- }' | head -n 28 | cut -c1-240 | sed 's/^/  /'
  done <"$list"
}

# The build folder of a phase.
preset_of() {
  case "$1" in
    normal) echo relwithdebinfo ;;
    *) echo "$1" ;;
  esac
}

# compile PHASE: configures and builds the phase's folder, all output to build/build-PHASE.log, and
# writes the seconds it took to build/build-PHASE.seconds.
compile() {
  local phase="$1" preset configure=(-DKELO_LINE_TABLES_ONLY=ON) build_args=()
  preset=$(preset_of "$phase")
  case "$phase" in
    normal) configure+=(-DKELO_WARNINGS_AS_ERRORS=ON) ;;
    asan) build_args=(--target all_tests) ;;
    tsan) build_args=(--target threaded_tests) ;;
  esac
  local log="build/build-$phase.log" started=$SECONDS rc
  cmake --preset "$preset" "${configure[@]}" >"$log" 2>&1 &&
    cmake --build "build/$preset" -j "$jobs" "${build_args[@]}" >>"$log" 2>&1
  rc=$?
  # The TSan phase's gateway simulator is the plain build's (see the phase below): built here, with
  # the normal phase's settings, so that the normal build later finds its part done.
  if [[ "$phase" == tsan && "$rc" == 0 ]]; then
    cmake --preset relwithdebinfo -DKELO_LINE_TABLES_ONLY=ON -DKELO_WARNINGS_AS_ERRORS=ON >>"$log" 2>&1 &&
      cmake --build build/relwithdebinfo -j "$jobs" --target gateway_sim >>"$log" 2>&1
    rc=$?
  fi
  echo "$((SECONDS - started))" >"build/build-$phase.seconds"
  return $rc
}

# prebuild PHASE...: starts the builds of later phases, one after another in one background job,
# while this phase's tests run. The job runs at idle priority (SCHED_IDLE, or nice 19 where that
# cannot be set), so it takes only the CPU the tests leave: most tests wait on sockets and timers.
declare -A build_pid=()
prebuild() {
  local phase todo=()
  for phase in "$@"; do
    [[ -n "${build_pid[$phase]:-}" ]] || todo+=("$phase")
  done
  ((${#todo[@]})) || return
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1
    for phase in "${todo[@]}"; do
      compile "$phase"
      echo $? >"build/build-$phase.rc"
    done
  ) &
  for phase in "${todo[@]}"; do build_pid[$phase]=$!; done
}

# A process and all its descendants, parents first.
process_tree() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do process_tree "$child"; done
}

# Waits for a background build job once (the job may hold the builds of several phases). Once a
# phase waits for its build, nothing else runs: the job leaves idle priority, or a busy machine
# starves it, and with it the test discovery that runs inside the build under a time limit (a
# two-core run beside a busy loop: listing a TSan test program, 0.5 s alone, passed 60 s). Best
# effort: a user without the right may not leave SCHED_IDLE, and the job then stays as it was.
declare -A job_done=()
wait_job() {
  [[ -n "${job_done[$1]:-}" ]] && return
  local pid
  for pid in $(process_tree "$1"); do chrt --other -p 0 "$pid" >/dev/null 2>&1; done
  wait "$1"
  job_done[$1]=1
}

# build PHASE: the phase's build, ended (waited for if it was started early, run now otherwise).
build() {
  local phase="$1" log="build/build-$1.log" rc
  if [[ -n "${build_pid[$phase]:-}" ]]; then
    wait_job "${build_pid[$phase]}"
    rc=$(cat "build/build-$phase.rc" 2>/dev/null || echo 1)
  else
    compile "$phase"
    rc=$?
  fi
  if [[ "$rc" != 0 ]]; then
    # The reason, at the end of the output where a shortened log still shows it.
    grep -E -A 12 'FAILED:|error:|CMake Error|No space left|Killed' "$log" | head -n 60 >&2
    echo "test.sh: $phase build failed ($(df -h --output=avail . | tail -n 1 | tr -d ' ') free on disk)" >&2
    failures+=("$phase-build"); failed=$((failed + 1))
    return 1
  fi
  local took
  took=$(cat "build/build-$phase.seconds" 2>/dev/null || echo "?")
  echo "test.sh: $phase build done ($took s building, $(grep -c '^\[' "$log") steps; log: $log)"
  timings+=("$phase build $took s")
}

# Notes how long the tests of a phase took.
timed_tests() {
  local phase="$1"; shift
  local started=$SECONDS
  "$@"
  timings+=("$phase tests $((SECONDS - started)) s")
}

# Frees the disk a finished phase used.
prune() {
  [[ "${KELO_KEEP_BUILDS:-0}" == 1 ]] || rm -rf "build/$1"
}

# Runs one fuzz target for the fuzz time on a working copy of its seed corpus; its exit code goes to
# <target>.rc beside its log.
fuzz_one() {
  local bin="$1" name work corpus args=()
  name=$(basename "$bin")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="build/fuzz/corpus-work/${name#fuzz_}"
  mkdir -p "$work"
  [[ -d "$corpus" ]] && cp -n "$corpus"/* "$work"/ 2>/dev/null
  # A target's own arguments (-max_len for those that read outside text).
  [[ -f "$bin.args" ]] && read -r -a args <"$bin.args"
  "$bin" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${args[@]}" "$work" >"build/fuzz/$name.log" 2>&1
  echo $? >"build/fuzz/$name.rc"
}

# Every test runs under ASan and UBSan, the threaded ones under TSan too; the plain build then runs
# only what the asan phase left out: the tests of other labels (interop runs, the package) or of no
# sanitizer build (the benchmarks' smoke runs) and the tests that check something only without a
# sanitizer, which the asan phase's tests list in $sanitizer_parts as they ask. A run of the normal phase alone runs all but the endurance run.
asan_labels='unit|integration|endurance'
asan_ran=''
sanitizer_parts="$here/build/sanitizer-parts.txt"
asan_tests="$here/build/asan-tests.txt"
# plain_tests DIR FILE: writes to FILE the ctest -I list of those tests of DIR that the asan phase
# did not run (listed in $asan_tests: the benchmarks' smoke runs, for one, have no sanitizer build) or
# ran only in part ($sanitizer_parts), the endurance run aside. By number: a regular expression of a
# hundred names and more passes ctest's limit and quietly matches fewer.
plain_tests() {
  local dir="$1" file="$2" numbers
  numbers=$(awk 'FILENAME == ARGV[1] { ran[$1] = 1; next }
                 FILENAME == ARGV[2] { part[$1] = 1; next }
                 match($0, /^ *Test +#[0-9]+: /) {
                   split(substr($0, RSTART, RLENGTH), head, "#")
                   split(substr($0, RSTART + RLENGTH), rest, " ")
                   if (!(rest[1] in ran) || rest[1] in part) print head[2] + 0
                 }' "$asan_tests" <(cat "$sanitizer_parts" 2>/dev/null) \
    <(ctest --test-dir "$dir" -N -LE endurance) | paste -sd ,)
  echo "0,0,0,${numbers}" >"$file"
}
# test_names DIR ARGS...: the names of the tests of DIR that ctest ARGS selects, one a line.
test_names() {
  local dir="$1"; shift
  ctest --test-dir "$dir" -N "$@" | sed -nE 's/^ *Test +#[0-9]+: ([^ ]+).*/\1/p'
}

mkdir -p build
# Every C and C++ file the repository tracks must be as .clang-format writes it (about ten seconds of
# processor time for the whole tree); a file that is not is named with what would change.
format_check() {
  local out
  out=$(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 -P "$jobs" -n 40 clang-format --dry-run 2>&1)
  if [[ -n "$out" ]]; then
    grep -E '^[^ ].*: (warning|error):' <<<"$out" | sed -E 's/:[0-9]+:[0-9]+: .*//' | sort -u | sed 's/^/not formatted: /'
    echo "test.sh: format check failed; clang-format -i <file> formats a file"
    failed=$((failed + 1)); failures+=("format")
  else
    echo "test.sh: format check passed"; passed=$((passed + 1))
  fi
}
# No log file may be tracked: the library's RunInfo_<date>.txt and kelo_daily_<date>.txt and any *.log
# are what a run leaves behind, never sources. Each one tracked is named.
tracked_logs_check() {
  local out
  out=$(git ls-files -- '*.log' '*RunInfo*.txt' '*kelo_daily*.txt')
  if [[ -n "$out" ]]; then
    sed 's/^/tracked log file: /' <<<"$out"
    echo "test.sh: tracked log check failed; git rm --cached <file> untracks a file"
    failed=$((failed + 1)); failures+=("tracked logs")
  else
    echo "test.sh: tracked log check passed"; passed=$((passed + 1))
  fi
}
if [[ -z "${KELO_TEST_PHASES:-}" || "${KELO_FORMAT_CHECK:-}" == 1 ]]; then
  format_check
  tracked_logs_check
fi

read -r -a phase_list <<<"$phases"
for i in "${!phase_list[@]}"; do
  phase="${phase_list[$i]}"
  echo "=== test.sh: phase $phase ($(df -h --output=avail . | tail -n 1 | tr -d ' ') free on disk) ==="
  case "$phase" in
    normal|asan|tsan|fuzz) ;;
    *) echo "test.sh: unknown phase $phase" >&2; failed=$((failed + 1)); failures+=("$phase"); continue ;;
  esac
  if ! build "$phase"; then
    prune "$(preset_of "$phase")"
    continue
  fi
  # Only beside the sanitizer phases: a build beside the normal phase's tests has made their delay and
  # picture checks fail on two cores, and the fuzz runs take every core. Beside the last sanitizer
  # phase every later phase is built (the normal phase's build waits for the whole job, so nothing
  # builds beside its tests).
  if [[ "$phase" == asan || "$phase" == tsan ]]; then
    later=("${phase_list[@]:$((i + 1))}")
    if [[ "${later[0]:-}" == asan || "${later[0]:-}" == tsan ]]; then
      prebuild "${later[0]}"
    elif ((${#later[@]})); then
      prebuild "${later[@]}"
    fi
  fi
  case "$phase" in
    normal)
      if [[ -n "$asan_ran" ]]; then
        plain_tests build/relwithdebinfo build/plain-tests.txt
        echo "test.sh: normal phase: $(tr ',' '\n' <build/plain-tests.txt | tail -n +4 | grep -c .) tests the asan phase left out or checked only in part"
        timed_tests normal run_ctest normal build/relwithdebinfo -I "$here/build/plain-tests.txt"
      else
        timed_tests normal run_ctest normal build/relwithdebinfo -LE endurance
      fi ;;
    asan)
      rm -f "$sanitizer_parts"
      # On fewer than four cores three tests a build job: the asan tests left half of two cores to
      # the tsan build beside them (most wait out timers, and a test against the testbed counts
      # as two), and their time limits are scaled for the sanitizer and the small machine.
      all_test_jobs=$test_jobs
      ((jobs < 4)) && test_jobs="${KELO_TEST_JOBS:-$((3 * jobs))}"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 KELO_SANITIZER_PARTS_FILE="$sanitizer_parts" \
        timed_tests asan run_ctest asan build/asan -L "$asan_labels"
      test_jobs=$all_test_jobs
      test_names build/asan -L "$asan_labels" >"$asan_tests" && asan_ran=1 ;;
    tsan)
      # ThreadSanitizer slows every thread of a test and its peers many times over: two tests more
      # than the build jobs, not twice as many, so that the peers' own time limits hold. Fewer left
      # the cores more than half idle on two cores, the tests waiting out their timers.
      # The gateway simulator is a testbed peer, not the code under test: instrumented, it answered
      # subscriptions after the engine's 3 s limit on two loaded cores. The plain build's stands in.
      all_test_jobs=$test_jobs
      test_jobs="${KELO_TEST_JOBS:-$((jobs + 2))}"
      KELO_GATEWAY_SIM_BIN="${KELO_GATEWAY_SIM_BIN:-$here/build/relwithdebinfo/testbed/gateway_sim/gateway_sim}" \
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/scripts/tsan.supp" \
        timed_tests tsan run_ctest tsan build/tsan -L threaded
      test_jobs=$all_test_jobs ;;
    fuzz)
      fuzz_started=$SECONDS
      # The targets run side by side, as many at once as there are build jobs; each writes its own
      # log and the results are read in name order when all have ended.
      fuzz_bins=()
      for bin in build/fuzz/fuzz/fuzz_*; do
        [[ -x "$bin" ]] || continue
        while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
        fuzz_bins+=("$bin")
        fuzz_one "$bin" &
      done
      wait
      for bin in "${fuzz_bins[@]}"; do
        name=$(basename "$bin")
        if [[ "$(cat "build/fuzz/$name.rc" 2>/dev/null)" == 0 ]]; then
          echo "fuzz $name: ok (${fuzz_seconds}s)"; passed=$((passed + 1))
        else
          echo "fuzz $name: FAILED"; tail -n 40 "build/fuzz/$name.log"
          failed=$((failed + 1)); failures+=("fuzz:$name")
        fi
      done
      timings+=("fuzz runs $((SECONDS - fuzz_started)) s") ;;
  esac
  prune "$(preset_of "$phase")"
done
# A build started early whose phase never came (its predecessor's build failed, say) is waited for.
wait

echo
printf 'time: %s\n' "${timings[@]}" "whole run $((SECONDS - run_start)) s"
ccache -s 2>/dev/null | grep -Ei 'hits|misses|cache size' | sed 's/^/ccache: /'
if ((${#failures[@]})); then
  echo "test.sh: failures in: ${failures[*]}"
fi
for digest in "${digests[@]}"; do
  cat "$digest"
done
# The names once more, a line each, where the end of a long output still shows them all.
for digest in "${digests[@]}"; do
  grep -E '^FAILED \(|^  … and ' "$digest"
done
echo "summary: $passed passed, $failed failed"
[[ $failed -eq 0 && ${#failures[@]} -eq 0 ]]
