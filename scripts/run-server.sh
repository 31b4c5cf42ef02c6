#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the server in the foreground on its default
# home folder (TCP port 16000 on the first start). Ctrl-C stops it. Further arguments go to zvServer (see /HELP).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zvServer
exec "$build/zvServer" /INTERACTIVE "$@"
