#!/bin/bash
# start.sh PORT [CPUS]: runs nginx with nchan on 127.0.0.1:PORT from a fresh prefix in a temp
# dir (its own config, pid file, logs and temp paths; nothing under /etc/nginx is read), as a
# pure fan-out relay:
#   POST /pub/<id>        publishes the body to channel <id>; stores no message
#   GET  /pub/<id>        channel info (Accept: application/json gives "subscribers")
#   GET  /sub/<id>        WebSocket subscriber of channel <id>
# Two workers. With CPUS (a taskset list such as 0,1) the master and so every worker it forks
# are pinned there. Prints the master's pid once the port accepts; stop.sh PID ends it.
set -eu
# shellcheck source=bench/peers/lib.sh
. "$(dirname "$0")/../lib.sh"
port=${1:?usage: start.sh PORT [CPUS]}
cpus=${2:-}
module=/usr/lib/nginx/modules/ngx_nchan_module.so
test -e "$module" || { echo "nchan module missing: run setup.sh" >&2; exit 1; }
# Each worker may hold up to the hard open-file limit of sockets.
files=$(ulimit -Hn)
[ "$files" = unlimited ] && files=1048576
dir=$(mktemp -d /tmp/nchan-peer.XXXXXX)
chmod 755 "$dir"
cat > "$dir/nginx.conf" <<CONF
load_module $module;
daemon off;
worker_processes 2;
worker_rlimit_nofile $files;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections $files;
}
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    client_body_buffer_size 64k;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    nchan_shared_memory_size 256m;
    server {
        listen 127.0.0.1:$port backlog=4096;
        location ~ ^/pub/(\w+)\$ {
            nchan_publisher;
            nchan_channel_id \$1;
            nchan_message_buffer_length 0;
        }
        location ~ ^/sub/(\w+)\$ {
            nchan_subscriber websocket;
            nchan_channel_id \$1;
        }
    }
}
CONF
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
"${pin[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >"$dir/stdout.log" 2>&1 &
pid=$!
wait_listening "$pid" "$port" nginx "$dir/error.log"
