#!/bin/sh
# Runs the service tests in a Wine prefix of their own, so that the service
# they register never reaches the shared prefix, and ends that prefix's
# wineserver and removes it whatever happens.
set -u
prefix="$(mktemp -d "${TMPDIR:-/tmp}/qhr-service-prefix-XXXXXX")"
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
    WINEPREFIX="$prefix" wineserver -w >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# Wine's background processes with their output on /dev/null, so that they do
# not hold the test's output open.
wineboot -i >/dev/null 2>&1 </dev/null || { echo "service test: wineboot failed" >&2; exit 1; }
# In the session that made the prefix, Wine's manager times out the starts
# of new services (their dispatcher cannot open the service); in a session
# begun afresh it starts them.
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
wineboot >/dev/null 2>&1 </dev/null || { echo "service test: wineboot failed" >&2; exit 1; }
# Bounded below CTest's limit, so that the clean-up still runs.
timeout 150 wine "$@"
status=$?
cleanup
trap - EXIT
exit "$status"
