#!/usr/bin/env bash
# The transfer benchmark: one file between two processes over the FastUdx engine and over plain TCP,
# on loopback (1 GiB) and on two emulated long links (../shared/tools/wan.sh; needs root, vde2,
# ethtool, iproute2). Prints each run's throughput and CPU time.
#   bench/transfer/run.sh [loopback|small|wan1|wan2|share|all] [BUILD_DIR]
# small: 1 000 files of 4 KiB one after another through CorvaneTransfer.so to the local service.
# share: two engine streams at once over the first emulated link, each with its own file.
set -euo pipefail
cd "$(dirname "$0")/../.."
what=${1:-all}
build=${2:-build/release}
bench=$build/bench/transfer/transfer_bench
wan=${WAN_SH:-../shared/tools/wan.sh}
# Worktrees sit one level deeper than the main checkout.
[ -x "$wan" ] || [ ! -x ../../shared/tools/wan.sh ] || wan=../../shared/tools/wan.sh
[ -x "$bench" ] || { echo "build first: cmake --preset release && cmake --build --preset release --target transfer_bench small_files FastUdx" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${wan_up:-}" ] && "$wan" down >/dev/null 2>&1 || true' EXIT
mkdir -p "$work/in"

make_file() {  # size in MiB; random data, so nothing compresses
  head -c "$(( $1 * 1048576 ))" /dev/urandom >"$work/file.bin"
}

# run PREFIX_SEND PREFIX_RECV HOST BIND PORT KINDS...
run() {
  local send_ns=$1 recv_ns=$2 host=$3 bind=$4 port=$5; shift 5
  $recv_ns "$bench" receive "$bind" "$port" "$work/in" "$#" >"$work/recv.log" 2>&1 &
  local rpid=$!
  for _ in $(seq 50); do grep -q ready "$work/recv.log" 2>/dev/null && break; sleep 0.1; done
  for kind in "$@"; do
    $send_ns "$bench" send "$host" "$port" "$work/file.bin" "$kind" || echo "$kind failed"
  done
  wait "$rpid" || true
  cat "$work/recv.log" | grep -v '^ready'
}

if [ "$what" = loopback ] || [ "$what" = all ]; then
  echo "== loopback, 1 GiB"
  make_file 1024
  run "" "" 127.0.0.1 127.0.0.1 19870 udx tcp
fi

if [ "$what" = small ] || [ "$what" = all ]; then
  echo "== small: 1000 files of 4 KiB, one connection of the library to the local service, loopback"
  for _ in 1 2; do
    rm -rf "$work/small"
    "$build/bench/transfer/small_files" "$build/dist/corvane-service" "$work/small" 1000 4096 | grep '^small-files'
  done
fi

link() {  # name delay_ms loss_pct size_mib
  echo "== $1: 100 Mbit/s, $(( $2 * 2 )) ms round trip, $3 % loss each way, $4 MiB"
  "$wan" up "$2" "$3" 12500000
  wan_up=1
  make_file "$4"
  run "ip netns exec wanA" "ip netns exec wanB" 198.18.0.2 198.18.0.2 19871 udx tcp
  "$wan" down >/dev/null
  wan_up=
}

if [ "$what" = wan1 ] || [ "$what" = all ]; then link wan1 25 1 500; fi
if [ "$what" = share ] || [ "$what" = all ]; then
  echo "== share: two engine streams at once, 100 Mbit/s, 50 ms round trip, 1 % loss each way, 200 MiB each"
  "$wan" up 25 1 12500000
  wan_up=1
  make_file 200
  cp "$work/file.bin" "$work/file2.bin"
  ip netns exec wanB "$bench" receive 198.18.0.2 19872 "$work/in" 2 >"$work/recv.log" 2>&1 &
  rpid=$!
  for _ in $(seq 50); do grep -q ready "$work/recv.log" 2>/dev/null && break; sleep 0.1; done
  ip netns exec wanA "$bench" send 198.18.0.2 19872 "$work/file.bin" udx &
  s1=$!
  ip netns exec wanA "$bench" send 198.18.0.2 19872 "$work/file2.bin" udx &
  s2=$!
  wait "$s1" "$s2" || echo "a sender failed"
  wait "$rpid" || true
  grep -v '^ready' "$work/recv.log"
  "$wan" down >/dev/null
  wan_up=
fi
if [ "$what" = wan2 ] || [ "$what" = all ]; then link wan2 75 2 500; fi
