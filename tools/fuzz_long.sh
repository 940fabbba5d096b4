#!/usr/bin/env bash
# The long fuzzing run: each program for a while, in parallel jobs, growing a corpus of its own
# under build-fuzz/corpus/<program> (seeded from tests/fuzz/corpus). Prints per program the inputs
# executed, the coverage reached and the findings; findings are kept in build-fuzz/findings.
#   tools/fuzz_long.sh [seconds per program, default 600] [jobs per program, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-1}
programs=(ip_rule_fuzz path_mapping_fuzz ftp_command_fuzz sftp_packet_fuzz http_request_fuzz
          xml_load_fuzz)
if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTULF_FUZZ=ON >/dev/null
fi
cmake --build build-fuzz -j "${TULF_BUILD_JOBS:-$(nproc)}" --target fuzz_targets
root=$PWD
mkdir -p build-fuzz/findings build-fuzz/logs
for program in "${programs[@]}"; do
  corpus="$root/build-fuzz/corpus/$program"
  mkdir -p "$corpus"
  cp -n "$root/tests/fuzz/corpus/$program/"* "$corpus/"
  log="$root/build-fuzz/logs/$program.log"
  echo "== $program: $seconds s x $jobs"
  status=0
  "$root/build-fuzz/tests/fuzz/$program" -max_total_time="$seconds" -jobs="$jobs" \
    -workers="$jobs" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$root/build-fuzz/findings/$program-" "$corpus" >"$log" 2>&1 || status=$?
  # With -jobs the workers log to fuzz-<n>.log in the working directory.
  for worker in fuzz-*.log; do
    [[ -f $worker ]] && cat "$worker" >>"$log" && rm -f "$worker"
  done
  grep -E '^stat::number_of_executed_units' "$log" | awk '{s += $2} END {print "executions:", s}'
  grep -E '^#[0-9]+.*cov:' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' || true
  echo "corpus files: $(ls "$corpus" | wc -l)"
  [[ $status -ne 0 ]] && echo "FINDING (exit $status), see $log and build-fuzz/findings"
done
ls build-fuzz/findings
