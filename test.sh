#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
scripts/build.sh
# Many unit tests wait on timers and sockets, so a small machine still runs four at once.
jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$((jobs < 4 ? 4 : jobs))"

# The fuzz programs build at the lowest priority beside the end-to-end files, which mostly wait
# on daemons and browsers, and then run briefly over their seed corpora (tools/fuzz_long.sh is
# the long run).
if [[ -d tests/e2e ]] && compgen -G "tests/e2e/test_*.py" >/dev/null; then
  /usr/bin/python3 tests/e2e/run_files.py --beside "tests/fuzz/run.sh --build-only"
fi
tests/fuzz/run.sh
