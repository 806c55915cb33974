#!/bin/sh
# Installs the Bun runtime from the npm registry into node_modules/ beside this script (the
# package brings its binary as a platform dependency). Nothing is installed system-wide.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
version=${BUN_VERSION:-1.5.0}
if [ ! -x "$here/node_modules/.bin/bun" ] || [ "$("$here/node_modules/.bin/bun" --version)" != "$version" ]; then
    npm install --prefix "$here" --no-save --no-package-lock --no-audit --no-fund "bun@$version"
fi
echo "bun $("$here/node_modules/.bin/bun" --version) installed in $here/node_modules"
