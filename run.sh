#!/usr/bin/env bash
# Sets up and starts the server: installs what is missing, builds, lays out an installation
# directory (default ./server) and starts the daemon in it. Existing data is kept.
set -euo pipefail
cd "$(dirname "$0")"
source_dir=$(pwd)
target=${1:-server}

scripts/install-deps.sh --no-test-peers
# Only what runs here; ./test.sh builds the tests.
scripts/build.sh tulfserver Search
scripts/lay-out-installation.sh "$target"

cd "$target"
if [[ -f pid-tulfserver.pid ]] && kill -0 "$(cat pid-tulfserver.pid 2>/dev/null)" 2>/dev/null; then
  echo "tulfserver already runs in $(pwd) (pid $(cat pid-tulfserver.pid))"
  exit 0
fi
cp "$source_dir/build/src/tulfserver" ./tulfserver
cp "$source_dir/build/tools/search/Search" ./Search
# The daemon keeps the descriptors it inherits: give it a console file, not the terminal.
if ! ./tulfserver </dev/null >>Log/console.log 2>&1; then
  tail -n 5 Log/console.log
  exit 1
fi
sleep 1
echo "tulfserver started in $(pwd) (pid $(cat pid-tulfserver.pid))"
# The web client listens on each HTTP listener of the demo domain.
http_port=$(sed -n 's|.*<Type>3</Type><Ip_Address>\([^<]*\)</Ip_Address><Port>\([0-9]*\)</Port>.*|\1:\2|p' \
  Data/demo/portlistener.xml 2>/dev/null | head -n 1)
if [[ -n $http_port ]]; then
  echo "web client: http://$http_port/ (demo user 'demo')"
fi
echo "administration site: http://127.0.0.1:$(sed -n 's|.*<HttpPort>\([0-9]*\)</HttpPort>.*|\1|p' \
  Data/_ADMINISTRATOR/settings.xml 2>/dev/null | head -n 1)/ (the administrator the first layout printed)"
echo "stop it with: kill \$(cat $(pwd)/pid-tulfserver.pid)"
