#!/bin/bash
# Builds the daemon and runs it on this machine with the simulated
# instrument: makes a sandbox (kept in build/sandbox, or $VANTOREL_ROOT),
# starts the simulated peers and the daemon in the foreground, and prints
# what is ready as it becomes ready. Type "quit" or press Ctrl-C to stop it
# in order; exits with the daemon's status. With VANTOREL_BUILD naming a
# build folder, its programs are used as they are and nothing is built.
set -euo pipefail
cd "$(dirname "$0")"

if [ -n "${VANTOREL_BUILD:-}" ]; then
    bin=$VANTOREL_BUILD
else
    bin=build
    tools/install-deps
    echo "run.sh: configuring the build in build/"
    # ccache, where installed, makes a later build of the same sources quick.
    launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
    # Only what runs here: the daemon, its client and the simulated peers
    # (./test.sh builds the tests and the benchmarks).
    echo "run.sh: building the daemon, its client and the simulated peers"
    cmake --build build -j"$(nproc)" --target run-programs
fi

export VANTOREL_ROOT=${VANTOREL_ROOT:-$PWD/build/sandbox}
tools/make-sandbox "$VANTOREL_ROOT" >/dev/null
# A first run: the whole instrument measuring (data simulate mode 0, three
# channels, motors enabled so the head homes at start-up), a record every
# 100 m, a stick in, and a road of grey asphalt with a white and a yellow
# line. Marks count as valid from 50 (the asphalt reads 30). Settings and a
# scene already in the sandbox are kept as they are.
cfg=$VANTOREL_ROOT/home/debian/config_files
if [ ! -d "$cfg" ]; then
    (umask 077; mkdir -p "$cfg")
    printf 'SSDC 0\nRTHRWhiteValidmin 50\nRTHRYellowValidmin 50\n' > "$cfg/retro_settings.txt"
    echo "SNCH 3" > "$cfg/hardware_settings.txt"
    printf 'SMVL 4\nSMAC 40\nSMOE 1\n' > "$cfg/motor_settings.txt"
    echo "RDSI 0.100" > "$cfg/data_recording_settings.txt"
    echo "run.sh: new settings: measuring (SSDC 0), three channels (SNCH 3), motors on (SMOE 1)," \
         "a record every 0.100 km (RDSI), valid from 50 (RTHR...Validmin)"
fi
mkdir -p "$VANTOREL_ROOT/sim/usb"
if [ ! -e "$VANTOREL_ROOT/sim/scene.txt" ]; then
    cat > "$VANTOREL_ROOT/sim/scene.txt" <<'SCENE'
# Grey asphalt (30 counts on every channel) with two lines: white, 10 cm
# wide at 0.30 m across the band, and yellow (no blue of its own), 15 cm
# wide at 0.70 m, darker than the white. With the asphalt's counts added,
# the unit's default colour matrix classes them "White" and "Yellow".
stripe 0.30 0.10 413 378 119
stripe 0.70 0.15 243 213 0
road 30 30 30
SCENE
    echo "run.sh: new scene: grey asphalt with a white and a yellow line (sim/scene.txt)"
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
"$bin/ubx-sim" --root "$VANTOREL_ROOT" --speed 25 >"$VANTOREL_ROOT/sim/ubx-sim.out" 2>&1 &
peers+=($!)
# The camera and the video recorder's runner (see the README).
"$bin/camera-sim" --root "$VANTOREL_ROOT" >"$VANTOREL_ROOT/sim/camera-sim.out" 2>&1 &
peers+=($!)
"$bin/recorder-runner" --root "$VANTOREL_ROOT" >"$VANTOREL_ROOT/sim/recorder-runner.out" 2>&1 &
peers+=($!)

out=$VANTOREL_ROOT/sim/vantorel.out
echo "Sandbox: $VANTOREL_ROOT"
echo "Scene: $VANTOREL_ROOT/sim/scene.txt (change it while the daemon runs)"
echo "Daemon output: $out"
echo "JSON ports: read TCP 55553, write TCP 55552, plot stream UDP 55554;"
echo "  e.g. $bin/vantorel-client get SNCH SYSN  or  $bin/vantorel-client watch"
echo "Status page TCP 44444, debug console TCP 55555, debug output TCP 44449:"
echo "  $bin/vantorel-client -t 5 status   $bin/vantorel-client console 'SLAL?'"
echo "Files: the stick in $VANTOREL_ROOT/sim/usb (Vantorel_Data, Vantorel_Log,"
echo "  Vantorel_Videos), commands in sim/commands.log, the head in sim/head.txt"
echo "Type quit (or press Ctrl-C) to stop."

# What is ready, as it becomes ready; then the stop's progress.
: > "$out"
tools/run-summary "$VANTOREL_ROOT" "$bin/vantorel-client" "$out" &
summary=$!
peers+=($summary)

# Ctrl-C reaches the daemon, which shuts down in order; the script waits.
trap ':' INT
status=0
"$bin/vantorel" "$@" >>"$out" || status=$?
# The summary prints the stop's last line within a second.
for _ in $(seq 20); do
    kill -0 "$summary" 2>/dev/null || break
    sleep 0.1
done
exit "$status"
