#!/usr/bin/env bash
# The agent's main job, end to end on this machine with no account and no internet:
# installs what is needed, builds, starts the local sandbox (control plane + relay
# node + a game-server stand-in), links the agent with a real `claim`, adds a tunnel,
# runs the agent, and sends a player's bytes through the relay's public port to the
# local server and back. Stops everything it started, whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${CRV_BUILD_DIR:-build}
step() { printf '\n== %s\n' "$*"; }

step "building"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target corvane-relay-agent corvane-relay-sandbox
agent="$build/corvane-relay-agent"
sandbox="$build/tests/corvane-relay-sandbox"

work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

step "starting the sandbox (control plane, relay node with TLS, local echo server)"
"$sandbox" --echo >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/sandbox.log" && break; sleep 0.1; done
cat "$work/sandbox.log"
api=$(sed -n 's/^control plane: //p' "$work/sandbox.log")
echo_port=$(sed -n 's/^local echo server: tcp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sandbox.log")
udp_echo_port=$(sed -n 's/^local echo server: .* udp 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sandbox.log")
[[ -n "$api" && -n "$echo_port" ]] || { echo "sandbox did not start" >&2; exit 1; }

# As root the identity file must sit in a protected directory named corvane-relay.
config="$work/corvane-relay/agent.json"
export CRV_RELAY_CACHE_DIR="$work"

step "corvane-relay-agent claim --api $api --config $config --name demo"
"$agent" claim --api "$api" --config "$config" --name demo

step "corvane-relay-agent tunnel add --proto tcp --port $echo_port"
"$agent" tunnel add --proto tcp --port "$echo_port" --config "$config" | tee "$work/tunnel.txt"
public=$(sed -n 's/.*Players use: 127.0.0.1:\([0-9]*\).*/\1/p' "$work/tunnel.txt")
[[ -n "$public" ]] || { echo "no public port in the answer" >&2; exit 1; }

step "corvane-relay-agent tunnel list"
"$agent" tunnel list --config "$config"

step "corvane-relay-agent run (log below)"
"$agent" run --config "$config" 2>"$work/agent.log" &
pids+=($!)

step "a player sends bytes to the public port 127.0.0.1:$public"
message="hello from a player at $(date +%T)"
answer=""
for _ in $(seq 50); do
  if exec 3<>"/dev/tcp/127.0.0.1/$public" 2>/dev/null; then
    printf '%s\n' "$message" >&3
    answer=$(timeout 2 head -n 1 <&3 || true)
    exec 3<&- 3>&-
    [[ "$answer" == "$message" ]] && break
  fi
  sleep 0.2
done
echo "sent:     $message"
echo "received: $answer"

step "while the agent runs: corvane-relay-agent tunnel add --proto udp --port $udp_echo_port"
"$agent" tunnel add --proto udp --port "$udp_echo_port" --config "$config" | tee "$work/tunnel-udp.txt"
udp_public=$(sed -n 's/.*Players use: 127.0.0.1:\([0-9]*\).*/\1/p' "$work/tunnel-udp.txt")
[[ -n "$udp_public" ]] || { echo "no public port in the answer" >&2; exit 1; }

step "a player sends a datagram to the public port 127.0.0.1:$udp_public"
datagram="a datagram from a player at $(date +%T)"
udp_answer=""
for _ in $(seq 50); do
  udp_answer=$(printf '%s' "$datagram" | timeout 2 socat -T1 - "UDP:127.0.0.1:$udp_public" 2>/dev/null || true)
  [[ "$udp_answer" == "$datagram" ]] && break
  sleep 0.2
done
echo "sent:     $datagram"
echo "received: $udp_answer"

step "stopping the agent"
kill -INT "${pids[1]}"
wait "${pids[1]}" && echo "agent exited with status 0"
unset 'pids[1]'
cat "$work/agent.log"

if [[ "$answer" == "$message" && "$udp_answer" == "$datagram" ]]; then
  step "done: the players' bytes (TCP and UDP) crossed the relay and the agent to the local servers and back"
else
  step "FAILED: the player's bytes did not come back" >&2
  exit 1
fi
