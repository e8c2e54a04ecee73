# Shared helpers for the benchmarks under bench/: build, start a broker, lay out a
# program directory and start the real binary. Sourced by bench/run.sh and by
# every bench/<name>/run.sh. Everything lives in one temporary directory that
# bench_cleanup removes, together with every process started here.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$BENCH_ROOT/build}
BENCH_TMP=$(mktemp -d /tmp/vemtar-bench.XXXXXX)

# Configures ./build (as scripts/build.sh does) and builds the named targets.
bench_build() {
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BENCH_BUILD" -j"$(nproc)" "${targets[@]}" >/dev/null
}

bench_listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# A port nobody listens on at host.
bench_free_port() {
  local host=$1 port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    bench_listening "$host" "$port" || { echo "$port"; return 0; }
  done
  echo "bench: no free port on $host" >&2
  return 1
}

# Waits up to $2 seconds until file $1 holds the text $3.
bench_wait_file() {
  local file=$1 secs=$2 text=$3
  for _ in $(seq $((secs * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: '$text' did not show up in $file" >&2
  return 1
}

# Starts a mosquitto on a free port of host (a loopback address) in
# $BENCH_TMP/<name> and prints the port. QoS 0 messages for a slow subscriber
# are queued without limit (max_queued_messages 0), so every subscriber gets
# every message and its rate is its own. The broker logs subscriptions, which
# is how a benchmark sees that a subscriber is ready.
bench_start_broker() {
  local name=$1 host=$2 dir=$BENCH_TMP/$1 port
  port=$(bench_free_port "$host") || return 1
  mkdir -p "$dir"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root"
    echo "persistence false"
    echo "listener $port $host"
    echo "allow_anonymous true"
    echo "max_queued_messages 0"
    echo "log_dest file $dir/broker.log"
    printf 'log_type %s\n' error warning notice information subscribe
  } > "$dir/mosquitto.conf"
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" > "$dir/stdout.log" 2>&1 &
  echo $! > "$dir/pid"
  for _ in $(seq 100); do
    bench_listening "$host" "$port" && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "bench: mosquitto '$name' did not start:" >&2
  cat "$dir/stdout.log" "$dir/broker.log" >&2 2>/dev/null
  return 1
}

bench_broker_log() { echo "$BENCH_TMP/$1/broker.log"; }

# Lays out a program directory $BENCH_TMP/<name>: the binary, conf/default.conf
# from the sample with "section.key=value" overrides, conf/system.conf. Prints
# the directory.
bench_progdir() {
  local name=$1 dir=$BENCH_TMP/$1
  shift
  mkdir -p "$dir/conf"
  install -m 0755 "$BENCH_BUILD/vemtar" "$dir/vemtar"
  awk -v overrides="$(printf '%s\n' \
      "confs.system=$dir/conf/system.conf" "vemtar.pidfile=$dir/vemtar.pid" "vemtar.logfile=$dir/vemtar.log" "$@")" '
    BEGIN {
      n = split(overrides, list, "\n")
      for (i = 1; i <= n; i++) {
        if (list[i] == "") continue
        eq = index(list[i], "="); key = substr(list[i], 1, eq - 1)
        value[key] = substr(list[i], eq + 1)
      }
    }
    /^\[/ { section = substr($0, 2, index($0, "]") - 2) }
    /^[A-Za-z_]+[ \t]*=/ {
      k = $0; sub(/[ \t]*=.*/, "", k)
      if ((section "." k) in value) { print k " = " value[section "." k]; next }
    }
    { print }
  ' "$BENCH_ROOT/conf/default.conf" > "$dir/conf/default.conf"
  local id edgeHost edgePort
  id=$(awk -F' *= *' '/^\[/{s=$0} s=="[vemtar]" && $1=="identifier"{print $2}' "$dir/conf/default.conf")
  edgeHost=$(awk -F' *= *' '/^\[/{s=$0} s=="[mqtt]" && $1=="host"{print $2}' "$dir/conf/default.conf")
  edgePort=$(awk -F' *= *' '/^\[/{s=$0} s=="[mqtt]" && $1=="port"{print $2}' "$dir/conf/default.conf")
  printf '[system]\nsystemid = %s\nsystemmodel = VGW-1000\ncloudhost = %s\ncloudport = %s\n' \
    "$id" "$edgeHost" "$edgePort" > "$dir/conf/system.conf"
  echo "$dir"
}

# Starts the binary of program directory $1 in the foreground (output in
# out.log) and waits until its service runs. The service gets a private /tmp
# (DIR/tmp, where the program directory shows at its own path), so the files
# it keeps there stay out of the machine's own: needs root.
bench_start_vemtar() {
  local dir=$1
  [ "$(id -u)" -eq 0 ] || { echo "bench: needs root (private /tmp for the service)" >&2; return 1; }
  mkdir -p "$dir/tmp"
  (cd "$dir" && exec unshare --mount --propagation private -- /bin/sh -c '
    set -e
    mkdir -p "$1/${2#/tmp/}"
    mount --bind "$2" "$1/${2#/tmp/}"
    mount --rbind "$1" /tmp
    exec ./vemtar' sh "$dir/tmp" "$dir" > out.log 2> err.log) &
  echo $! > "$dir/pid"
  bench_wait_file "$dir/out.log" 30 "iot service will be running(" || { tail -n 20 "$dir/out.log" "$dir/err.log" >&2; return 1; }
}

# The loss the service reported in the log $1 so far: the totals ("in all") of
# its last Warnings on dropped received messages and lost publications, added
# over both broker connections. 0 when it reported none.
bench_service_lost() {
  awk '
    / mqtt receive queue of .* is full: / || / mqtt publications to .* lost: / {
      url = $0; sub(/.*(queue of|publications to) /, "", url); sub(/ .*/, "", url)
      kind = index($0, "receive queue") ? "recv" : "send"
      n = $0; sub(/.*[(]/, "", n); sub(/ in all.*/, "", n)
      last[kind " " url] = n
    }
    END { for (k in last) total += last[k]; print total + 0 }' "$1" 2>/dev/null || echo 0
}

# Ends every process started here and removes the temporary directory.
bench_cleanup() {
  local f
  for f in "$BENCH_TMP"/*/pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
  for f in "$BENCH_TMP"/*/pid; do
    [ -f "$f" ] && while kill -0 "$(cat "$f")" 2>/dev/null; do sleep 0.1; done
  done
  rm -rf "$BENCH_TMP"
}
