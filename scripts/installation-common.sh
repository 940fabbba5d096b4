# shellcheck shell=bash
# Shell functions shared by run.sh and lay-out-installation.sh: reading the settings files the
# daemon rewrites, and asking whether the daemon of an installation runs. Sourced, not run.

# The file's text on one line, so that elements read the same whether the layout wrote them on
# one line or the daemon rewrote them one per line; empty for a missing file. (Standard error is
# sent away before the file is opened: in a function, bash reports a failed "<" itself.)
xml_flat() {
  tr -d '\r\n' 2>/dev/null <"$1" || true
}

# The text of the first element NAME in the flattened XML text; empty for a missing or empty
# element.
xml_element() {
  local text=$1 name=$2
  sed -n "s|^.*<$name>[[:space:]]*\([^<]*[^<[:space:]]\)[[:space:]]*</$name>.*\$|\1|p" <<<"$text" \
    | head -n 1
}

# One line "TYPE PORT ADDRESS" for each listener of a domain's portlistener.xml (the address last:
# "All IPv4 addresses" holds blanks; "-" stands for none).
domain_listeners() {
  local text record type address port
  text=$(xml_flat "$1")
  while IFS= read -r record; do
    type=$(xml_element "$record" Type)
    address=$(xml_element "$record" Ip_Address)
    port=$(xml_element "$record" Port)
    if [[ $type =~ ^[1-5]$ && $port =~ ^[0-9]+$ ]]; then
      printf '%s %s %s\n' "$type" "$port" "${address:--}"
    fi
  done <<<"${text//<\/Port_Listener_List>/$'\n'}"
}

# True when the domain's settings keep its accounts in XML files (Userdata_Access_Style 1, the
# default), not in a database.
domain_uses_account_files() {
  local style
  style=$(xml_element "$(xml_flat "$1/settings.xml")" Userdata_Access_Style)
  [[ -z $style || $style == 1 ]]
}

# The pid of the daemon that runs in the installation DIR, printed; status 1 when none runs.
# The daemon holds an flock on DIR/Data and a lock on its pid file for its whole life, so a pid
# file left behind, whose pid another process may have taken since, is never taken for it.
# Status 2 when the lock is held but the pid file names no process working in DIR (a password
# reset holds the lock for a moment too).
running_daemon_pid() {
  local dir=$1 pid
  [[ -d $dir/Data ]] || return 1
  if flock -n "$dir/Data" true 2>/dev/null; then
    return 1
  fi
  pid=$(tr -dc '0-9' 2>/dev/null <"$dir/pid-tulfserver.pid" || true)
  if [[ -n $pid && -e /proc/$pid/cwd && /proc/$pid/cwd -ef $dir ]]; then
    echo "$pid"
    return 0
  fi
  return 2
}

# True when the process holds a socket listening on the TCP port (IPv4 or IPv6).
process_listens_on() {
  local pid=$1 port=$2 inode
  for inode in $(listening_inodes "$port"); do
    if find "/proc/$pid/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null | grep -q .; then
      return 0
    fi
  done
  return 1
}

# The inodes of the sockets listening on the TCP port.
listening_inodes() {
  awk -v port="$(printf '%04X' "$1")" \
    'FNR > 1 && $4 == "0A" { n = split($2, local_address, ":"); if (local_address[n] == port) print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null || true
}
