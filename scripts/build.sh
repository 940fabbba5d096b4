#!/usr/bin/env bash
# Configures (once) and builds the project with Ninja into ./build: the targets named as
# arguments (e.g. tulfserver Search), or everything without arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja
fi
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build build -j "${TULF_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
