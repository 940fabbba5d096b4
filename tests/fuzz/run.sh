#!/usr/bin/env bash
# Builds the fuzz programs with clang in build-fuzz and runs each a fixed number of inputs over
# its seed corpus (new inputs go to a scratch directory, never into the seeds). A crash, leak,
# hang or failed check stops the run with the fuzzer's report and the input that caused it.
#   tests/fuzz/run.sh [--build-only] [runs per program] [program...]
# Skips, and succeeds, when clang or its libFuzzer is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_only=0
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi
runs=${1:-3000}
shift || true
programs=("$@")
if [[ ${#programs[@]} -eq 0 ]]; then
  programs=(ip_rule_fuzz path_mapping_fuzz ftp_command_fuzz sftp_packet_fuzz http_request_fuzz
            multipart_fuzz xml_load_fuzz)
fi

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null ||
   ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "fuzz: skipped, clang with libFuzzer is not installed"
  exit 0
fi

if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTULF_FUZZ=ON >/dev/null
fi
targets=()
for program in "${programs[@]}"; do
  targets+=(--target "$program")
done
cmake --build build-fuzz -j "${TULF_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
if ((build_only)); then
  echo "fuzz: programs built"
  exit 0
fi

for program in "${programs[@]}"; do
  scratch="$probe/$program"
  mkdir -p "$scratch"
  echo "fuzz: $program, $runs inputs"
  # -seed fixes the run, so that a failure here repeats; -timeout catches a hang.
  (cd "$probe" && "$OLDPWD/build-fuzz/tests/fuzz/$program" -runs="$runs" -seed=1 -timeout=20 \
     -rss_limit_mb=4096 -artifact_prefix="$probe/" -print_final_stats=1 "$scratch" "$OLDPWD/tests/fuzz/corpus/$program" \
     >"$probe/$program.log" 2>&1) || {
    tail -n 80 "$probe/$program.log"
    echo "fuzz: $program FAILED (its input is kept as $probe/crash-*, leak-* or timeout-*)" >&2
    trap - EXIT
    exit 1
  }
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$probe/$program.log" | tr '\n' ' '
  echo
done
echo "fuzz: all programs clean"
