#!/bin/sh
# Runs a test command whose exit status 77 means "cannot run here" (ctest's SKIP_RETURN_CODE). With
# CI set (non-empty) that is a failure instead, like TD_REQUIREMENT_MISSING() in requirement.h:
# a CI machine must be able to run every test.
"$@"
status=$?
if [ "$status" -eq 77 ] && [ -n "${CI:-}" ]; then
  echo "CI is set, so a missing requirement fails the test" >&2
  exit 1
fi
exit "$status"
