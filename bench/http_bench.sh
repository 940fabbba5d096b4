#!/usr/bin/env bash
# HTTP over loopback, tulfserver side by side with nginx in one run: a 1 GiB and a 1 MiB file,
# plain and TLS, one client at a time and 100 at once. Both servers answer one request per
# connection (nginx with keep-alive off), serve the same files (hard links) from their site root
# and use an RSA 2048 certificate. Single large downloads: curl's speed; single small ones: ab
# requests per second; 100 at once: wrk (4 threads, 100 connections, each request on a new
# connection) for the small file, 100 parallel curl processes for the large one (aggregate
# speed). Both offer TLS key exchange on X25519 and P-256. Each figure is the median of the
# runs; the runs of the two servers take turns. Neither logs requests (tulfserver's command and reply
# logs are off, nginx's access log is off). Server CPU is that of the whole process tree (both
# run below bench/subreaper.py). The syscalls row counts the system calls of the server's whole
# process tree (strace -c, every thread) over ab's one-at-a-time requests of the small file, per
# request; strace slows the servers, so that row has no speed of its own.
#
# Runs the daemon of an existing build (build/src/tulfserver, or $TULF_BIN); it never builds.
# nginx, ab and wrk are unpacked from Debian's packages into /var/tmp/tulf-bench-peers.
# Usage: bench/http_bench.sh [large size in MiB, default 1024] [runs, default 3]
# BENCH_ROWS (default "large small small100 large100"; "syscalls" adds the system calls per
# request) picks a part of the table;
# BENCH_SECONDS (default 10) is the length of a wrk run; BENCH_REQUESTS (default 1000) the
# requests of an ab run; BENCH_WIDE_RUNS (default 1) the runs of
# the 100 large downloads at once, which move 100 times the large size each; BENCH_SMALL_KB
# (default 1024) the size of the small file, where a few KiB show the cost per connection.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
large_mb=${1:-1024}
runs=${2:-3}
rows=${BENCH_ROWS:-"large small small100 large100"}
seconds=${BENCH_SECONDS:-10}
requests=${BENCH_REQUESTS:-1000}
wide_runs=${BENCH_WIDE_RUNS:-1}
small_kb=${BENCH_SMALL_KB:-1024}
if ((small_kb % 1024 == 0)); then small_label="$((small_kb / 1024)) MiB"; else small_label="$small_kb KiB"; fi
daemon=${TULF_BIN:-$root/build/src/tulfserver}

if [[ ! -x "$daemon" ]]; then
  echo "no daemon at $daemon: build it first (scripts/build.sh)" >&2
  exit 1
fi

. bench/common.sh
bench_install_packages curl openssl python3 libssl3 libpcre2-8-0 zlib1g
if [[ " $rows " == *" syscalls "* ]]; then bench_install_packages strace; fi
bench_unpack_peers "usr/sbin/nginx usr/bin/ab usr/bin/wrk" nginx apache2-utils libapr1 libaprutil1 \
  wrk libluajit-5.1-2 libluajit-5.1-common
peers=$bench_peers
export LD_LIBRARY_PATH=$peers/root/usr/lib/x86_64-linux-gnu
nginx_bin=$peers/root/usr/sbin/nginx
ab_bin=$peers/root/usr/bin/ab
wrk_bin=$peers/root/usr/bin/wrk

bench_work_dir tulf-http-bench

echo "preparing files..." >&2
src="$work/src"
mkdir -p "$src"
head -c $((large_mb * 1024 * 1024)) /dev/urandom > "$src/large.bin"
head -c $((small_kb * 1024)) /dev/urandom > "$src/small.bin"
chmod -R a+rX "$src"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"

# tulfserver: one domain with an HTTP and an HTTPS listener; the files lie in its site tree.
ours_http=$(bench_port)
ours_https=$(bench_port)
admin_port=$(bench_port)
install="$work/tulf"
bench_lay_out_tulf "$install" "$admin_port"
listener() {
  printf '<Port_Listener_List><Type>%s</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>' "$1" "$2"
}
printf '<?xml version="1.0" ?>\n<PORT_LISTENER>%s%s</PORT_LISTENER>\n' \
  "$(listener 3 "$ours_http")" "$(listener 4 "$ours_https")" > "$install/Data/bench/portlistener.xml"
mkdir -p "$install/webclient"
ln "$src/large.bin" "$src/small.bin" "$install/webclient/"
bench_start_tulf "$install" "$daemon"
wait_listening "$ours_http"
wait_listening "$ours_https"

