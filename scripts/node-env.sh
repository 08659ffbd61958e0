# Sourced by the scripts: puts the Node.js that install-deps.sh brought into
# .tools/node (only when the machine's own is too old) first on PATH.
tessary_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node/bin"
if [ -x "$tessary_node_bin/node" ]; then
  case ":$PATH:" in
    *":$tessary_node_bin:"*) ;;
    *) export PATH="$tessary_node_bin:$PATH" ;;
  esac
fi
unset tessary_node_bin
