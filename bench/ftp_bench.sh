#!/usr/bin/env bash
# FTP over loopback, tulfserver side by side with vsftpd and Pure-FTPd in one run: RETR and STOR
# of a large file, plain and with explicit TLS (throughput and server CPU seconds per GiB), 2,000
# small files each way with lftp mirror, LIST/NLST/MLSD of 20,000 entries, the latency of one
# log-in plus a 1 MiB RETR, a burst of concurrent sessions that each log in and fetch 1 MiB
# (errors and time), and the memory of an idle session. Each figure is the median of the runs.
#
# Runs the daemon of an existing build (build/src/tulfserver, or $TULF_BIN); it never builds.
# Every server gets control, passive and administration ports of its own. The peers are
# unpacked from Debian's packages into /var/tmp/tulf-bench-peers (they conflict when installed).
# Usage: bench/ftp_bench.sh [large size in MiB, default 1024] [burst sessions, default 1000]
#                           [runs, default 3]
# BENCH_GROUPS (default "large small list latency burst idle") and BENCH_SERVERS (default
# "tulf vsftpd pure") pick a part of the table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
large_mb=${1:-1024}
sessions=${2:-1000}
runs=${3:-3}
daemon=${TULF_BIN:-$root/build/src/tulfserver}
probe=(/usr/bin/python3 "$root/bench/ftp_bench_probe.py")

if [[ ! -x "$daemon" ]]; then
  echo "no daemon at $daemon: build it first (scripts/build.sh)" >&2
  exit 1
fi

. bench/common.sh
bench_install_packages curl lftp openssl python3 libwrap0 libsodium23 libcap2 libpam0g
bench_unpack_peers "usr/sbin/vsftpd usr/sbin/pure-ftpd" vsftpd pure-ftpd
peers=$bench_peers
bench_work_dir tulf-bench

echo "preparing files..." >&2
src="$work/src"
mkdir -p "$src/many" "$src/list"
head -c $((large_mb * 1024 * 1024)) /dev/urandom > "$src/large.bin"
head -c $((1024 * 1024)) /dev/urandom > "$src/small.bin"
/usr/bin/python3 - "$src" <<'PY'
import os, sys
src = sys.argv[1]
seed = os.urandom(4096)
for i in range(1, 2001):
    with open(os.path.join(src, "many", "f%04d.bin" % i), "wb") as out:
        out.write(seed)
for i in range(1, 20001):
    open(os.path.join(src, "list", "entry%05d.txt" % i), "wb").close()
