#!/usr/bin/env bash
# scripts/run hands NORVO_JOBS to the build as its job count, leaves the
# build tool's default alone when it is unset, and refuses a count that is
# not a whole number above 0 before anything is installed or built.
#   run_jobs_test.sh SOURCE_DIR
# The real script runs in an empty copy of the project: installing is stood
# in for, and a stand-in `cmake` first on PATH notes each call and fails the
# build step, so the run stops right after it.
set -u
source_dir=$1

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
root=$dir/root
mkdir -p "$root/scripts" "$dir/bin"
cp "$source_dir/scripts/run" "$root/scripts/run"
cat >"$root/scripts/install-deps" <<STUB
#!/bin/sh
echo install-deps >>"$dir/calls"
STUB
cat >"$dir/bin/cmake" <<STUB
#!/bin/sh
echo "cmake \$*" >>"$dir/calls"
[ "\$1" != --build ]
STUB
chmod +x "$root/scripts/install-deps" "$dir/bin/cmake"
export PATH="$dir/bin:$PATH"

passed=0 failed=0
# case DESCRIPTION JOBS(or "unset") EXPECTED_STATUS EXPECTED_CALLS
case_() {
  local what=$1 jobs=$2 want_status=$3 want_calls=$4 status=0
  : >"$dir/calls"
  if [ "$jobs" = unset ]; then
    env -u NORVO_JOBS "$root/scripts/run" >"$dir/out" 2>&1 || status=$?
  else
    NORVO_JOBS=$jobs "$root/scripts/run" >"$dir/out" 2>&1 || status=$?
  fi
  local calls
  calls=$(cat "$dir/calls")
  if [ "$status" = "$want_status" ] && [ "$calls" = "$want_calls" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s: status %s (wanted %s), calls:\n%s\nwanted:\n%s\noutput:\n%s\n' \
      "$what" "$status" "$want_status" "$calls" "$want_calls" "$(cat "$dir/out")"
  fi
}

configure=$'install-deps\ncmake --preset default'
build="cmake --build build"
targets="--target norvo app norvo-dev-service"
case_ "NORVO_JOBS=3 reaches the build" 3 1 "$configure"$'\n'"$build -j3 $targets"
case_ "NORVO_JOBS=12 reaches the build" 12 1 "$configure"$'\n'"$build -j12 $targets"
case_ "NORVO_JOBS=04 is 4 jobs" 04 1 "$configure"$'\n'"$build -j4 $targets"
case_ "unset: the build tool's default" unset 1 "$configure"$'\n'"$build $targets"
for bad in "" 0 00 -2 abc 3x " 3"; do
  case_ "NORVO_JOBS='$bad' is refused before anything runs" "$bad" 2 ""
done
if ! grep -q "NORVO_JOBS" "$dir/out"; then
  failed=$((failed + 1)); echo "FAILED: the refusal names NORVO_JOBS: $(cat "$dir/out")"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
