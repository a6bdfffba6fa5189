#!/usr/bin/env bash
# Prepares this machine for the logon and step tests; run as root, safe to run
# again. Installs the shipped PAM service file, so the tests use that very
# file, and creates the test accounts:
#   vxtest   password "Vx-test pw 1 " (the trailing blank is part of it), also
#            in the group vxtestgrp so that supplementary groups show;
#   vxtest2  password "Vx-test pw 2".
# The passwords are set on every run, so a changed one is put back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "setup-test-env.sh: must run as root" >&2
  exit 1
fi

install -D -m 0644 "$top/packaging/pam.d/velmora" /etc/pam.d/velmora

getent group vxtestgrp >/dev/null || groupadd vxtestgrp

make_account() {
  local name=$1 password=$2
  id -u "$name" >/dev/null 2>&1 || useradd -m -s /bin/sh "$name"
  printf '%s:%s\n' "$name" "$password" | chpasswd
}
make_account vxtest 'Vx-test pw 1 '
make_account vxtest2 'Vx-test pw 2'
usermod -a -G vxtestgrp vxtest
