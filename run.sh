#!/bin/bash
# Builds the daemon and runs it on this machine with the simulated
# instrument: makes a sandbox (kept in build/sandbox, or $VANTOREL_ROOT),
# starts the simulated peers and the daemon in the foreground. Type "quit"
# or press Ctrl-C to stop it in order; exits with the daemon's status.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

export VANTOREL_ROOT=${VANTOREL_ROOT:-$PWD/build/sandbox}
tools/make-sandbox "$VANTOREL_ROOT" >/dev/null
# The daemon finds `node` (the KML translator's runner) on PATH: use the
# sandbox's stand-in, which records its calls in sim/translators.log.
export PATH="$VANTOREL_ROOT/sim/bin:$PATH"

peers=()
cleanup() {
    for p in "${peers[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# The u-blox receiver on <sandbox>/dev/ttyO5: a vehicle driving at 25 m/s.
build/ubx-sim --root "$VANTOREL_ROOT" --speed 25 >"$VANTOREL_ROOT/sim/ubx-sim.out" 2>&1 &
peers+=($!)
# The camera and the video recorder's runner (see the README).
build/camera-sim --root "$VANTOREL_ROOT" >"$VANTOREL_ROOT/sim/camera-sim.out" 2>&1 &
peers+=($!)
build/recorder-runner --root "$VANTOREL_ROOT" >"$VANTOREL_ROOT/sim/recorder-runner.out" 2>&1 &
peers+=($!)

echo "Sandbox: $VANTOREL_ROOT"
echo "Log: $VANTOREL_ROOT/home/debian/templogfile (or the stick's Vantorel_Log/logfile)"
echo "JSON ports: read TCP 55553, write TCP 55552, plot stream UDP 55554;"
echo "  e.g. build/vantorel-client get SNCH SYSN  or  build/vantorel-client set SNCH=2"
echo "Type quit (or press Ctrl-C) to stop."

# Ctrl-C reaches the daemon, which shuts down in order; the script waits.
trap ':' INT
status=0
build/vantorel "$@" || status=$?
exit "$status"
