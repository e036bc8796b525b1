#!/usr/bin/env bash
# The transfer benchmark: one file between two processes over the FastUdx engine and over plain TCP,
# on loopback (1 GiB) and on two emulated long links (../shared/tools/wan.sh; needs root, vde2,
# ethtool, iproute2). Prints each run's throughput and CPU time.
#   bench/transfer/run.sh [loopback|small|small-link|wan1|wan2|wan3|share|fair-bbr|fair-cubic|together|all] [BUILD_DIR]
# small: 1 000 files of 4 KiB one after another through CorvaneTransfer.so to the local service.
# small-link: the same over the first emulated link (the service on the far host), then the same files
# one after another over one TCP connection (length-prefixed) on that link, in the same run.
# share: two engine streams at once over the first emulated link, each with its own file.
# fair-bbr, fair-cubic: one engine stream and one TCP stream (that controller) at once over the first
# emulated link for SECONDS (default 40); every stream's rate each second, then each one's mean
# while both ran. together: the engine beside TCP with BBR and with CUBIC, at 0 % and at 1 % loss, for
# SECONDS_EACH (default 40) each; CUBIC at 1 % for CUBIC_LOSSY_SECONDS (default 120), alone on the same
# link first and then beside the engine, and the share of its rate alone that it kept.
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
  # Written out before the runs: the first run would otherwise pay for its write-back.
  sync "$work/file.bin"
}

# run PREFIX_SEND PREFIX_RECV HOST BIND PORT KINDS...
run() {
  local send_ns=$1 recv_ns=$2 host=$3 bind=$4 port=$5; shift 5
  $recv_ns "$bench" receive "$bind" "$port" "$work/in" "$#" >"$work/recv.log" 2>&1 &
  local rpid=$!
  for _ in $(seq 50); do grep -q ready "$work/recv.log" 2>/dev/null && break; sleep 0.1; done
  for kind in "$@"; do
    # shellcheck disable=SC2086  # the time limit is one word or none
    $send_ns "$bench" send "$host" "$port" "$work/file.bin" "$kind" ${limit:-} | grep -v '^rate ' || echo "$kind failed"
  done
  wait "$rpid" || true
  cat "$work/recv.log" | grep -v '^ready'
}

if [ "$what" = loopback ] || [ "$what" = all ]; then
  echo "== loopback, 1 GiB"
  make_file 1024
  run "" "" 127.0.0.1 127.0.0.1 19870 udx tcp-bbr tcp-cubic
fi

if [ "$what" = small ] || [ "$what" = all ]; then
  echo "== small: 1000 files of 4 KiB, one connection of the library to the local service, loopback"
  for _ in 1 2; do
    rm -rf "$work/small"
    "$build/bench/transfer/small_files" "$build/dist/corvane-service" "$work/small" 1000 4096 | grep '^small-files'
  done
fi

link() {  # name delay_ms loss_pct: each sender in turn for LINK_SECONDS (default 40) or to the file's end
  local limit=${LINK_SECONDS:-40}
  echo "== $1: 100 Mbit/s, $(( $2 * 2 )) ms round trip, $3 % loss each way, ${limit} s each"
  "$wan" up "$2" "$3" 12500000
  wan_up=1
  make_file 800
  run "ip netns exec wanA" "ip netns exec wanB" 198.18.0.2 198.18.0.2 19871 ${KINDS:-udx tcp-bbr tcp-cubic}
  "$wan" down >/dev/null
  wan_up=
}

# Streams that ran at once: each one's rate per second, and its mean over the seconds all ran; then,
# for runs of more than 25 s together, the same from the 20th second on, once each has had the time
# to take its share.
summarize() {
  { grep '^rate ' "$1" || true; } | sort -k3,3n | awk '
    { n = $2; t = $3; r = $4; if (!(n in first)) { first[n] = t; names[++k] = n } last[n] = t; at[NR] = t; who[NR] = n; val[NR] = r }
    function share(from, to, label,   i, total) {
      delete sum; delete cnt
      for (i = 1; i <= NR; i++) if (at[i] >= from && at[i] <= to) { sum[who[i]] += val[i]; cnt[who[i]]++ }
      total = 0
      for (i = 1; i <= k; i++) if (cnt[names[i]]) total += sum[names[i]] / cnt[names[i]]
      for (i = 1; i <= k; i++) if (cnt[names[i]])
        printf "  %s: %.1f Mbit/s %s (%d s), %.0f %% of the %.1f together\n", names[i], sum[names[i]] / cnt[names[i]], label, cnt[names[i]], 100 * sum[names[i]] / cnt[names[i]] / total, total
    }
    END {
      from = 0; to = 1e12
      for (i = 1; i <= k; i++) { if (first[names[i]] > from) from = first[names[i]]; if (last[names[i]] < to) to = last[names[i]] }
      share(from, to, "while all ran")
      if (to - from > 25) share(from + 19.5, to, "from the 20th second on")
    }'
}

# at_once SECONDS KINDS...: the senders at once over the link that is up; their output in $work/all.log.
at_once() {
  local secs=$1; shift
  ip netns exec wanB "$bench" receive 198.18.0.2 19873 "$work/in" "$#" >"$work/recv.log" 2>&1 &
  local rpid=$! pids=() i=0
  for _ in $(seq 50); do grep -q ready "$work/recv.log" 2>/dev/null && break; sleep 0.1; done
  for kind in "$@"; do
    i=$((i + 1))
    ln -f "$work/file.bin" "$work/file$i.bin"
    ip netns exec wanA "$bench" send 198.18.0.2 19873 "$work/file$i.bin" "$kind" "$secs" >"$work/send$i.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || echo "a sender failed"
  wait "$rpid" || true
  cat "$work"/send*.log >"$work/all.log"
  rm -f "$work"/send*.log "$work"/file[0-9]*.bin
}

