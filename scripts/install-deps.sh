#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need,
# once: a machine that has them all is left alone.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git lld
  libboost1.81-dev libpq-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libzip-dev uuid-dev libcrypt-dev libgtest-dev libgmock-dev
  postgresql-15 postgresql-client-15 openssl curl
  redis-server redis-tools
  # promtool, which reads the /metrics page as outside monitoring would.
  prometheus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Only its promtool is wanted: the server the package starts is not.
if [[ " ${missing[*]} " == *" prometheus "* ]]; then
  $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || $SUDO service prometheus stop >/dev/null 2>&1 || true
fi
command -v promtool >/dev/null || { echo "promtool is missing after installing prometheus" >&2; exit 1; }
