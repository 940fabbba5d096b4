#!/usr/bin/env bash
# Sets up and starts the server: installs what is missing, builds, lays out an installation
# directory (default: server in this repository) and starts the daemon in it. Existing data is
# kept. It then checks that the daemon itself listens on every port it names, and fails naming
# each port it does not get.
#
#   ./run.sh [DIR]
#
# The first layout of DIR takes its ports from TULF_FTP_PORT, TULF_FTPS_PORT, TULF_HTTP_PORT,
# TULF_SFTP_PORT and TULF_ADMIN_PORT (see scripts/lay-out-installation.sh).
set -euo pipefail
usage() {
  echo "usage: ./run.sh [DIR]   (DIR: the installation directory, by default server here)" >&2
  exit 2
}
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  usage
fi
source_dir=$(cd "$(dirname "$0")" && pwd)
target=${1:-$source_dir/server}
# A relative DIR is the caller's, not the repository's.
[[ $target == /* ]] || target=$(pwd)/$target
cd "$source_dir"
# shellcheck source=scripts/installation-common.sh
source scripts/installation-common.sh

scripts/install-deps.sh --no-test-peers
# Only what runs here; ./test.sh builds the tests.
scripts/build.sh tulfserver Search
# Its lines name what it made; the passwords in them are shown only now.
layout_status=0
layout_said=$(scripts/lay-out-installation.sh "$target") || layout_status=$?
[[ -z $layout_said ]] || printf '%s\n' "$layout_said"
((layout_status == 0)) || exit "$layout_status"
admin_hint=
if [[ $layout_said == *"administrator created: name 'admin'"* ]]; then
  admin_hint=" (sign in as 'admin' with the password above)"
fi

cd "$target"
dir=$(pwd)
# pkill -L signals the pid only while the daemon holds its lock on the file: a pid file left
# behind, whose pid another process may have taken since, signals nothing.
printf -v stop_hint 'pkill -L -F %q' "$dir/pid-tulfserver.pid"
started=0
state=0

kind_name() {
  case $1 in
    1) echo "FTP (explicit TLS)" ;;
    2) echo "FTPS (implicit TLS)" ;;
    3) echo "HTTP" ;;
    4) echo "HTTPS" ;;
    5) echo "SFTP" ;;
  esac
}

# What a client names to reach a listener on this host.
reach_address() {
  case $1 in
    - ) echo "" ;;
    '*' | 'All IPv4 addresses' | 0.0.0.0) echo 127.0.0.1 ;;
    'All IPv6 addresses' | ::) echo '[::1]' ;;
    *:*) echo "[$1]" ;;
    *) echo "$1" ;;
  esac
}

# The ports the daemon should listen on: "PORT|what it is|address shown" lines, the domains'
# listeners (of every domain not switched off) and the administration site.
wanted_ports() {
  local settings domain_dir domain type port address reach what
  for settings in Data/*/settings.xml; do
    domain_dir=${settings%/settings.xml}
    domain=${domain_dir#Data/}
    [[ $domain == _* || ! -f $domain_dir/portlistener.xml ]] && continue
    [[ $(xml_element "$(xml_flat "$settings")" Enable_Domain) == 0 ]] && continue
    while read -r type port address; do
      reach=$(reach_address "$address")
      what="$(kind_name "$type") of domain $domain"
      case $type in
        3) reach="http://$reach:$port/" ;;
        4) reach="https://$reach:$port/" ;;
        *) reach="$reach:$port" ;;
      esac
      if [[ $type == 3 || $type == 4 ]]; then
        what="web client of domain $domain"
        if [[ $domain == demo && -f $domain_dir/users/demo.xml ]] &&
           domain_uses_account_files "$domain_dir"; then
          reach+=" (demo user 'demo')"
        fi
      fi
      [[ $address == '*' || $address == All* ]] && reach+=" (every address)"
      echo "$port|$what|$reach"
    done < <(domain_listeners "$domain_dir/portlistener.xml")
  done
  local admin secure
  admin=$(xml_flat Data/_ADMINISTRATOR/settings.xml)
  port=$(xml_element "$admin" HttpPort)
  secure=$(xml_element "$admin" HttpSecure)
  address=$(xml_element "$admin" ListenerAddress)
  reach=$(reach_address "${address:-*}")
  [[ $secure == 1 ]] && reach="https://$reach" || reach="http://$reach"
  echo "${port:-5466}|administration site|$reach:${port:-5466}/$admin_hint"
}

