#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; they print figures and never fail on a time.
#   bash scripts/bench.sh [NAME...]   NAME: a benchmark to build and run alone (wire for zv_bench_wire); all without
#   ZV_BUILD_JOBS=N                   compile jobs of the build (default: the cores this process may use)
#
# The wire benchmark's server and peer run beside it on loopback only: the server executable zvServer in the
# foreground on a temporary home folder (its work settings file: the TCP/IPv4 transport on 127.0.0.1 and a free port;
# the engine with 64 MB of cache, commits fail-safe only when the client asks, the secure option off, so that a log-in
# needs no stored user) and a private PostgreSQL 15 cluster (initdb in a temporary folder, listening on 127.0.0.1 at a
# free port, password authentication over TCP, TLS on with a certificate made at start, run as the postgres user when
# this script runs as root; its shared buffers as large as the engine's cache, 64 MB); the road's and the security benchmarks' servers (zvServer too) are
# started by the benchmark itself. Both are stopped when the script ends, however it ends.
# Without PostgreSQL the wire benchmark reports the peer as unavailable.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --bench
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=ON >/dev/null
targets=()
for name in "$@"; do targets+=("zv_bench_$name"); done
# As many compile jobs as this process may use cores (nproc honours taskset), or ZV_BUILD_JOBS: ninja's own default
# of two more than the machine's cores crowds a shared machine.
cmake --build "$build" -j "${ZV_BUILD_JOBS:-$(nproc)}" ${targets[@]+--target "${targets[@]}"}

work=$(mktemp -d "${TMPDIR:-/tmp}/zvBench.XXXXXX")
server_pid=""
pg_data=""
pg_run=()
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$pg_data" ]; then
    "${pg_run[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# zvServer, when the wire benchmark runs: ready once it printed its listening line.
run_wire=0
if [ ${#targets[@]} -eq 0 ]; then run_wire=1; fi
for t in ${targets[@]+"${targets[@]}"}; do [ "$t" = zv_bench_wire ] && run_wire=1; done
if [ "$run_wire" -eq 1 ] && [ -x "$build/zvServer" ] && wire_port=$(free_port); then
  server_home="$work/zvServer"
  mkdir -p "$server_home" "$work/xdg"
  printf '%s\n' "[TCPIPv4Transport]" "Active_Value=1" "ListenAddresses_Value=127.0.0.1" "Port_Value=$wire_port" \
    "RespondToBroadcasts_Value=0" "[ServerEngine]" "MaxRAM_Value=64" "OptionsCount_Value=0" \
    >"$server_home/zvServer.zvdbworksettings"
  env -u INVOCATION_ID -u NOTIFY_SOCKET XDG_DATA_HOME="$work/xdg" "$build/zvServer" /INTERACTIVE "/CONFIG:$server_home" \
    </dev/null >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  listening=0
  for _ in $(seq 1 1200); do
    if grep -q "^Listening on TCP/IPv4 127.0.0.1:$wire_port\$" "$work/server.out" 2>/dev/null; then
      listening=1
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$listening" -eq 1 ]; then
    export ZV_WIRE_PORT="$wire_port"
  else
    echo "zvServer did not start; the wire benchmark starts its own" >&2
    tail -n 20 "$work/server.out" "$work/server.err" >&2 || true
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
fi

# The private PostgreSQL cluster.
pg_bin=""
if command -v pg_config >/dev/null 2>&1 && [ -x "$(pg_config --bindir)/initdb" ]; then
  pg_bin=$(pg_config --bindir)
elif [ -x /usr/lib/postgresql/15/bin/initdb ]; then
  pg_bin=/usr/lib/postgresql/15/bin
fi
if [ -n "$pg_bin" ] && pg_port=$(free_port); then
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$work"
    pg_run=(runuser -u postgres --)
  fi
  mkdir -p "$work/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres "$work/pg"
  # Connections over TCP authenticate with a password (SCRAM), as a client of a secured server would.
  pg_password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  printf '%s\n' "$pg_password" >"$work/pg/pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres "$work/pg/pwfile"
  # TLS is on with a certificate made now (the peer of the HTTPS transport connects with sslmode=require; the other
  # TCP runs keep sslmode=disable, so that their figures stay those of plain TCP).
  pg_ssl=()
  if command -v openssl >/dev/null 2>&1 &&
     openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" -keyout "$work/pg/server.key" \
       -out "$work/pg/server.crt" >"$work/openssl.log" 2>&1; then
    chmod 600 "$work/pg/server.key"
    [ "$(id -u)" -eq 0 ] && chown postgres "$work/pg/server.key" "$work/pg/server.crt"
    pg_ssl=(-c ssl=on -c "ssl_cert_file=$work/pg/server.crt" -c "ssl_key_file=$work/pg/server.key")
  else
    echo "openssl could not make the cluster's certificate; PostgreSQL over TLS is unavailable" >&2
  fi
  if "${pg_run[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U bench --auth-local=trust --auth-host=scram-sha-256 \
       --pwfile="$work/pg/pwfile" --no-sync >"$work/initdb.log" 2>&1 &&
     "${pg_run[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
       -o "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories=$work/pg -c shared_buffers=64MB ${pg_ssl[*]-}" \
       start >/dev/null; then
    pg_data="$work/pg/data"
    export ZV_BENCH_PG="host=127.0.0.1 port=$pg_port user=bench password=$pg_password dbname=postgres sslmode=disable"
    if [ ${#pg_ssl[@]} -gt 0 ]; then
      export ZV_BENCH_PG_TLS="host=127.0.0.1 port=$pg_port user=bench password=$pg_password dbname=postgres sslmode=require"
    fi
    # The same cluster over its Unix socket in its folder (local connections trust the user), the peer of the
    # local-socket transport.
    export ZV_BENCH_PG_SOCKET="host=$work/pg port=$pg_port user=bench dbname=postgres"
  else
    echo "PostgreSQL did not start; the wire benchmark reports it as unavailable" >&2
    cat "$work/initdb.log" "$work/pg/server.log" 2>/dev/null | tail -n 20 >&2 || true
  fi
else
  echo "PostgreSQL 15 is not installed; the wire benchmark reports it as unavailable" >&2
fi

if [ ${#targets[@]} -eq 0 ]; then
  for b in "$build"/bench/zv_bench_*; do [ -x "$b" ] && "$b"; done
else
  for t in "${targets[@]}"; do "$build/bench/$t"; done
fi
