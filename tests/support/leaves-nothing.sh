#!/usr/bin/env bash
# Runs a test program with a temporary directory of its own (TMPDIR and
# TEST_TMPDIR) and fails when the program leaves anything there: nothing a
# test makes below /tmp may outlive its run. Usage: leaves-nothing.sh
# PROGRAM [ARGUMENT...]; exits with the program's status, or 1 for what it
# left, which is removed.
set -euo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/steerd-leaves-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
TMPDIR=$tmp TEST_TMPDIR=$tmp "$@" || status=$?
if [[ -n $(find "$tmp" -mindepth 1 -maxdepth 1) ]]; then
  echo "left behind in the temporary directory:" >&2
  find "$tmp" -mindepth 1 -maxdepth 1 -exec du -sh --apparent-size {} + >&2
  exit 1
fi
exit "$status"
