#!/usr/bin/env bash
# Benchmarks the Release build of the service against nginx and a Node.js
# peer on loopback, prints one table and writes build/bench/results.json.
#
#   bench/run.sh           in this network namespace (port 8080 must be free)
#   bench/run.sh --netns   in a private network namespace of its own (root)
#
# KELVRA_BIN=path/to/kelvra measures that binary in place of the Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench
mkdir -p "$out"

if [ "${1:-}" != --inside ]; then
  # Installs need the network, so they come before any private namespace.
  scripts/install-deps.sh run
  missing=()
  command -v ab >/dev/null 2>&1 || missing+=(apache2-utils)
  command -v nginx >/dev/null 2>&1 || missing+=(nginx-light)
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v ip >/dev/null 2>&1 || missing+=(iproute2)
  command -v cc >/dev/null 2>&1 || missing+=(gcc)
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    # No package's service is started: only the programs are used here.
    "${sudo[@]}" bench/without_service_starts.sh /usr/sbin/policy-rc.d \
      env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends "${missing[@]}"
  fi
  if [ -z "${KELVRA_BIN:-}" ]; then
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_TESTS=OFF >/dev/null
    cmake --build build/release -j "$(nproc)" >/dev/null
  fi
  cc -O2 -Wall -Wextra -o "$out/loadgen" bench/loadgen.c -lpthread
  if [ "${1:-}" = --netns ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
    exec "${sudo[@]}" unshare -n sh -c 'ip link set lo up && exec "$0" --inside' "$0"
  fi
fi

bin=${KELVRA_BIN:-build/release/kelvra}
[ -x "$bin" ] || { echo "no service binary at $bin" >&2; exit 1; }

# Refuse to start next to something else on the service's fixed port (or on
# the ports of the other two), whoever it is.
for port in 8080 8081 8082 8083; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Port $port is in use here: stop what listens there, or run" >&2
    echo "  bench/run.sh --netns   (a private network namespace)" >&2
    exit 1
  fi
done

# Whatever happens, nothing started here outlives the run.
cleanup() {
  if [ -f "$out/pids" ]; then
    while read -r pid; do
      [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done <"$out/pids"
    rm -f "$out/pids"
  fi
}
trap cleanup EXIT INT TERM

node bench/bench.js "$bin" "$out/loadgen" page/console.html "$out"
