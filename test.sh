#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"

if [[ -d tests/e2e ]] && compgen -G "tests/e2e/test_*.py" >/dev/null; then
  /usr/bin/python3 -m pytest -q tests/e2e
fi

# The fuzz programs, briefly, over their seed corpora (tools/fuzz_long.sh is the long run).
tests/fuzz/run.sh
