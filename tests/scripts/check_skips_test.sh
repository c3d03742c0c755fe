#!/usr/bin/env bash
# scripts/check-skips against CTest reports: a run with a skipped or
# not-run test fails unless NORVO_ALLOW_SKIPS=1; a clean run passes.
set -u
check="$1/scripts/check-skips"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

report() {  # report FILE STATUS...
  local file=$1; shift
  { echo '<?xml version="1.0" encoding="UTF-8"?>'; echo '<testsuite name="t" tests="2">'
    local i=0
    for status in "$@"; do
      i=$((i + 1))
      echo "  <testcase name=\"Suite.Case$i\" classname=\"Suite.Case$i\" time=\"0.1\" status=\"$status\">"
      [ "$status" = notrun ] && echo '    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
      echo '  </testcase>'
    done
    echo '</testsuite>'; } >"$file"
}

passed=0 failed=0
expect() {  # expect NAME WANTED_STATUS COMMAND...
  local name=$1 want=$2; shift 2
  "$@" >/dev/null 2>&1
  local got=$?
  if { [ "$want" = 0 ] && [ "$got" = 0 ]; } || { [ "$want" != 0 ] && [ "$got" != 0 ]; }; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); echo "FAILED: $name (exit $got)"
  fi
}

report "$dir/clean.xml" run run
report "$dir/skipped.xml" run notrun
expect "every test ran" 0 env -u NORVO_ALLOW_SKIPS "$check" "$dir/clean.xml"
expect "a skipped test fails the run" 1 env -u NORVO_ALLOW_SKIPS "$check" "$dir/skipped.xml"
expect "a skip counts even when NORVO_ALLOW_SKIPS is not exactly 1" 1 env NORVO_ALLOW_SKIPS=yes "$check" "$dir/skipped.xml"
expect "NORVO_ALLOW_SKIPS=1 lets it through" 0 env NORVO_ALLOW_SKIPS=1 "$check" "$dir/skipped.xml"
expect "a missing report is an error" 1 "$check" "$dir/none.xml"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
