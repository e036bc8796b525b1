#!/usr/bin/env bash
# The OXTP benchmark: one file through the OXTP engine (job manager, oxcp, the service's endpoint)
# beside plain TCP in the same run, on loopback and on the emulated links of ../shared/tools/wan.sh
# (needs root, vde2, ethtool, iproute2); the small-files run through the transfer library.
#   bench/transfer/oxtp_run.sh [loopback|wan1|wan2|fixed|share|low|small|small-link|all] [BUILD_DIR]
#   loopback: OXTP_LOOPBACK_ROUNDS (3) rounds of enciphered, clear, clear, enciphered over a file of
#     OXTP_LOOPBACK_MIB (2048) MiB on tmpfs, every copy compared; the median rate of each mode, their
#     ratio, and the sender's and the receiver's (the endpoint's) CPU s/GiB; then TCP
#   wan1, wan2: 500 MiB over 100 Mbit/s, 50 ms / 1 % and 150 ms / 2 %, and TCP
#   fixed: --policy=fixed at 40 Mbit/s on wan1;  share: two fair jobs at once on wan1
#   low: a low job beside a TCP stream on wan1, and the TCP stream alone
#   small: 1000 files of 4 KiB one after another through the library on loopback
#   small-link: files of 4 KiB (SMALL_LINK_FILES, 100) one after another through the library over wan1,
#     then the same files over one TCP connection as length-prefixed records
set -euo pipefail
cd "$(dirname "$0")/../.."
what=${1:-all}
build=${2:-build/release}
bench=$build/bench/transfer/oxtp_file_bench
tcp=$build/bench/transfer/transfer_bench
small=$build/bench/transfer/oxtp_small_files
oxcp=$build/dist/module/oxcp
service=$build/dist/corvane-service
wan=${WAN_SH:-../shared/tools/wan.sh}
[ -x "$wan" ] || [ ! -x ../../shared/tools/wan.sh ] || wan=../../shared/tools/wan.sh
for p in "$bench" "$tcp" "$small" "$oxcp" "$service"; do
  [ -x "$p" ] || { echo "build first: cmake --preset release && cmake --build --preset release --target oxtp_file_bench oxtp_small_files transfer_bench oxcp corvane-service" >&2; exit 1; }
done
work=$(mktemp -d)
shm=
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work" ${shm:+"$shm"}; [ -n "${wan_up:-}" ] && "$wan" down >/dev/null 2>&1 || true' EXIT
mkdir -p "$work/st" "$work/in"

make_file() {  # name, size in MiB; random data
  head -c "$(( $2 * 1048576 ))" /dev/urandom >"$work/$1"
}

# serve NS ADDRESS [STORAGE]: an endpoint for the runs that follow; sets port
serve() {
  # The log of an endpoint served before must not be read for this one's port.
  rm -f "$work/serve.log"
  $1 "$bench" serve "$2" 0 "${3:-$work/st}" 3600 >"$work/serve.log" 2>&1 &
  servepid=$!
  for _ in $(seq 100); do grep -q ready "$work/serve.log" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/ready/{print $2}' "$work/serve.log")
}

# tcp_run NS_SEND NS_RECV HOST FILE [INTO]
tcp_run() {
  $2 "$tcp" receive "$3" 19880 "${5:-$work/in}" 1 >"$work/recv.log" 2>&1 &
  local rpid=$!
  for _ in $(seq 50); do grep -q ready "$work/recv.log" 2>/dev/null && break; sleep 0.1; done
  $1 "$tcp" send "$3" 19880 "$4" tcp >/dev/null || echo "tcp failed"
  wait "$rpid" || true
  grep -v '^ready' "$work/recv.log" | sed 's/^/tcp /'
}

link_up() {  # delay_ms loss_pct
  "$wan" up "$1" "$2" 12500000
  wan_up=1
  serve "ip netns exec wanB" 198.18.0.2
}
unserve() {
  kill "$servepid" 2>/dev/null || true
  wait "$servepid" 2>/dev/null || true
}
link_down() {
  unserve
  "$wan" down >/dev/null
  wan_up=
}

