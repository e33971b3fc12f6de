#!/bin/sh
# Runs a program with a runtime directory of its own (XDG_RUNTIME_DIR), removed afterwards, so
# that programs ctest starts side by side never meet at a server's default endpoint. The
# program's exit status is passed on, and a signal that ended it ends this script too, so that
# ctest still sees a crash as one.
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavk-test-XXXXXX") || exit 1
XDG_RUNTIME_DIR=$dir "$@"
status=$?
rm -rf "$dir"
if [ "$status" -gt 128 ]; then kill -s "$(kill -l "$status")" $$; fi
exit "$status"
