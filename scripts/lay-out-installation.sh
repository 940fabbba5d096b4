#!/usr/bin/env bash
# Lays out an installation directory with what the daemon expects to find there.
# Files that already exist are left as they are.
set -euo pipefail
target=${1:?installation directory}
mkdir -p "$target"
cd "$target"
umask 077
mkdir -p lua Data/_ADMINISTRATOR Log session session_admin webclient/images webadmin/images

# The administration site listens on loopback only until an administrator decides otherwise.
if [[ ! -f Data/_ADMINISTRATOR/settings.xml ]]; then
  cat > Data/_ADMINISTRATOR/settings.xml <<'XML'
<?xml version="1.0" ?>
<Administrator Description="Tulm FTP Server Administrator Options">
    <HttpPort>5466</HttpPort>
    <ListenerAddress>127.0.0.1</ListenerAddress>
</Administrator>
XML
fi

# A demo domain with one listener per protocol on unprivileged loopback ports.
if [[ ! -d Data/demo ]]; then
  mkdir -p Data/demo
  cat > Data/demo/settings.xml <<'XML'
<?xml version="1.0" ?>
<DOMAIN_OPTION></DOMAIN_OPTION>
XML
  listener() {
    printf '    <Port_Listener_List><Type>%s</Type><Ip_Address>127.0.0.1</Ip_Address><Port>%s</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>\n' "$1" "$2"
  }
  {
    echo '<?xml version="1.0" ?>'
    echo '<PORT_LISTENER>'
    listener 1 2121   # FTP (explicit TLS through AUTH)
    listener 2 9990   # FTPS with implicit TLS
    listener 3 8080   # HTTP
    listener 5 2222   # SFTP
    echo '</PORT_LISTENER>'
  } > Data/demo/portlistener.xml
fi
