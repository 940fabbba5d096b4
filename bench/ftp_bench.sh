#!/usr/bin/env bash
# FTP downloads over loopback: the same files fetched with curl from tulfserver and from vsftpd,
# plain and with explicit TLS (PROT P), at 1 MiB and a large size, and 200 concurrent sessions that
# each list the directory and download a small file. Prints both servers side by side.
# Usage: bench/ftp_bench.sh [large size in MiB, default 1024] [sessions, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
large_mb=${1:-1024}
sessions=${2:-200}

need=()
for p in vsftpd curl openssl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  # The package's own service is not wanted: the bench starts vsftpd with its own configuration.
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
  "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
fi
scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/tulf-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listening() { for _ in $(seq 300); do ss -Hltn | grep -q "127.0.0.1:$1 " && return 0; sleep 0.1; done; return 1; }

# Both servers serve the same read-only folder.
files="$work/files"
mkdir -p "$files"
head -c $((1024 * 1024)) /dev/urandom > "$files/small.bin"
head -c $((large_mb * 1024 * 1024)) /dev/urandom > "$files/large.bin"
head -c 4096 /dev/urandom > "$files/tiny.bin"
chmod 755 "$work" "$files"
chmod 644 "$files"/*

# tulfserver: one domain with one FTP listener, no session limits, one password user.
ours_port=$(free_port)
install="$work/tulf"
scripts/lay-out-installation.sh "$install" >/dev/null
rm -rf "$install/Data/demo"
mkdir -p "$install/Data/bench/users"
printf '<?xml version="1.0" ?>\n<DOMAIN_OPTION><Anti_Hammer_Enable>0</Anti_Hammer_Enable></DOMAIN_OPTION>\n' > "$install/Data/bench/settings.xml"
printf '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n' "$ours_port" > "$install/Data/bench/portlistener.xml"
password=$(openssl rand -hex 12)
digest=$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)
printf '<?xml version="1.0" ?>\n<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n<USER><UserName>bench</UserName><Password>%s</Password><Folder><Path>%s</Path><Alias></Alias><Home_Dir>1</Home_Dir><File_Read>1</File_Read><Directory_List>1</Directory_List></Folder></USER>\n</USER_ACCOUNTS>\n' \
  "$digest" "$files" > "$install/Data/bench/users/bench.xml"
(cd "$install" && "$root/build/src/tulfserver" </dev/null >/dev/null 2>&1)
for _ in $(seq 50); do [[ -s "$install/pid-tulfserver.pid" ]] && break; sleep 0.1; done
pids+=("$(cat "$install/pid-tulfserver.pid")")
wait_listening "$ours_port"

# vsftpd: anonymous read-only on the same folder, TLS allowed for anonymous sessions.
peer_port=$(free_port)
mkdir -p "$work/vsftpd" /var/run/vsftpd/empty
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/vsftpd/key.pem" -out "$work/vsftpd/cert.pem" 2>/dev/null
cat > "$work/vsftpd/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$peer_port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$files
local_enable=NO
write_enable=NO
pasv_enable=YES
max_clients=0
max_per_ip=0
seccomp_sandbox=NO
ssl_enable=YES
allow_anon_ssl=YES
force_local_data_ssl=NO
force_local_logins_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$work/vsftpd/cert.pem
rsa_private_key_file=$work/vsftpd/key.pem
xferlog_enable=NO
CONF
/usr/sbin/vsftpd "$work/vsftpd/vsftpd.conf" &
pids+=("$!")
wait_listening "$peer_port"

ours="ftp://bench:$password@127.0.0.1:$ours_port"
peer="ftp://anonymous:x@127.0.0.1:$peer_port"

# Best of three runs, in MiB/s.
speed() {
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -sS -k "$@" -o /dev/null -w '%{speed_download}')
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (b > a) ? b : a }')
  done
  awk -v b="$best" 'BEGIN { printf "%.1f", b / 1048576 }'
}

# Seconds for all sessions at once, each logging in, listing the folder and downloading the tiny
# file. Python's ftplib rather than curl: curl sometimes waits 200 ms after a quick passive reply.
concurrent() { # port user password
  /usr/bin/python3 - "$sessions" "$@" <<'PY'
import ftplib, io, sys, threading, time
count, port, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
failures = []
def one():
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=120)
        ftp.login(user, password)
        ftp.nlst()
        ftp.retrbinary("RETR tiny.bin", io.BytesIO().write)
        ftp.quit()
    except Exception as error:
        failures.append(error)
threads = [threading.Thread(target=one) for _ in range(count)]
start = time.monotonic()
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("%.2f%s" % (time.monotonic() - start, " (%d failed)" % len(failures) if failures else ""))
PY
}

row() { # label ours peer higher-is-better
  awk -v l="$1" -v o="$2" -v p="$3" -v h="$4" 'BEGIN {
    r = (h == "up") ? o / p : p / o
    printf "%-34s %12s %12s %8.2f\n", l, o, p, r }'
}

printf '%-34s %12s %12s %8s\n' "figure" "tulfserver" "vsftpd" "ratio"
row "download 1 MiB, plain (MiB/s)" "$(speed "$ours/small.bin")" "$(speed "$peer/small.bin")" up
row "download ${large_mb} MiB, plain (MiB/s)" "$(speed "$ours/large.bin")" "$(speed "$peer/large.bin")" up
row "download 1 MiB, TLS (MiB/s)" "$(speed --ssl-reqd "$ours/small.bin")" "$(speed --ssl-reqd "$peer/small.bin")" up
row "download ${large_mb} MiB, TLS (MiB/s)" "$(speed --ssl-reqd "$ours/large.bin")" "$(speed --ssl-reqd "$peer/large.bin")" up
row "$sessions sessions list+get (s)" "$(concurrent "$ours_port" bench "$password")" \
  "$(concurrent "$peer_port" anonymous x)" down
echo "ratio: tulfserver relative to vsftpd, above 1 is better"
