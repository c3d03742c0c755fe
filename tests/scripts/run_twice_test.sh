#!/usr/bin/env bash
# scripts/run started a second time while the first one's client runs, in the
# same home: the second builds nothing, starts no second dev service, hands
# the launch to the running client in one line and exits 0.
#   run_twice_test.sh SOURCE_DIR BUILD_DIR PORT
# The real script runs in a copy of the project whose build/ holds the built
# programs; installing and building are stood in for (they are no-ops on a
# built tree and would only slow the test).
set -u
source_dir=$1 build_dir=$2 port=$3
if [ -z "${DISPLAY:-}" ]; then echo "SKIP: no display"; exit 77; fi

dir=$(mktemp -d)
first_pid=
cleanup() {
  if [ -n "$first_pid" ] && kill -0 "$first_pid" 2>/dev/null; then
    # The first run is its own process group: it, its client and its service.
    kill -- "-$first_pid" 2>/dev/null
    wait "$first_pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

root=$dir/root
mkdir -p "$root/scripts" "$root/build" "$dir/bin" "$dir/home/Documents" "$dir/runtime"
chmod 700 "$dir/runtime"
cp "$source_dir/scripts/run" "$root/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$dir/bin/cmake"
chmod +x "$root/scripts/install-deps" "$dir/bin/cmake"
for program in norvo norvo-dev-service; do ln -s "$build_dir/$program" "$root/build/$program"; done
echo "NORVO_DEV_PORT:STRING=$port" >"$root/build/CMakeCache.txt"

export PATH="$dir/bin:$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export QT_QPA_PLATFORM=xcb
unset NORVO_ALLOW_MULTIPLE_INSTANCES

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

# Lines of a file, waited for (bounded).
wait_for() {  # wait_for FILE TEXT SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Processes (of this user) serving the copy's data folder.
services_on_folder() {
  local n=0 p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF -- "--data-dir $root/build/dev-service-data" && n=$((n + 1))
  done
  echo "$n"
}

setsid "$root/scripts/run" >"$dir/first.log" 2>&1 &
first_pid=$!
if ! wait_for "$dir/first.log" "[host] main window ready" 60; then
  echo "FAILED: the first run did not bring up its client"; cat "$dir/first.log"; exit 1
fi

status=0
timeout 60 "$root/scripts/run" >"$dir/second.out" 2>&1 || status=$?
check "the second run exits 0 (it exited $status)" test "$status" = 0
check "the second run prints one line" test "$(wc -l <"$dir/second.out")" = 1
check "the second run says the client already runs" grep -q "already running" "$dir/second.out"
check "one dev service on the data folder" test "$(services_on_folder)" = 1
check "the running client hears of the launch" wait_for "$dir/first.log" "launch handed over by a second instance" 20
if [ "$failed" -gt 0 ]; then
  echo "--- second run:"; cat "$dir/second.out"; echo "--- first run:"; tail -n 40 "$dir/first.log"
fi

# The running client quits as a person would end it; its run ends with it.
timeout 30 "$root/build/norvo" --quit >/dev/null 2>&1
ended() {
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$first_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
check "the first run ends when its client quits" ended
check "no dev service outlives its run" test "$(services_on_folder)" = 0

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
