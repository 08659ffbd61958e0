#!/usr/bin/env bash
# Installs every system and npm package the build, the program and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libpcre2-dev libicu-dev libuchardet-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth libxtst-dev
  libsimdjson-dev nlohmann-json3-dev jq
  nodejs npm
)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node and npm may come from elsewhere on this machine; accept them when on PATH
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web interface's build tools need Node.js 20.19 or newer (Debian 12's own
# nodejs package is older).
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "Node.js 20.19 or newer is needed on PATH (found $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# npm packages of the web interface
if [ -f "$here/ui/package.json" ]; then
  stamp="$here/ui/node_modules/.tessary-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
