#!/usr/bin/env bash
# Builds the program (installing what is missing first) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIX_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target norvu-pellix
exec build/release/norvu-pellix "$@"
