#!/usr/bin/env bash
# FTP over loopback, tulfserver side by side with vsftpd, Pure-FTPd and ProFTPD in one run: RETR
# and STOR of a large file, plain and with explicit TLS (data-phase throughput and server CPU
# seconds per GiB), 2,000 small files each way with lftp mirror, 300 of them fetched one after
# the other in one session (SIZE and RETR each), LIST/NLST/MLSD of 20,000 entries, the latency
# of one log-in plus a 1 MiB RETR, a burst of concurrent sessions that each log in and fetch
# 1 MiB (errors and time), and the memory of an idle session. Each figure is the median of the
# runs; the runs of the servers take turns (A B C A B C ...).
#
# Fair terms for every server:
# - Large transfers are timed on their data phase (curl's total less its pre-transfer time), so
#   neither the log-in nor curl's own wait before it opens the data connection counts.
# - Cheap password checks: tulfserver a SHA-256 digest, Pure-FTPd and ProFTPD an MD5-crypt hash
#   (pure-pw's default argon2id costs seconds of CPU per log-in), vsftpd anonymous.
# - No server logs commands, replies or transfers: tulfserver's command and reply logs and its
#   audit database are off, vsftpd has no transfer log, Pure-FTPd runs without -d, ProFTPD has
#   no transfer and system log.
# - With BENCH_SERVER_CPUS the servers run on CPUs apart from the clients' (bench/common.sh).
# - Every server runs below bench/subreaper.py, and its CPU and memory are those of its whole
#   process tree, so a forking server's orphaned transfer processes count too.
# - The idle-memory row runs on a freshly started server.
#
# Runs the daemon of an existing build (build/src/tulfserver, or $TULF_BIN); it never builds.
# Every server gets control, passive and administration ports of its own, below the ephemeral
# range: 4 x BENCH_PASSIVE_PORTS (1500) passive ports and a few more from the range of
# BENCH_PORTS (10000-19999, bench/common.sh). A range smaller than the burst row's sessions turns
# into errors of that row. The peers are unpacked from Debian's packages into /var/tmp/tulf-bench-peers (they
# conflict when installed).
# Usage: bench/ftp_bench.sh [large size in MiB, default 1024] [burst sessions, default 1000]
#                           [runs, default 3]
# BENCH_GROUPS (default "large small retrs list latency burst idle") and BENCH_SERVERS (default
# "tulf vsftpd pure proftpd") pick a part of the table; BENCH_FILES (default 2000) and
# BENCH_ENTRIES (default 20000) size the small-file and listing rows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
large_mb=${1:-1024}
sessions=${2:-1000}
runs=${3:-3}
files=${BENCH_FILES:-2000}
entries=${BENCH_ENTRIES:-20000}
daemon=${TULF_BIN:-$root/build/src/tulfserver}
probe=(/usr/bin/python3 "$root/bench/ftp_bench_probe.py")
read -r -a servers <<<"${BENCH_SERVERS:-tulf vsftpd pure proftpd}"

if [[ ! -x "$daemon" ]]; then
  echo "no daemon at $daemon: build it first (scripts/build.sh)" >&2
  exit 1
fi

. bench/common.sh
bench_install_packages curl lftp openssl python3 libwrap0 libsodium23 libcap2 libpam0g libhiredis0.14 \
  libidn2-0 libacl1
bench_unpack_peers "usr/sbin/vsftpd usr/sbin/pure-ftpd usr/sbin/proftpd usr/lib/proftpd/mod_tls.so" \
  vsftpd pure-ftpd proftpd-core proftpd-mod-crypto libmemcached11 libmemcachedutil2 libhashkit2 \
  libpcre2-posix3
peers=$bench_peers
bench_work_dir tulf-bench

