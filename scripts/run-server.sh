#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the server on its default data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
if [ ! -x "$build/zvServer" ]; then
  echo "The server executable zvServer is not part of this build yet." >&2
  exit 1
fi
exec "$build/zvServer" "$@"
