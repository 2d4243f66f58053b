# Sourced by the hub benchmarks: start_seeded_hub <name> <build dir> seeds a fresh root
# directory with bench/hub/hub_seed (one network of 254 registered peers) and starts the hub on
# a free loopback port, pinned to CPUs 2-3. It sets dir (the root directory, with hub.log), key
# (a peer's API key), port and hub_pid, and removes them all when the script exits.
start_seeded_hub() {
  local name="$1" build="$2"
  local hub="$build/cmd/hub/hub" seed="$build/bench/hub/hub_seed" bin
  for bin in "$hub" "$seed"; do
    [ -x "$bin" ] || { echo "$name: $bin is missing (build $build first)" >&2; exit 1; }
  done
  dir="$(mktemp -d)"
  hub_pid=""
  trap stop_seeded_hub EXIT
  key="$("$seed" "$dir" 2>/dev/null)"
  # A free port: one that nobody answers on, and on which the hub then stays up.
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    listening "$port" && continue
    taskset -c 2-3 "$hub" -root-dir "$dir" -listen "127.0.0.1:$port" 2>"$dir/hub.log" &
    hub_pid=$!
    for _ in $(seq 100); do
      listening "$port" && break
      kill -0 "$hub_pid" 2>/dev/null || break
      sleep 0.05
    done
    listening "$port" && kill -0 "$hub_pid" 2>/dev/null && break
    wait "$hub_pid" 2>/dev/null || true
    hub_pid=""
  done
  [ -n "$hub_pid" ] || { echo "$name: the hub did not start" >&2; cat "$dir/hub.log" >&2; exit 1; }
}

stop_seeded_hub() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# unexpected_requests prints the first of the hub's request lines that are neither a
# fetch-state answer (200, 304) nor a registration: what went wrong during the run.
unexpected_requests() {
  grep -E '"[A-Z]+ [^ ]+ HTTP/[0-9.]+" [0-9]{3} ' "$dir/hub.log" |
    grep -v '"GET /peer/fetch-state/ HTTP/1.1" \(200\|304\) ' |
    grep -v '"POST /peer/init/' | head -20 >&2 || true
}