# processor time a process has used, in clock ticks
cpu_ticks() {
  sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# median of the numbers on stdin (the mean of the middle two of an even count)
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; m = int((NR + 1) / 2); printf "%.2f", NR % 2 ? v[m] : (v[m] + v[m + 1]) / 2 }'
}

if [ "$what" = loopback ] || [ "$what" = all ]; then
  # Enciphered and clear in turn (E C C E per round), each transfer long enough that the engine's start
  # is a small part of it; the file and the endpoint's storage on tmpfs, so that no disk decides a rate.
  mib=${OXTP_LOOPBACK_MIB:-2048}
  rounds=${OXTP_LOOPBACK_ROUNDS:-3}
  lw=$work
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    lw=$(mktemp -d /dev/shm/oxtp_bench.XXXXXX)
    shm=$lw
  fi
  mkdir -p "$lw/st" "$lw/in"
  echo "== loopback, $mib MiB, $rounds rounds of enciphered, clear, clear, enciphered; then TCP"
  echo "load: $(uptime)"
  head -c "$(( mib * 1048576 ))" /dev/urandom >"$lw/f.bin"
  serve "" 127.0.0.1 "$lw/st"
  : >"$work/rates"
  equal=0 runs=0
  for _ in $(seq "$rounds"); do
    for e in 1 0 0 1; do
      t0=$(cpu_ticks "$servepid")
      out=$("$bench" send "$oxcp" 127.0.0.1 "$port" 10000000 fair "$e" "$lw/f.bin" || true)
      # The endpoint's (the receiver's) processor time for this file.
      rcpu=$(awk -v t="$(( $(cpu_ticks "$servepid") - t0 ))" -v hz="$(getconf CLK_TCK)" -v m="$mib" \
        'BEGIN { printf "%.2f", t / hz / (m / 1024) }')
      echo "$out"
      echo "oxtp receiver cpu_s_per_GiB=$rcpu"
      rate=$(echo "$out" | sed -n 's/.*Mbit\/s=\([0-9.]*\).*/\1/p')
      cpu=$(echo "$out" | sed -n 's/.*cpu_s_per_GiB=\([0-9.]*\).*/\1/p')
      echo "$e ${rate:-0} ${cpu:-0} $rcpu" >>"$work/rates"
      runs=$((runs + 1))
      cmp -s "$lw/f.bin" "$lw/st/alice/bench/f.bin" && equal=$((equal + 1))
      rm -f "$lw/st/alice/bench/f.bin"
    done
  done
  echo "digests equal: $equal of $runs"
  enc=$(awk '$1 == 1 { print $2 }' "$work/rates" | median)
  clr=$(awk '$1 == 0 { print $2 }' "$work/rates" | median)
  echo "oxtp loopback $mib MiB enciphered Mbit/s: $(awk '$1 == 1 { printf "%s ", $2 }' "$work/rates")median $enc"
  echo "oxtp loopback $mib MiB in the clear Mbit/s: $(awk '$1 == 0 { printf "%s ", $2 }' "$work/rates")median $clr"
  echo "oxtp loopback sender CPU s/GiB, enciphered: $(awk '$1 == 1 { printf "%s ", $3 }' "$work/rates")median $(awk '$1 == 1 { print $3 }' "$work/rates" | median)"
  echo "oxtp loopback sender CPU s/GiB, in the clear: $(awk '$1 == 0 { printf "%s ", $3 }' "$work/rates")median $(awk '$1 == 0 { print $3 }' "$work/rates" | median)"
  echo "oxtp loopback receiver CPU s/GiB, enciphered: $(awk '$1 == 1 { printf "%s ", $4 }' "$work/rates")median $(awk '$1 == 1 { print $4 }' "$work/rates" | median)"
  echo "oxtp loopback receiver CPU s/GiB, in the clear: $(awk '$1 == 0 { printf "%s ", $4 }' "$work/rates")median $(awk '$1 == 0 { print $4 }' "$work/rates" | median)"
  echo "oxtp loopback enciphered / clear, ratio of medians: $(awk -v a="$enc" -v b="$clr" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
  unserve
  tcp_run "" "" 127.0.0.1 "$lw/f.bin" "$lw/in"
  echo "load: $(uptime)"
  rm -rf "$lw/st" "$lw/in" "$lw/f.bin"
fi

