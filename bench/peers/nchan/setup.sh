#!/bin/sh
# Installs Debian's nginx and its nchan module; start.sh runs them with a config of its own.
# No system nginx service is started or changed here.
set -eu
export DEBIAN_FRONTEND=noninteractive
if ! dpkg -s nginx libnginx-mod-nchan >/dev/null 2>&1; then
    apt-get update
    apt-get install -y --no-install-recommends nginx libnginx-mod-nchan
fi
test -e /usr/lib/nginx/modules/ngx_nchan_module.so
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///') with nchan installed"
