#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Installs nothing when everything is present. The Mono
# packages (embedding runtime, its headers, the C# compiler) let the build host .NET functions (ZV_WITH_MONO). The
# benchmarks build in the test command too: the benchmark library and the peers' client libraries (SQLite, libpq).
#   --bench   also the PostgreSQL 15 server (a private cluster, started by scripts/bench.sh to run the benchmarks)
set -euo pipefail
packages=(g++ cmake ninja-build ccache lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev liblz4-dev libpcre2-dev libicu-dev libssl-dev libsqlite3-dev libsystemd-dev
          libmicrohttpd-dev libgnutls28-dev libcurl4-openssl-dev libxml2-dev libpq-dev
          libmono-2.0-dev mono-runtime mono-mcs)
if [ "${1:-}" = "--bench" ]; then
  packages+=(postgresql-15)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