# The mean of one sender kind's per-second rates in $work/all.log from its third second on (its
# first seconds are its start: beside the engine's own start it moved 12 Mbit/s in its first).
mean_of() {
  { grep "^rate $1-" "$work/all.log" || true; } | awk 'NR > 2 { s += $4; n++ } END { if (n) printf "%.2f", s / n }'
}

# together NAME SECONDS LOSS_PCT KINDS...: the streams at once over a 100 Mbit/s, 50 ms link. A TCP
# flow with CUBIC on a lossy link is measured alone on the same link first, for as long: beside the
# engine it should keep what it gets alone, and its rate there (a few Mbit/s, set by the loss) moves
# by a tenth from one run to the next, so it is judged against a figure of the same minutes.
together() {
  local name=$1 secs=$2 loss=$3; shift 3
  echo "== $name: $* at once, 100 Mbit/s, 50 ms round trip, $loss % loss each way, ${secs} s"
  "$wan" up 25 "$loss" 12500000
  wan_up=1
  # Enough for the engine to send for all of SECONDS at the link's rate.
  make_file $(( secs * 12 > 800 ? secs * 12 : 800 ))
  local alone="" kind
  for kind in "$@"; do [ "$kind" != tcp-cubic ] || [ "$loss" = 0 ] || alone=$kind; done
  if [ -n "$alone" ]; then
    at_once "$secs" "$alone"
    { grep '^rate ' "$work/all.log" || true; } | awk '{ printf "  %s %s %s\n", $3, $2, $4 }'
    alone_mean=$(mean_of "$alone")
    echo "  $alone alone first: ${alone_mean:-no rate} Mbit/s (mean of its seconds from the third on)"
  fi
  at_once "$secs" "$@"
  { grep '^rate ' "$work/all.log" || true; } | sort -k3,3n | awk '{ printf "  %s %s %s\n", $3, $2, $4 }'
  { grep -v "^rate \|^fastudx" "$work/all.log" || true; } | sed "s/^/  /"
  [ -z "${FASTUDX_TRACE:-}" ] || { grep "^fastudx" "$work/all.log" || true; } | cut -c1-400
  summarize "$work/all.log" || true
  if [ -n "$alone" ] && [ -n "${alone_mean:-}" ]; then
    awk -v a="$alone_mean" -v b="$(mean_of "$alone")" -v k="$alone" \
      'BEGIN { if (a > 0) printf "  %s beside the engine: %.2f Mbit/s (the same seconds), %.0f %% of the %.2f it moved alone\n", k, b, 100 * b / a, a }'
  fi
  "$wan" down >/dev/null
  wan_up=
}

if [ "$what" = small-link ] || [ "$what" = all ]; then
  echo "== small-link: ${SMALL_COUNT:-1000} files of 4 KiB one after another, 100 Mbit/s, 50 ms round trip, 1 % loss each way"
  "$wan" up 25 1 12500000
  wan_up=1
  for _ in 1 2 3; do
    rm -rf "$work/small" "$work/tcp-in"
    mkdir -p "$work/tcp-in"
    ip netns exec wanA "$build/bench/transfer/small_files" "$build/dist/corvane-service" "$work/small" \
      "${SMALL_COUNT:-1000}" 4096 198.18.0.2 wanB | grep '^small-files' || echo "small-files failed"
    ip netns exec wanB "$build/bench/transfer/tcp_small_files" receive 198.18.0.2 19874 "$work/tcp-in" \
      "${SMALL_COUNT:-1000}" >"$work/recv.log" 2>&1 &
    rpid=$!
    for _ in $(seq 50); do grep -q ready "$work/recv.log" 2>/dev/null && break; sleep 0.1; done
    ip netns exec wanA "$build/bench/transfer/tcp_small_files" send 198.18.0.2 19874 "$work/small/files" \
      "${SMALL_COUNT:-1000}" || echo "tcp small files failed"
    wait "$rpid" || echo "tcp receiver failed"
    if diff -rq "$work/small/files" "$work/tcp-in" >/dev/null; then echo "tcp: every file equal"; else echo "tcp: files differ"; fi
  done
  "$wan" down >/dev/null
  wan_up=
fi

if [ "$what" = wan1 ] || [ "$what" = all ]; then link wan1 25 1; fi
if [ "$what" = wan2 ] || [ "$what" = all ]; then link wan2 75 2; fi
if [ "$what" = wan3 ] || [ "$what" = all ]; then link wan3 150 1; fi
if [ "$what" = share ] || [ "$what" = all ]; then together share "${SECONDS_EACH:-40}" 1 udx udx; fi
if [ "$what" = fair-bbr ] || [ "$what" = all ]; then together fair-bbr "${SECONDS_EACH:-40}" 1 udx tcp-bbr; fi
if [ "$what" = fair-cubic ] || [ "$what" = all ]; then together fair-cubic "${SECONDS_EACH:-40}" 0 udx tcp-cubic; fi
# together: one engine stream beside one TCP flow of each kind, without loss and with 1 % each way
# (LOSSES and TCPS choose fewer).
if [ "$what" = together ] || [ "$what" = all ]; then
  for loss in ${LOSSES:-0 1}; do
    for tcp in ${TCPS:-tcp-bbr tcp-cubic}; do
      secs=${SECONDS_EACH:-40}
      # CUBIC on the lossy link moves a few Mbit/s in a sawtooth of seconds (its rate over one second
      # moves by a quarter): a longer run for its mean.
      [ "$tcp" != tcp-cubic ] || [ "$loss" = 0 ] || secs=${CUBIC_LOSSY_SECONDS:-120}
      together "together-$tcp-$loss" "$secs" "$loss" udx "$tcp"
    done
  done
fi