# nginx: as many workers as cores, sendfile, no keep-alive, no access log.
ng_http=$(bench_port)
ng_https=$(bench_port)
mkdir -p "$work/nginx/site" "$work/nginx/tmp"
ln "$src/large.bin" "$src/small.bin" "$work/nginx/site/"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$ng_http;
    listen 127.0.0.1:$ng_https ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    # The groups tulfserver offers, in its order: the same group keeps the handshakes alike.
    ssl_ecdh_curve X25519:prime256v1;
    # nginx 1.22 offers TLS 1.2 at most unless told; tulfserver speaks 1.3, so both do.
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/site;
  }
}
CONF
bench_start_reaped "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf"
nginx_tree=$tree_pid
wait_listening "$ng_http"
wait_listening "$ng_https"

# CPU seconds the server's process tree has used so far (nginx: master and workers). Under a
# loaded machine throughput swings; the CPU each request costs the server does not.
hertz=$(getconf CLK_TCK)
server_cpu() {
  local root_pid=$ours_tree
  [[ $1 == nginx ]] && root_pid=$nginx_tree
  awk -v t="$(bench_tree_ticks "$root_pid")" -v hz="$hertz" 'BEGIN { printf "%.3f", t / hz }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
url() { # server scheme file
  local port
  case "$1-$2" in
    tulf-http) port=$ours_http ;; tulf-https) port=$ours_https ;;
    nginx-http) port=$ng_http ;; nginx-https) port=$ng_https ;;
  esac
  printf '%s://127.0.0.1:%s/%s' "$2" "$port" "$3"
}
check() { # a wrong or short body makes every figure meaningless
  local got
  got=$(curl -sk "$1" | sha256sum | cut -d' ' -f1)
  [[ $got == "$(sha256sum < "$src/$2" | cut -d' ' -f1)" ]] || { echo "wrong body from $1" >&2; exit 1; }
}

if [[ -n "${BENCH_KEEP:-}" ]]; then
  for server in tulf nginx; do echo "$server: $(url $server http '') $(url $server https '')" >&2; done
fi
declare -A figure samples
for server in tulf nginx; do
  for scheme in http https; do
    check "$(url $server $scheme small.bin)" small.bin
  done
