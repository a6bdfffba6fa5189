#!/usr/bin/env bash
# Builds the release tree and starts the queue server on a default local
# configuration, then shows the sample task of examples/ running to its end.
#
# As root (the normal case: steps run under their tasks' accounts) the
# settings live in the built-in store /var/lib/vxserv/registry and the queue
# in /var/spool/velmora/; the sample runs under a local demo account
# "vxdemo" that is created with a generated password when it is missing.
# Any other user gets ./run/registry and ./run/queue/ and no sample, since
# only root can run steps under an account.
# Settings already in the store are kept; Ctrl-C ends the server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
bin="$top/build/release"
vxreg="$bin/tools/vxreg"
key='Software\Pellucor\Velmora Server\ServerSettings'

if [[ $(id -u) -eq 0 ]]; then
  queue=/var/spool/velmora/
  demo_user=vxdemo
else
  export VX_REGISTRY_ROOT=${VX_REGISTRY_ROOT:-$top/run/registry}
  mkdir -p "$VX_REGISTRY_ROOT"
  queue="$top/run/queue/"
  demo_user=
fi
if ! "$vxreg" get "$key" ServPath >/dev/null 2>&1; then
  mkdir -p "$queue"
  "$vxreg" set "$key" ServPath --type sz "$queue"
fi
queue=$("$vxreg" get "$key" ServPath)
queue=${queue%/}/

"$bin/VxServ" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM

# The server has made its queue folders once $InQ exists.
for _ in $(seq 100); do
  [[ -d "$queue\$InQ" ]] && break
  kill -0 "$server" 2>/dev/null || { wait "$server"; exit $?; }
  sleep 0.1
done

if [[ -n $demo_user ]]; then
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  if ! getent passwd "$demo_user" >/dev/null; then
    useradd --create-home --shell /bin/sh "$demo_user"
  fi
  # A fresh password every time: nothing stores it but the enciphered sample.
  printf '%s:%s\n' "$demo_user" "$password" | chpasswd
  block=$(printf '%s' "$password" | "$bin/tools/vxcrypt" password 2>/dev/null)
  sample="$queue\$InQ/.hello-$$.vxf"
  sed -e "s/@USER@/$demo_user/g" -e "s/@PASSWORD@/$block/" "$top/examples/hello.vxf.in" > "$sample"
  chown "$demo_user" "$sample"
  mv "$sample" "$queue\$InQ/hello-$$.vxf"
  echo "Submitted examples/hello.vxf.in as $demo_user; waiting for it to complete..."
  info=
  for _ in $(seq 120); do
    info=$(ls -t "$queue\$LOCALS\$/$demo_user/Hello/"*/Info.vxi 2>/dev/null | head -1 || true)
    if [[ -n $info ]] && grep -q '^Task Status.*Complete' "$info"; then break; fi
    sleep 1
  done
  if [[ -n $info ]]; then
    run=$(dirname "$info")
    tr -d '\r' < "$info"
    echo "--- console of step 1 ($run/Step1.txt):"
    tr -d '\r' < "$run/Step1.txt" | sed -n '1,3p'
    echo "--- task report: $run/Hello.txt"
  else
    echo "The sample did not complete; see ${queue}\$Data/SrvLog.txt"
  fi
fi
echo "VxServ is serving $queue (Ctrl-C ends it)."
wait "$server"
