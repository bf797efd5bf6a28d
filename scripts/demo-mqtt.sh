#!/usr/bin/env bash
# The gateway demo: starts a mosquitto broker of its own on a free localhost
# port, the simulated PLC on a pseudo-terminal pair, and vantor-poll as an
# MQTT gateway configured by examples/demo-gateway.json (one instance, plc1,
# of the template for the simulator with its four separate Modbus tables,
# read and written by their own functions); shows what arrives
# at the broker with mosquitto_sub, writes a set-point through the broker
# half-way, and stops everything. Usage: scripts/demo-mqtt.sh [BUILD_DIR]
# (DEMO_SECONDS sets how long it runs, default 10).
set -euo pipefail

build=${1:-build}
seconds=${DEMO_SECONDS:-10}
sim="$build/tools/sim/vantor-sim"
poll="$build/tools/poll/vantor-poll"
for tool in "$sim" "$poll"; do
    [ -x "$tool" ] || { echo "demo-mqtt: $tool is missing; run make build first" >&2; exit 1; }
done
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosquitto" ] || { echo "demo-mqtt: mosquitto is missing; run make deps" >&2; exit 1; }

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=18830
while port_taken "$port"; do port=$((port + 1)); done

dir=$(mktemp -d)
chmod 755 "$dir" # a broker started as root reads its files as user mosquitto
pids=()
cleanup() {
    # The gateway first, so that it says goodbye to a broker still there.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/mosquitto.conf"
"$mosquitto" -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
pids+=($!)
"$sim" --pty "$dir/plc" --baud 115200 --tables separate >"$dir/sim.out" 2>"$dir/sim.err" &
pids+=($!)
for _ in $(seq 100); do
    grep -q '^ready' "$dir/sim.out" 2>/dev/null && port_taken "$port" && break
    sleep 0.1
done
grep -q '^ready' "$dir/sim.out" || { echo "demo-mqtt: the simulator did not start:" >&2; cat "$dir/sim.err" >&2; exit 1; }
port_taken "$port" || { echo "demo-mqtt: the broker did not start:" >&2; cat "$dir/broker.log" >&2; exit 1; }

echo "demo-mqtt: broker on 127.0.0.1:$port, vantor-sim on $dir/plc; showing vantor/demo/# for $seconds s"
mosquitto_sub -h 127.0.0.1 -p "$port" -v -t 'vantor/demo/#' -W "$seconds" &
pids+=($!)
sleep 0.3
# The file names the line and the broker; the command line points them here.
"$poll" --config examples/demo-gateway.json --device "$dir/plc" \
    --mqtt "mqtt://127.0.0.1:$port" &
pids+=($!)
sleep "$((seconds / 2))"
echo "demo-mqtt: mosquitto_pub -t vantor/demo/plc1/setpoint/set -m 21.5"
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t vantor/demo/plc1/setpoint/set -m 21.5
echo "demo-mqtt: mosquitto_pub -t vantor/demo/plc1/counter/set -m 7 (read-only)"
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -t vantor/demo/plc1/counter/set -m 7
wait "${pids[2]}" 2>/dev/null || true