echo "preparing files..." >&2
src="$work/src"
mkdir -p "$src/many" "$src/list"
head -c $((large_mb * 1024 * 1024)) /dev/urandom > "$src/large.bin"
head -c $((1024 * 1024)) /dev/urandom > "$src/small.bin"
/usr/bin/python3 - "$src" "$files" "$entries" <<'PY'
import os, sys
src, files, entries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seed = os.urandom(4096)
for i in range(1, files + 1):
    with open(os.path.join(src, "many", "f%04d.bin" % i), "wb") as out:
        out.write(seed)
for i in range(1, entries + 1):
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
chmod 600 "$work/key.pem"

declare -A port user pass tree
# Each server's passive range: room for every session of the burst row at once.
passive_ports=${BENCH_PASSIVE_PORTS:-1500}
if [[ ! $passive_ports =~ ^[0-9]{1,5}$ ]] || ((10#$passive_ports < 1)); then
  echo "BENCH_PASSIVE_PORTS must be a number of ports, not '$passive_ports'." >&2
  exit 2
fi
passive_ports=$((10#$passive_ports))

# tulfserver: one domain, one FTP listener with explicit TLS, no anti-hammer, one user with
# every right on its folder.
home_for tulf
port[tulf]=$(bench_port)
admin_port=$(bench_port)
tulf_passive=$(bench_port "$passive_ports")
install="$work/tulf/install"
bench_lay_out_tulf "$install" "$admin_port" \
  "<Min_Passive_Port>$tulf_passive</Min_Passive_Port><Max_Passive_Port>$((tulf_passive + passive_ports - 1))</Max_Passive_Port>"
mkdir -p "$install/Data/bench/users"
printf '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n' \
  "${port[tulf]}" > "$install/Data/bench/portlistener.xml"
user[tulf]=bench
pass[tulf]=$(openssl rand -hex 12)
digest=$(printf '%s' "${pass[tulf]}" | sha256sum | cut -d' ' -f1)
rights=""
for right in File_Read File_Write File_Append File_Delete Directory_List Directory_Make \
             Directory_Delete Directory_Rename File_Rename; do
  rights+="<$right>1</$right>"
done
printf '<?xml version="1.0" ?>\n<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n<USER><UserName>bench</UserName><Password>%s</Password><Folder><Path>%s</Path><Alias></Alias><Home_Dir>1</Home_Dir>%s</Folder></USER>\n</USER_ACCOUNTS>\n' \
  "$digest" "$work/tulf/home" "$rights" > "$install/Data/bench/users/bench.xml"
start_tulf() {
  bench_start_tulf "$install" "$daemon"
  tree[tulf]=$ours_tree
}

# vsftpd: anonymous sessions (as daemon, whose home exists) that may read everything and write below up/.
home_for vsftpd
port[vsftpd]=$(bench_port)
vs_passive=$(bench_port "$passive_ports")
user[vsftpd]=anonymous
pass[vsftpd]=x
mkdir -p /var/run/vsftpd/empty
cat > "$work/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=${port[vsftpd]}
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
pasv_min_port=$vs_passive
pasv_max_port=$((vs_passive + passive_ports - 1))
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
log_ftp_protocol=NO
CONF
start_vsftpd() {
  bench_start_reaped "$peers/root/usr/sbin/vsftpd" "$work/vsftpd/vsftpd.conf"
  tree[vsftpd]=$tree_pid
}

# Pure-FTPd: one virtual user mapped to daemon, chrooted to its folder, whose password is kept
# as an MD5-crypt hash.
home_for pure
chown daemon:daemon "$work/pure/home"
port[pure]=$(bench_port)
pure_passive=$(bench_port "$passive_ports")
user[pure]=bench
pass[pure]=$(openssl rand -hex 12)
printf '%s\n%s\n' "${pass[pure]}" "${pass[pure]}" |
  "$peers/root/usr/bin/pure-pw" useradd bench -u daemon -g daemon -d "$work/pure/home" \
    -f "$work/pure/passwd" >/dev/null
awk -F: -v OFS=: -v hash="$(openssl passwd -1 "${pass[pure]}")" '$1 == "bench" { $2 = hash } 1' \
  "$work/pure/passwd" > "$work/pure/passwd.new"
mv "$work/pure/passwd.new" "$work/pure/passwd"
"$peers/root/usr/bin/pure-pw" mkdb "$work/pure/users.pdb" -f "$work/pure/passwd"
start_pure() {
  bench_start_reaped "$peers/root/usr/sbin/pure-ftpd" -S "127.0.0.1,${port[pure]}" \
    -p "$pure_passive:$((pure_passive + passive_ports - 1))" -l "puredb:$work/pure/users.pdb" \
    -E -A -H -c 2000 -C 2000 -u 1 -L 100000:16 -I 600 -k 100 -Y 1 -2 "$work/cert.pem,$work/key.pem"
  tree[pure]=$tree_pid
}

# ProFTPD: one user of its own password file (MD5-crypt) mapped to daemon, chrooted to its
# folder, with explicit TLS; no delays on log-in, no look-ups of host names, and listings with
# numeric owners (a look-up of the owner's name per entry would make them slow).
home_for proftpd
chown daemon:daemon "$work/proftpd/home"
port[proftpd]=$(bench_port)
pro_passive=$(bench_port "$passive_ports")
user[proftpd]=bench
pass[proftpd]=$(openssl rand -hex 12)
printf 'bench:%s:%s:%s::%s:/bin/sh\n' "$(openssl passwd -1 "${pass[proftpd]}")" "$(id -u daemon)" \
  "$(id -g daemon)" "$work/proftpd/home" > "$work/proftpd/passwd"
printf 'daemon:x:%s:\n' "$(id -g daemon)" > "$work/proftpd/group"
chmod 600 "$work/proftpd/passwd"
cat > "$work/proftpd/proftpd.conf" <<CONF
ServerType standalone
DefaultServer on
ServerIdent off
UseIPv6 off
DefaultAddress 127.0.0.1
SocketBindTight on
Port ${port[proftpd]}
PassivePorts $pro_passive $((pro_passive + passive_ports - 1))
User daemon
Group daemon
PidFile $work/proftpd/proftpd.pid
ScoreboardFile $work/proftpd/scoreboard
WtmpLog off
UseReverseDNS off
DelayEngine off
MaxInstances 4000
MaxLoginAttempts 100
TimeoutIdle 600
SystemLog NONE
TransferLog NONE
AuthPAM off
AuthOrder mod_auth_file.c
AuthUserFile $work/proftpd/passwd
AuthGroupFile $work/proftpd/group
RequireValidShell off
DefaultRoot ~
Umask 022
AllowOverwrite on
ListOptions "-n"
FactsOptions NoNames
ModulePath $peers/root/usr/lib/proftpd
LoadModule mod_tls.c
TLSEngine on
TLSProtocol TLSv1.2 TLSv1.3
TLSRSACertificateFile $work/cert.pem
TLSRSACertificateKeyFile $work/key.pem
TLSRequired off
TLSOptions NoSessionReuseRequired
TLSLog NONE
CONF
start_proftpd() {
  LD_LIBRARY_PATH=$peers/root/usr/lib/x86_64-linux-gnu \
    bench_start_reaped "$peers/root/usr/sbin/proftpd" -n -q -c "$work/proftpd/proftpd.conf"
  tree[proftpd]=$tree_pid
}

start_server() {
  "start_$1"
  wait_listening "${port[$1]}" || { echo "$1 does not listen on ${port[$1]}" >&2; exit 1; }
}
for server in "${servers[@]}"; do start_server "$server"; done

groups=" ${BENCH_GROUPS:-large small retrs list latency burst idle} "
retr_files=$((files < 300 ? files : 300))
wanted() { [[ $groups == *" $1 "* ]]; }
url() { echo "ftp://${user[$1]}:${pass[$1]}@127.0.0.1:${port[$1]}"; }
if [[ -n "${BENCH_KEEP:-}" ]]; then
  for server in "${servers[@]}"; do echo "$server: $(url "$server")" >&2; done
fi
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hz=$(getconf CLK_TCK)

# One large transfer: prints "MB/s CPU-seconds-per-GiB"; the speed is that of the data phase.
large_once() { # server get|put tls|plain
  local server=$1 way=$2 tls=() before after timing at_rest
  [[ $3 == tls ]] && tls=(--ssl-reqd -k)
  at_rest=$(bench_tree_pids "${tree[$server]}" | wc -l)
  before=$(bench_tree_ticks "${tree[$server]}")
  if [[ $way == get ]]; then
    timing=$(curl -sS "${tls[@]}" "$(url "$server")/large.bin" -o /dev/null \
      -w '%{size_download} %{time_pretransfer} %{time_total}')
  else
    timing=$(curl -sS "${tls[@]}" -T "$src/large.bin" "$(url "$server")/up/large.bin" \
      -w '%{size_upload} %{time_pretransfer} %{time_total}')
    rm -f "$work/$server/home/up/large.bin"
  fi
  bench_tree_settle "${tree[$server]}" "$at_rest"
  after=$(bench_tree_ticks "${tree[$server]}")
  awk -v t=$((after - before)) -v hz="$hz" -v mb="$large_mb" -v timing="$timing" 'BEGIN {
    split(timing, f, " ")
    if (f[1] + 0 < mb * 1048576) { print "- -"; exit }
    printf "%.0f %.2f\n", f[1] / (f[3] - f[2]) / 1e6, (t / hz) / (mb / 1024) }'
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
    [[ $(ls "$target" | wc -l) -eq $files ]] || echo "warning: $server mirror fetched $(ls "$target" | wc -l) files" >&2
    rm -rf "$target"
  else
    rm -rf "$work/$server/home/up/many"
    start=$(date +%s.%N)
    lftp_cmd "$server" "mirror -R -P 4 --no-perms $src/many up/many" >/dev/null
    end=$(date +%s.%N)
    [[ $(ls "$work/$server/home/up/many" | wc -l) -eq $files ]] ||
      echo "warning: $server mirror -R stored $(ls "$work/$server/home/up/many" | wc -l) files" >&2
    rm -rf "$work/$server/home/up/many"
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

# Samples of a figure, one a line; the table shows their median.
declare -A samples figure
sample() { # key server value
  [[ $3 == - ]] && return 0
  samples["$1,$2"]+="$3"$'\n'
  echo "  $2 $1: $3" >&2
}

# Pure-FTPd refuses sessions past its built-in 1,000 and keeps refused ones lingering: the burst
# row leaves it out.
burst_servers=()
for server in "${servers[@]}"; do [[ $server == pure ]] || burst_servers+=("$server"); done

bench_load before
echo "measuring ($runs runs each, the servers taking turns)..." >&2
for _ in $(seq "$runs"); do
  wanted large && for mode in plain tls; do
    for way in get put; do
      for server in "${servers[@]}"; do
        read -r s c < <(large_once "$server" "$way" "$mode")
        [[ $s == - ]] && echo "warning: $server $way $mode moved less than the file" >&2
        sample "$way-$mode-speed" "$server" "$s"
        sample "$way-$mode-cpu" "$server" "$c"
      done
    done
  done
  wanted small && for way in get put; do
    for server in "${servers[@]}"; do sample "small-$way" "$server" "$(small_once "$server" "$way")"; done
  done
  wanted retrs && for server in "${servers[@]}"; do
    sample retrs "$server" \
      "$("${probe[@]}" retrs "${port[$server]}" "${user[$server]}" "${pass[$server]}" many "$retr_files")"
  done
  wanted list && for verb in LIST NLST MLSD; do
    for server in "${servers[@]}"; do
      read -r t n < <("${probe[@]}" listing "${port[$server]}" "${user[$server]}" "${pass[$server]}" list "$verb")
      [[ $t == - ]] && continue
      [[ $n -ge $entries ]] || echo "warning: $server $verb gave $n lines" >&2
      sample "list-$verb" "$server" "$t"
    done
  done
  wanted latency && for server in "${servers[@]}"; do
    sample latency "$server" \
      "$("${probe[@]}" latency "${port[$server]}" "${user[$server]}" "${pass[$server]}" small.bin 20)"
  done
  wanted burst && for server in "${burst_servers[@]}"; do
    read -r t e < <("${probe[@]}" burst "${port[$server]}" "${user[$server]}" "${pass[$server]}" small.bin "$sessions")
    sample burst "$server" "$t"
    figure["burst-errors,$server"]+="${figure["burst-errors,$server"]:+/}$e"
    sleep 2
  done
done
# Memory of idle sessions on a server that has served nothing before.
wanted idle && for server in "${servers[@]}"; do
  bench_stop_reaped "${tree[$server]}"
  start_server "$server"
  sample idle "$server" \
    "$("${probe[@]}" idle "${port[$server]}" "${user[$server]}" "${pass[$server]}" 200 "${tree[$server]}")"
done
for key in "${!samples[@]}"; do
  figure[$key]=$(printf '%s' "${samples[$key]}" | median)
done

ratio() { # ours peer up|down
  awk -v o="$1" -v p="$2" -v h="$3" 'BEGIN {
    if (o == "-" || p == "-" || o + 0 == 0 || p + 0 == 0) { print "-"; exit }
    printf "%.2f", (h == "up") ? o / p : p / o }'
}
peers_shown=(vsftpd pure proftpd)
line() { # label ours vsftpd pure proftpd ratio-vsftpd ratio-pure ratio-proftpd
  printf '| %-40s | %10s | %10s | %10s | %10s | %10s | %10s | %10s |\n' "$@"
}
row() { # key label up|down
  local o=${figure["$1,tulf"]:--} values=() ratios=() peer
  for peer in "${peers_shown[@]}"; do
    values+=("${figure["$1,$peer"]:--}")
    ratios+=("$(ratio "$o" "${figure["$1,$peer"]:--}" "$3")")
  done
  local shown="$o${values[*]}"
  [[ -z ${shown//[- ]/} ]] && return 0
  line "$2" "$o" "${values[@]}" "${ratios[@]}"
}

line figure tulfserver vsftpd pure-ftpd proftpd "vs vsftpd" "vs pure" "vs proftpd"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..42})" ------------ ------------ ------------ \
  ------------ ------------ ------------ ------------
row get-plain-speed "RETR ${large_mb} MiB plain, MB/s" up
row get-plain-cpu "RETR ${large_mb} MiB plain, server CPU s/GiB" down
row get-tls-speed "RETR ${large_mb} MiB TLS, MB/s" up
row get-tls-cpu "RETR ${large_mb} MiB TLS, server CPU s/GiB" down
row put-plain-speed "STOR ${large_mb} MiB plain, MB/s" up
row put-plain-cpu "STOR ${large_mb} MiB plain, server CPU s/GiB" down
row put-tls-speed "STOR ${large_mb} MiB TLS, MB/s" up
row put-tls-cpu "STOR ${large_mb} MiB TLS, server CPU s/GiB" down
row small-get "$files x 4 KiB download, mirror -P 4, s" down
row small-put "$files x 4 KiB upload, mirror -R -P 4, s" down
row retrs "$retr_files x SIZE + RETR 4 KiB in one session, ms a file" down
row list-LIST "LIST of $entries entries, s" down
row list-NLST "NLST of $entries entries, s" down
row list-MLSD "MLSD of $entries entries, s" down
row latency "log-in + RETR 1 MiB + QUIT, ms" down
row burst "$sessions sessions log-in + RETR 1 MiB, s" down
wanted burst && line "$sessions sessions: failed sessions per run" "${figure["burst-errors,tulf"]:--}" \
  "${figure["burst-errors,vsftpd"]:--}" "${figure["burst-errors,pure"]:--}" "${figure["burst-errors,proftpd"]:--}" "" "" ""
row idle "memory per idle session, KB (PSS)" down
echo "median of $runs runs; ratios: tulfserver relative to the peer, above 1 is better"
bench_load after
