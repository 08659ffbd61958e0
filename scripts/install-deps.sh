#!/usr/bin/env bash
# Installs every system and npm package the build, the program and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev libicu-dev libuchardet-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth libxtst-dev
  libsimdjson-dev nlohmann-json3-dev jq ripgrep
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

# The web interface's build tools need Node.js 20.19 or newer. Debian 12's own
# nodejs is 18: then a Node.js 22 is brought from the npm registry (its
# platform binary ships inside the registry package node-linux-<arch>) into
# the project's own .tools/node, never system-wide; the machine's own Node is
# kept whenever it is new enough. scripts/node-env.sh puts .tools/node first
# on PATH for the build and the tests.
node_ok() {
  "$1" -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' \
    >/dev/null 2>&1
}
tools="$here/.tools/node"
if ! node_ok node && ! node_ok "$tools/bin/node"; then
  case "$(uname -m)" in
    x86_64) node_arch=x64 ;;
    aarch64) node_arch=arm64 ;;
    *) echo "no Node.js package for $(uname -m); install Node.js 20.19 or newer on PATH" >&2; exit 1 ;;
  esac
  echo "Node.js on PATH is $(node --version 2>/dev/null || echo missing); bringing Node.js 22 into .tools/node"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "node-linux-$node_arch@22" >node.name && npm pack --silent npm@10 >npm.name)
  mkdir -p "$work/node" "$work/npm"
  tar -xzf "$work/$(cat "$work/node.name")" -C "$work/node" --strip-components=1
  tar -xzf "$work/$(cat "$work/npm.name")" -C "$work/npm" --strip-components=1
  mkdir -p "$work/node/lib/node_modules"
  mv "$work/npm" "$work/node/lib/node_modules/npm"
  ln -s ../lib/node_modules/npm/bin/npm-cli.js "$work/node/bin/npm"
  ln -s ../lib/node_modules/npm/bin/npx-cli.js "$work/node/bin/npx"
  node_ok "$work/node/bin/node" || { echo "the Node.js brought from the registry does not run" >&2; exit 1; }
  rm -rf "$tools"
  mkdir -p "$(dirname "$tools")"
  mv "$work/node" "$tools"
fi
# shellcheck source=node-env.sh
. "$here/scripts/node-env.sh"
echo "Node.js $(node --version) at $(command -v node)"

# npm packages of the web interface
if [ -f "$here/ui/package.json" ]; then
  stamp="$here/ui/node_modules/.tessary-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
