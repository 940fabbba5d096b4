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
jobs=${TULF_BUILD_JOBS:-$(nproc)}
if cmake --build build -j "$jobs" "${targets[@]}"; then
  exit 0
fi
# Sources compiled in one batch share their file-local names; a newly added source whose names
# clash with another's breaks the batch. Build file by file then, and say which to list.
if grep -q '^TULF_UNITY_BUILD:BOOL=ON' build/CMakeCache.txt; then
  echo "build.sh: the batched build failed; building file by file. If the errors above are" \
       "redefinitions, add the source to TULF_UNITY_SKIP in cmake/Subsystem.cmake." >&2
  cmake -S . -B build -DTULF_UNITY_BUILD=OFF >/dev/null
  status=0
  cmake --build build -j "$jobs" "${targets[@]}" || status=$?
  # The next build batches again: one clash mended should not leave every later build slow.
  cmake -S . -B build -DTULF_UNITY_BUILD=ON >/dev/null
  exit $status
fi
exit 1