PY
chmod -R a+rX "$src"
# Each server gets the same files as hard links, and an empty folder for uploads.
home_for() {
  mkdir -p "$work/$1"
  cp -al "$src" "$work/$1/home"
  mkdir -p "$work/$1/home/up"
  chown daemon:daemon "$work/$1/home/up"
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat "$work/key.pem" "$work/cert.pem" > "$work/both.pem"
chmod 600 "$work/key.pem" "$work/both.pem"

# tulfserver: one domain, one FTP listener with explicit TLS, no anti-hammer, one user with
# every right on its folder.
home_for tulf
ours_port=$(free_port)
admin_port=$(free_port)
install="$work/tulf/install"
mkdir -p "$install/Data/_ADMINISTRATOR" "$install/Data/bench/users"
printf '<?xml version="1.0" ?>\n<Administrator><HttpPort>%s</HttpPort><ListenerAddress>127.0.0.1</ListenerAddress></Administrator>\n' \
  "$admin_port" > "$install/Data/_ADMINISTRATOR/settings.xml"
mkdir -p "$install/Data/demo"   # keeps the lay-out from creating the demo domain
"$root/scripts/lay-out-installation.sh" "$install" >/dev/null
rm -rf "$install/Data/demo"
printf '<?xml version="1.0" ?>\n<DOMAIN_OPTION><Anti_Hammer_Enable>0</Anti_Hammer_Enable><Min_Passive_Port>21000</Min_Passive_Port><Max_Passive_Port>22999</Max_Passive_Port></DOMAIN_OPTION>\n' \
  > "$install/Data/bench/settings.xml"
printf '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n' \
  "$ours_port" > "$install/Data/bench/portlistener.xml"
password=$(openssl rand -hex 12)
digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
rights=""
for right in File_Read File_Write File_Append File_Delete Directory_List Directory_Make \
             Directory_Delete Directory_Rename File_Rename; do
  rights+="<$right>1</$right>"
done
printf '<?xml version="1.0" ?>\n<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n<USER><UserName>bench</UserName><Password>%s</Password><Folder><Path>%s</Path><Alias></Alias><Home_Dir>1</Home_Dir>%s</Folder></USER>\n</USER_ACCOUNTS>\n' \
  "$digest" "$work/tulf/home" "$rights" > "$install/Data/bench/users/bench.xml"
bench_start_tulf "$install" "$daemon"
wait_listening "$ours_port"

# vsftpd: anonymous sessions (as daemon, whose home exists) that may read everything and write below up/.
home_for vsftpd
vs_port=$(free_port)
mkdir -p /var/run/vsftpd/empty
cat > "$work/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/vsftpd/home
ftp_username=daemon
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_min_port=23000
pasv_max_port=24999
max_clients=0
max_per_ip=0
seccomp_sandbox=NO
ssl_enable=YES
allow_anon_ssl=YES
force_local_data_ssl=NO
force_local_logins_ssl=NO
force_anon_data_ssl=NO
force_anon_logins_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/cert.pem
rsa_private_key_file=$work/key.pem
xferlog_enable=NO
CONF
"$peers/root/usr/sbin/vsftpd" "$work/vsftpd/vsftpd.conf" </dev/null >/dev/null 2>&1 &
vs_pid=$!
pids+=("$vs_pid")
wait_listening "$vs_port"

# Pure-FTPd: one virtual user mapped to daemon, chrooted to its folder.
home_for pure
chown daemon:daemon "$work/pure/home"
pure_port=$(free_port)
pure_password=$(openssl rand -hex 12)
printf '%s\n%s\n' "$pure_password" "$pure_password" |
  "$peers/root/usr/bin/pure-pw" useradd bench -u daemon -g daemon -d "$work/pure/home" \
    -f "$work/pure/passwd" -F "$work/pure/users.pdb" -m >/dev/null
"$peers/root/usr/sbin/pure-ftpd" -S "127.0.0.1,$pure_port" -p 25000:26999 -l "puredb:$work/pure/users.pdb" \
  -E -A -H -c 2000 -C 2000 -u 1 -L 100000:16 -I 600 -k 100 -Y 1 -2 "$work/cert.pem,$work/key.pem" \
  </dev/null >/dev/null 2>&1 &
pure_pid=$!
pids+=("$pure_pid")
wait_listening "$pure_port"

read -r -a servers <<<"${BENCH_SERVERS:-tulf vsftpd pure}"
groups=" ${BENCH_GROUPS:-large small list latency burst idle} "
wanted() { [[ $groups == *" $1 "* ]]; }
declare -A port=([tulf]=$ours_port [vsftpd]=$vs_port [pure]=$pure_port)
declare -A user=([tulf]=bench [vsftpd]=anonymous [pure]=bench)
declare -A pass=([tulf]=$password [vsftpd]=x [pure]=$pure_password)
declare -A pid=([tulf]=$ours_pid [vsftpd]=$vs_pid [pure]=$pure_pid)

url() { echo "ftp://${user[$1]}:${pass[$1]}@127.0.0.1:${port[$1]}"; }

# CPU ticks of a server and of the session processes it has reaped.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
# Forking servers account a session's CPU only once they have reaped it.
wait_reaped() {
  for _ in $(seq 100); do
    [[ -z $(cat /proc/"$1"/task/*/children 2>/dev/null | tr -d ' \n') ]] && return 0
    sleep 0.05
  done
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hz=$(getconf CLK_TCK)

# One large transfer: prints "MB/s CPU-seconds-per-GiB".
large_once() { # server get|put tls|plain
  local server=$1 way=$2 tls=() before after speed
  [[ $3 == tls ]] && tls=(--ssl-reqd -k)
  wait_reaped "${pid[$server]}"
  before=$(cpu_ticks "${pid[$server]}")
  if [[ $way == get ]]; then
    speed=$(curl -sS "${tls[@]}" "$(url "$server")/large.bin" -o /dev/null -w '%{speed_download}')
  else
    speed=$(curl -sS "${tls[@]}" -T "$src/large.bin" "$(url "$server")/up/large.bin" -w '%{speed_upload}')
    rm -f "$work/$server/home/up/large.bin"
  fi
  wait_reaped "${pid[$server]}"
  after=$(cpu_ticks "${pid[$server]}")
  awk -v s="$speed" -v t=$((after - before)) -v hz="$hz" -v mb="$large_mb" \
    'BEGIN { printf "%.0f %.2f\n", s / 1e6, (t / hz) / (mb / 1024) }'
}

lftp_cmd() { # server commands...
  local server=$1
  shift
  lftp -c "set ftp:ssl-allow no; set net:max-retries 2; set net:timeout 60; set cmd:fail-exit yes;
open -u ${user[$server]},${pass[$server]} -p ${port[$server]} 127.0.0.1; $*"
}

small_once() { # server get|put
  local server=$1 start end target
  if [[ $2 == get ]]; then
    target="$work/$server/fetched"
    rm -rf "$target"
    start=$(date +%s.%N)
    lftp_cmd "$server" "mirror -P 4 many $target" >/dev/null
    end=$(date +%s.%N)
    [[ $(ls "$target" | wc -l) -eq 2000 ]] || echo "warning: $server mirror fetched $(ls "$target" | wc -l) files" >&2
    rm -rf "$target"
  else
    rm -rf "$work/$server/home/up/many"
    start=$(date +%s.%N)
    lftp_cmd "$server" "mirror -R -P 4 --no-perms $src/many up/many" >/dev/null
    end=$(date +%s.%N)
    [[ $(ls "$work/$server/home/up/many" | wc -l) -eq 2000 ]] ||
      echo "warning: $server mirror -R stored $(ls "$work/$server/home/up/many" | wc -l) files" >&2
    rm -rf "$work/$server/home/up/many"
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

declare -A figure
measure() { # key server value
  figure["$1,$2"]=$3
  echo "  $2 $1: $3" >&2
}

echo "measuring (${runs} runs each)..." >&2
for server in "${servers[@]}"; do
  wanted large && for mode in plain tls; do
    for way in get put; do
      speeds=() cpus=()
      for _ in $(seq "$runs"); do
        read -r s c < <(large_once "$server" "$way" "$mode")
        speeds+=("$s") cpus+=("$c")
      done
      measure "$way-$mode-speed" "$server" "$(printf '%s\n' "${speeds[@]}" | median)"
      measure "$way-$mode-cpu" "$server" "$(printf '%s\n' "${cpus[@]}" | median)"
    done
  done
  wanted small && for way in get put; do
    times=()
    for _ in $(seq "$runs"); do times+=("$(small_once "$server" "$way")"); done
    measure "small-$way" "$server" "$(printf '%s\n' "${times[@]}" | median)"
  done
  wanted list && for verb in LIST NLST MLSD; do
    times=()
    for _ in $(seq "$runs"); do
      read -r t n < <("${probe[@]}" listing "${port[$server]}" "${user[$server]}" "${pass[$server]}" list "$verb")
      [[ $t == - ]] && break
      [[ $n -ge 20000 ]] || echo "warning: $server $verb gave $n lines" >&2
      times+=("$t")
    done
    if ((${#times[@]})); then
      measure "list-$verb" "$server" "$(printf '%s\n' "${times[@]}" | median)"
    else
      measure "list-$verb" "$server" "-"
    fi
  done
  if wanted latency; then
    measure latency "$server" \
      "$("${probe[@]}" latency "${port[$server]}" "${user[$server]}" "${pass[$server]}" small.bin 20)"
  fi
  # Pure-FTPd refuses sessions past its built-in 1,000 and keeps refused ones lingering, which
  # stalls the idle row after it: both rows leave it out.
  if wanted burst && [[ $server != pure ]]; then
    times=() errors=()
    for _ in $(seq "$runs"); do
      read -r t e < <("${probe[@]}" burst "${port[$server]}" "${user[$server]}" "${pass[$server]}" small.bin "$sessions")
      times+=("$t") errors+=("$e")
      sleep 2
    done
    measure burst "$server" "$(printf '%s\n' "${times[@]}" | median)"
    figure["burst-errors,$server"]=$(IFS=/; echo "${errors[*]}")
  fi
  if wanted idle && [[ $server != pure ]]; then
    wait_reaped "${pid[$server]}"
    measure idle "$server" \
      "$("${probe[@]}" idle "${port[$server]}" "${user[$server]}" "${pass[$server]}" 200 "${pid[$server]}")"
  fi
done

ratio() { # ours peer up|down
  awk -v o="$1" -v p="$2" -v h="$3" 'BEGIN {
    if (o == "-" || p == "-" || o + 0 == 0 || p + 0 == 0) { print "-"; exit }
    printf "%.2f", (h == "up") ? o / p : p / o }'
}
row() { # key label up|down
  local o=${figure["$1,tulf"]:--} v=${figure["$1,vsftpd"]:--} p=${figure["$1,pure"]:--}
  [[ $o$v$p == --- ]] && return 0
  printf '| %-40s | %10s | %10s | %10s | %8s | %8s |\n' "$2" "$o" "$v" "$p" \
    "$(ratio "$o" "$v" "$3")" "$(ratio "$o" "$p" "$3")"
}

printf '| %-40s | %10s | %10s | %10s | %8s | %8s |\n' figure tulfserver vsftpd pure-ftpd "vs vsftpd" "vs pure"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..42})" ------------ ------------ ------------ ---------- ----------
row get-plain-speed "RETR ${large_mb} MiB plain, MB/s" up
row get-plain-cpu "RETR ${large_mb} MiB plain, server CPU s/GiB" down
row get-tls-speed "RETR ${large_mb} MiB TLS, MB/s" up
row get-tls-cpu "RETR ${large_mb} MiB TLS, server CPU s/GiB" down
row put-plain-speed "STOR ${large_mb} MiB plain, MB/s" up
row put-plain-cpu "STOR ${large_mb} MiB plain, server CPU s/GiB" down
row put-tls-speed "STOR ${large_mb} MiB TLS, MB/s" up
row put-tls-cpu "STOR ${large_mb} MiB TLS, server CPU s/GiB" down
row small-get "2,000 x 4 KiB download, mirror -P 4, s" down
row small-put "2,000 x 4 KiB upload, mirror -R -P 4, s" down
row list-LIST "LIST of 20,000 entries, s" down
row list-NLST "NLST of 20,000 entries, s" down
row list-MLSD "MLSD of 20,000 entries, s" down
row latency "log-in + RETR 1 MiB + QUIT, ms" down
row burst "$sessions sessions log-in + RETR 1 MiB, s" down
wanted burst && printf '| %-40s | %10s | %10s | %10s | %8s | %8s |\n' "$sessions sessions: failed sessions per run" \
  "${figure["burst-errors,tulf"]:--}" "${figure["burst-errors,vsftpd"]:--}" "${figure["burst-errors,pure"]:--}" "" ""
row idle "memory per idle session, KB (PSS)" down
echo "median of $runs runs; ratios: tulfserver relative to the peer, above 1 is better"