done
sample() { [[ -z $2 ]] || samples[$1]+="$2"$'\n'; }
# System calls per request of the server's process tree over $requests requests made one at a
# time; the calls of the server's own timers in that while are counted with them.
syscalls_per_request() { # server url
  local root_pid=$ours_tree attach=() pid trace=$work/strace.out
  [[ $1 == nginx ]] && root_pid=$nginx_tree
  # Not the subreaper itself: it only waits for its children.
  for pid in $(bench_tree_pids "$root_pid" | tail -n +2); do attach+=(-p "$pid"); done
  strace -f -c -o "$trace" "${attach[@]}" 2>"$work/strace.err" &
  local tracer=$!
  # Attached once it has said so for every process named.
  for _ in $(seq 100); do
    (($(grep -c attached "$work/strace.err" 2>/dev/null || true) >= ${#attach[@]} / 2)) && break
    sleep 0.05
  done
  "$ab_bin" -q -n "$requests" -c 1 "$2" >/dev/null 2>&1
  kill -INT "$tracer"
  wait "$tracer" || true
  awk -v n="$requests" '$NF == "total" { printf "%.1f", $4 / n }' "$trace"
}
wanted() { [[ " $rows " == *" $1 "* ]]; }
# The servers take turns run by run, so a busy spell of the machine falls on both alike.
bench_load before
for _ in $(seq "$runs"); do
  for scheme in http https; do
    for server in tulf nginx; do
      echo "measuring $server $scheme..." >&2
      if wanted large; then
        # A refusal (503) is no download: its short body would pass for a speed.
        read -r status speed < <(curl -sk -o /dev/null -w '%{http_code} %{speed_download}\n' \
          "$(url $server $scheme large.bin)" || true)
        if [[ ${status:-} == 200 ]]; then
          sample "large-$scheme-$server" "$(awk -v s="$speed" 'BEGIN { printf "%.0f", s / 1048576 }')"
        else
          echo "  $server $scheme: the large download was answered ${status:-nothing}; not counted" >&2
        fi
      fi
      if wanted small; then
        # ab counts every answer as a request done: the refused ones (503) are taken off.
        out=$("$ab_bin" -q -n "$requests" -c 1 "$(url $server $scheme small.bin)" 2>/dev/null || true)
        refused=$(awk '/Non-2xx responses/ { n = $NF } END { print n + 0 }' <<<"$out")
        ((refused == 0)) || echo "  $server $scheme: $refused of the small requests refused" >&2
        sample "small-$scheme-$server" "$(awk -v bad="$refused" '
          /Complete requests/ { n = $NF } /Time taken for tests/ { t = $5 }
          END { if (t > 0 && n > bad) printf "%.0f", (n - bad) / t }' <<<"$out")"
      fi
      if wanted syscalls; then
        sample "syscalls-$scheme-$server" "$(syscalls_per_request $server "$(url $server $scheme small.bin)")"
      fi
      if wanted small100; then
        before=$(server_cpu $server)
        out=$("$wrk_bin" -t 4 -c 100 -d "${seconds}s" -H 'Connection: close' "$(url $server $scheme small.bin)")
        after=$(server_cpu $server)
        # wrk reaches tulfserver from one address, beyond its 64-connection share now and then:
        # the refused connections (a 503, or a close before a TLS handshake) are said here. wrk
        # counts a 503 as a request done: only the files served count in the rate and the CPU.
        refused=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 } END { print n + 0 }' <<<"$out")
        ((refused == 0)) || echo "  $server $scheme: $refused of the connections refused or failed" >&2
        served=$(awk '/requests in/ { n = $1 } /Non-2xx/ { bad = $NF } END { print n - bad }' <<<"$out")
        elapsed=$(awk '/requests in/ { t = $4; sub(",", "", t)
                    if (t ~ /ms$/) t = t / 1000; else if (t ~ /m$/) t = t * 60; else t = t + 0
                    print t }' <<<"$out")
        sample "small100-$scheme-$server" \
          "$(awk -v n="$served" -v t="$elapsed" 'BEGIN { if (t > 0 && n > 0) printf "%.0f", n / t }')"
        sample "small100cpu-$scheme-$server" \
          "$(awk -v a="$before" -v b="$after" -v n="$served" 'BEGIN { if (n > 0) printf "%.3f", 1000 * (b - a) / n }')"
      fi
    done
  done
done
wanted large100 && for _ in $(seq "$wide_runs"); do
  for scheme in http https; do
    for server in tulf nginx; do
      echo "measuring $server $scheme, 100 large at once..." >&2
      start=$(date +%s.%N)
      before=$(server_cpu $server)
      # From four loopback addresses: tulfserver lets one address hold only 64 HTTP connections,
      # and a refused download must fail the row, not count as done.
      seq 0 99 | xargs -P 100 -I{} sh -c 'curl -sfk --interface 127.0.0.$(({} % 4 + 1)) -o /dev/null "$1"' _ \
        "$(url $server $scheme large.bin)"
      after=$(server_cpu $server)
      end=$(date +%s.%N)
      sample "large100-$scheme-$server" \
        "$(awk -v a="$start" -v b="$end" -v mb="$large_mb" 'BEGIN { printf "%.0f", 100 * mb / (b - a) }')"
      sample "large100cpu-$scheme-$server" \
        "$(awk -v a="$before" -v b="$after" -v mb="$large_mb" 'BEGIN { printf "%.2f", (b - a) * 1024 / (100 * mb) }')"
    done
  done
done
for key in "${!samples[@]}"; do
  figure[$key]=$(printf '%s' "${samples[$key]}" | median)
done

label() {
  case "$1" in
    large) echo "${large_mb} MiB, one client (MiB/s)" ;;
    small) echo "$small_label, one client (requests/s)" ;;
    small100) echo "$small_label, 100 at once (requests/s)" ;;
    large100) echo "${large_mb} MiB, 100 at once (MiB/s, all)" ;;
    small100cpu) echo "$small_label, 100 at once, server CPU ms/req" ;;
    large100cpu) echo "${large_mb} MiB, 100 at once, CPU s/GiB" ;;
    syscalls) echo "$small_label, one client, system calls/req" ;;
  esac
}
# CPU and system-call rows: lower is better, so their ratio is the peer's cost over ours (above 1: we spend less).
lower_better() { [[ $1 == *cpu || $1 == syscalls ]]; }
printf '| %-44s | %10s | %10s | %6s |\n' figure tulfserver nginx ratio
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" ------------ ------------ --------
table_rows=$rows
for row in small100 large100; do if [[ " $rows " == *" $row "* ]]; then table_rows+=" ${row}cpu"; fi; done
for row in $table_rows; do
  for scheme in http https; do
    o=${figure[$row-$scheme-tulf]:--}
    p=${figure[$row-$scheme-nginx]:--}
    if lower_better "$row"; then set -- "$p" "$o"; else set -- "$o" "$p"; fi
    r=$(awk -v o="$1" -v p="$2" 'BEGIN { if (o + 0 > 0 && p + 0 > 0) printf "%.2f", o / p; else print "-" }')
    printf '| %-44s | %10s | %10s | %6s |\n' "$(label "$row") ${scheme^^}" "$o" "$p" "$r"
  done
done
echo "median of $runs runs ($wide_runs for the 100 large downloads at once); ratio: tulfserver relative to nginx, above 1 is better"
bench_load after
