#!/usr/bin/env bash
# The main job: builds the library and runs it for real under Wine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/build.sh >/dev/null
bash tests/system/wine-server.sh start
trap 'bash tests/system/wine-server.sh stop' EXIT
./cmake/wine-run.sh build/win32/bin/kavdemo.exe "$@"
