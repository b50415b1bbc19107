#!/bin/sh
# The activation's launch done by hand: stop the running agent, start the other one in a
# session of its own, wait until its port answers, hand the address to the browser.
# Usage: activation_script.sh NAME EXECUTABLE PORT BROWSER URL
name=$1 exe=$2 port=$3 browser=$4 url=$5
pkill -x "$name"
# Stopped once the port refuses connections (curl exits 7).
while curl -s -o /dev/null "http://127.0.0.1:$port/"; [ $? -ne 7 ]; do :; done
setsid "$exe" --tray --port "$port" >/dev/null 2>&1 < /dev/null &
# curl exits 7 while nothing listens; the agent closes at once, which is any other code.
while curl -s -o /dev/null "http://127.0.0.1:$port/"; [ $? -eq 7 ]; do :; done
"$browser" "$url?agent-port=$port"