for l in wan1 wan2; do
  if [ "$what" = "$l" ] || [ "$what" = all ]; then
    if [ "$l" = wan1 ]; then d=25 loss=1; else d=75 loss=2; fi
    echo "== $l: 100 Mbit/s, $(( d * 2 )) ms round trip, $loss % loss each way, 500 MiB: OXTP then TCP"
    make_file f.bin 500
    link_up "$d" "$loss"
    ip netns exec wanA "$bench" send "$oxcp" 198.18.0.2 "$port" 1000000 fair 1 "$work/f.bin"
    cmp -s "$work/f.bin" "$work/st/alice/bench/f.bin" && echo "digest equal" || echo "DIGEST DIFFERS"
    tcp_run "ip netns exec wanA" "ip netns exec wanB" 198.18.0.2 "$work/f.bin"
    link_down
  fi
done

if [ "$what" = fixed ] || [ "$what" = all ]; then
  echo "== fixed: --policy=fixed at 40 Mbit/s on wan1, 200 MiB"
  make_file f.bin 200
  link_up 25 1
  ip netns exec wanA "$bench" send "$oxcp" 198.18.0.2 "$port" 40000 fixed 1 "$work/f.bin"
  link_down
fi

if [ "$what" = share ] || [ "$what" = all ]; then
  echo "== share: two fair jobs at once on wan1, 200 MiB each"
  make_file a.bin 200
  make_file b.bin 200
  link_up 25 1
  ip netns exec wanA "$bench" send "$oxcp" 198.18.0.2 "$port" 1000000 fair 1 "$work/a.bin" "$work/b.bin"
  link_down
fi

if [ "$what" = low ] || [ "$what" = all ]; then
  echo "== low: a TCP stream alone on wan1, then beside a low job (200 MiB each)"
  make_file f.bin 200
  make_file g.bin 400
  link_up 25 1
  tcp_run "ip netns exec wanA" "ip netns exec wanB" 198.18.0.2 "$work/f.bin"
  ip netns exec wanA "$bench" send "$oxcp" 198.18.0.2 "$port" 1000000 low 1 "$work/g.bin" &
  lowpid=$!
  sleep 3
  tcp_run "ip netns exec wanA" "ip netns exec wanB" 198.18.0.2 "$work/f.bin"
  wait "$lowpid" || true
  link_down
fi

if [ "$what" = small ] || [ "$what" = all ]; then
  echo "== small: 1000 files of 4 KiB one after another through the library, loopback"
  mkdir -p "$work/svc"
  CORVANE_OXTP_PASSWORD="bench pass" "$service" --root "$work/svc" --ready "$work/svc/ready" oxtp=0 --opt user=alice \
    relay=0,0 --opt noserver=0 >"$work/svc/log" 2>&1 &
  for _ in $(seq 50); do [ -s "$work/svc/ready" ] && break; sleep 0.1; done
  "$small" "$oxcp" 1000 4096 "$(awk '/oxtp/{print $2}' "$work/svc/ready")" "$work/svc/oxtp" \
    "$(awk '/relay/{print $2}' "$work/svc/ready")" 2>/dev/null | grep -a 'small files'
fi

if [ "$what" = small-link ] || [ "$what" = all ]; then
  n=${SMALL_LINK_FILES:-100}
  echo "== small-link: $n files of 4 KiB one after another on wan1 (100 Mbit/s, 50 ms, 1 %): the library, then TCP"
  link_up 25 1
  ip netns exec wanA "$small" "$oxcp" "$n" 4096 "$port" "$work/st" 1 198.18.0.2 2>/dev/null | grep -a 'small files'
  rm -f "$work/tcprecv.log"
  ip netns exec wanB "$small" tcp-receive 198.18.0.2 0 "$work/tcpin" >"$work/tcprecv.log" 2>&1 &
  for _ in $(seq 50); do grep -q ready "$work/tcprecv.log" 2>/dev/null && break; sleep 0.1; done
  ip netns exec wanA "$small" tcp-send 198.18.0.2 "$(awk '/ready/{print $2}' "$work/tcprecv.log")" "$n" 4096 "$work/tcpin" ||
    echo "tcp failed"
  wait $! 2>/dev/null || true
  link_down
fi
