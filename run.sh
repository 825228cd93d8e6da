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
# A first run: the whole instrument measuring (data simulate mode 0, three
# channels, motors enabled so the head homes at start-up), a stick in, and a
# road with a white and a yellow edge line. Settings and a scene already in
# the sandbox are kept as they are.
cfg=$VANTOREL_ROOT/home/debian/config_files
if [ ! -d "$cfg" ]; then
    (umask 077; mkdir -p "$cfg")
    echo "SSDC 0" > "$cfg/retro_settings.txt"
    echo "SNCH 3" > "$cfg/hardware_settings.txt"
    printf 'SMVL 4\nSMAC 40\nSMOE 1\n' > "$cfg/motor_settings.txt"
fi
mkdir -p "$VANTOREL_ROOT/sim/usb"
if [ ! -e "$VANTOREL_ROOT/sim/scene.txt" ]; then
    cat > "$VANTOREL_ROOT/sim/scene.txt" <<'SCENE'
# A dark road with two edge lines: white, 10 cm wide at 0.30 m across the
# band, and yellow (little blue), 15 cm wide at 0.70 m, darker than the
# white. Red, green and blue counts chosen so that the unit's default colour
# matrix classes them "White" and "Yellow" (a two-stripe type measures both).
stripe 0.30 0.10 439 404 147
stripe 0.70 0.15 256 220 14
road 4 4 2
SCENE
fi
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

# Once the head has homed, switch automatic levelling on (it is off at every
# start, and a homing switches it off), as the crew does from the user
# interface.
(
    for _ in $(seq 180); do
        sleep 1
        if grep -qs "Motors Homed" "$VANTOREL_ROOT/home/debian/templogfile" \
                "$VANTOREL_ROOT/sim/usb/Vantorel_Log/logfile"; then
            build/vantorel-client set SLAL=1 >/dev/null 2>&1 && echo "run.sh: automatic levelling switched on"
            exit 0
        fi
    done
) &
peers+=($!)

echo "Sandbox: $VANTOREL_ROOT"
echo "Scene: $VANTOREL_ROOT/sim/scene.txt (change it while the daemon runs)"
echo "Log: $VANTOREL_ROOT/home/debian/templogfile (or the stick's Vantorel_Log/logfile)"
echo "JSON ports: read TCP 55553, write TCP 55552, plot stream UDP 55554;"
echo "  e.g. build/vantorel-client get SNCH SYSN  or  build/vantorel-client set SNCH=2"
echo "Status page TCP 44444, debug console TCP 55555, debug output TCP 44449:"
echo "  build/vantorel-client -t 5 status   build/vantorel-client console 'SLAL?'"
echo "Files: the stick in $VANTOREL_ROOT/sim/usb (Vantorel_Data, Vantorel_Log,"
echo "  Vantorel_Videos), commands in sim/commands.log, the head in sim/head.txt"
echo "Type quit (or press Ctrl-C) to stop."

# Ctrl-C reaches the daemon, which shuts down in order; the script waits.
trap ':' INT
status=0
build/vantorel "$@" || status=$?
exit "$status"
