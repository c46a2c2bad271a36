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
  chromium fonts-dejavu-core
)
# The consoles build with npm; a machine that has Node.js keeps its own.
command -v node >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Only its promtool is wanted: the server the package starts is not.
  if [[ " ${missing[*]} " == *" prometheus "* ]]; then
    $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || $SUDO service prometheus stop >/dev/null 2>&1 || true
  fi
fi
command -v promtool >/dev/null || { echo "promtool is missing after installing prometheus" >&2; exit 1; }
# Vite and Vitest need Node.js 20 or newer.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "Node.js $(node --version 2>/dev/null || echo missing) is too old: the consoles need Node.js 20 or newer" >&2
  exit 1
fi