# Copied beside and renamed: a copy cut short (a full disk, an interrupt) never takes the place
# of the program, and is removed.
copying=
trap '[[ -z $copying ]] || rm -f "$copying"' EXIT
# Once the daemon may run, an interrupt ends this script, not the daemon (it is in a session of
# its own): the person is told what runs and how to stop it.
launched=0
interrupted() {
  local status=$1 running port what reach
  trap - INT TERM
  if ((launched)); then
    echo >&2
    if running=$(running_daemon_pid "$dir"); then
      echo "interrupted: tulfserver runs in $dir (pid $running); its ports were not all checked." >&2
      while IFS='|' read -r port what reach; do
        echo "$what: $reach"
      done < <(wanted_ports)
    else
      echo "interrupted while tulfserver was starting in $dir; if it runs, ./run.sh $dir names" \
           "its ports." >&2
    fi
    echo "stop it with: $stop_hint"
  fi
  exit "$status"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
install_program() {
  local source=$1 name=$2
  if ! copying=$(mktemp ".$name.XXXXXX") || ! cp "$source" "$copying" ||
     ! chmod 0755 "$copying" || ! mv -f "$copying" "$name"; then
    echo "cannot copy $name into $dir; nothing was started. Make room there (df -h $dir)" \
         "and run ./run.sh again." >&2
    exit 1
  fi
  copying=
}
# A sign-in stores its session in session (the web client) or session_admin (the administration
# site): where these cannot be written (a full disk) the daemon may run, but nobody can sign in.
# Says so, naming the disk, and fails.
sign_ins_storable() {
  local folder written unwritable=() full=0 disk
  for folder in session session_admin; do
    mkdir -p "$folder" 2>/dev/null || true
    written=$({ probe=$(mktemp "$folder/.sign-in-check.XXXXXX") &&
                head -c 1024 /dev/zero >"$probe" && rm -f "$probe"; } 2>&1) || {
      rm -f "$folder"/.sign-in-check.??????
      unwritable+=("  $dir/$folder: ${written##*: }")
      [[ $written != *"No space left on device"* && $written != *"quota exceeded"* ]] || full=1
    }
  done
  ((${#unwritable[@]})) || return 0
  echo "tulfserver in $dir cannot store a sign-in:" >&2
  printf '%s\n' "${unwritable[@]}" >&2
  if ((full)); then
    disk=$(df -P "$dir" 2>/dev/null | awk 'NR == 2 { print $1 " (mounted on " $6 ")" }')
    echo "The disk holding $dir${disk:+, $disk,} is full: make room there (df -h $dir)," \
         "then run ./run.sh again." >&2
  fi
  return 1
}

pid=$(running_daemon_pid "$dir") || state=$?
if ((state == 2)); then
  echo "another process holds the lock of $dir (a tulfserver whose pid file is gone, or a" \
       "password reset); nothing was started." >&2
  exit 1
fi
if ((state == 0)); then
  echo "tulfserver already runs in $dir (pid $pid)"
else
  install_program "$source_dir/build/src/tulfserver" tulfserver
  install_program "$source_dir/build/tools/search/Search" Search
  launched=1
  # The daemon keeps the descriptors it inherits: give it a console file, not the terminal.
  if ! ./tulfserver </dev/null >>Log/console.log 2>&1; then
    echo "tulfserver did not start in $dir; its last words:" >&2
    tail -n 5 Log/console.log >&2
    sign_ins_storable || true
    exit 1
  fi
  if ! pid=$(running_daemon_pid "$dir"); then
    echo "tulfserver did not stay running in $dir; its last words:" >&2
    tail -n 5 Log/console.log >&2
    sign_ins_storable || true
    exit 1
  fi
  started=1
fi
launched=1

# Stops the daemon this run started, after a check it failed; says how it ended.
stop_started_daemon() {
  local mended=$1
  kill -TERM "$pid"
  for _ in $(seq 1 150); do
    running_daemon_pid "$dir" >/dev/null || break
    sleep 0.2
  done
  if running_daemon_pid "$dir" >/dev/null; then
    echo "It was asked to stop and has not ended yet; stop it with: $stop_hint" >&2
  else
    echo "It was stopped again. $mended" >&2
  fi
}

if ! sign_ins_storable; then
  if ((started)); then
    stop_started_daemon "Once it can write there, run ./run.sh again."
  else
    echo "Stop it with: $stop_hint" >&2
  fi
  exit 1
fi

# Waits a little for ports that nothing listens on yet: the daemon opens some after its start,
# and retries a port another program holds every second.
declare -A served=() taken=()
mapfile -t wanted < <(wanted_ports)
for attempt in $(seq 1 30); do
  pending=0
  taken=()
  for line in "${wanted[@]}"; do
    port=${line%%|*}
    if [[ -n ${served[$port]:-} ]]; then
      continue
    fi
    if process_listens_on "$pid" "$port"; then
      served[$port]=1
    elif [[ -n $(listening_inodes "$port") ]]; then
      taken[$port]=1
      pending=1
    else
      pending=1
    fi
  done
  ((pending)) || break
  # A port another program holds will not come free by waiting.
  ((${#taken[@]} == 0)) || ((attempt < 3)) || break
  sleep 0.2
done

failed=()
for line in "${wanted[@]}"; do
  IFS='|' read -r port what reach <<<"$line"
  if [[ -n ${served[$port]:-} ]]; then
    continue
  fi
  if [[ -n ${taken[$port]:-} ]]; then
    failed+=("  port $port ($what): in use by another program")
  else
    # The daemon's own line says why (an address this host lacks, a port below 1024, ...).
    reason=$(grep -rhoa --include="*.log" "cannot listen on port $port: [^(]*[^( ]" Log 2>/dev/null | tail -n 1 || true)
    reason=${reason#"cannot listen on port $port: "}
    failed+=("  port $port ($what): tulfserver does not listen on it${reason:+ ($reason)}")
  fi
done

if ((${#failed[@]})); then
  echo "tulfserver in $dir (pid $pid) does not listen on every port it should:" >&2
  printf '%s\n' "${failed[@]}" >&2
  if ((started)); then
    stop_started_daemon "Free those ports, or give the listeners others (see \
docs/operating.md, \"Ports\"), then run ./run.sh again."
  else
    echo "It keeps trying every few seconds. Stop it with: $stop_hint" >&2
  fi
  exit 1
fi

if ((started)); then
  echo "tulfserver started in $dir (pid $pid)"
fi
for line in "${wanted[@]}"; do
  IFS='|' read -r port what reach <<<"$line"
  echo "$what: $reach"
done
echo "stop it with: $stop_hint"
