#!/usr/bin/env bash
# The agent under forged input: with its default configuration, after a
# warm-up, a local user (nobody) sends 10,000 process-creation datagrams of
# about 3.5 KB to the ports the agent's "socket" listeners bind. The listeners
# must drop them all (they do not come from a privileged port), so resident
# memory should stay where it was at idle and no forged event may reach an
# event log.
#
# usage: bench/forged.sh <build-dir> <out-dir> [datagrams] [warm-up seconds]
# Writes <out-dir>/forged.tsv. Needs root, jq and ss.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

datagrams=${3:-10000}
start_warm_agent forged "$1" "$2" "${4:-30}"

# Where the listeners are bound: the configured ports, on whichever loopback
# address the resolver gave them ("[::1]:901" or "127.0.0.1:901").
ports=$(jq -r '.[] | objects | .listener? | select(. != null and .type == "socket") | .args.port' \
    "$work/agent/config.json")
targets=()
for port in $ports; do
    local_address=$(ss -Hulnp "sport = :$port" | awk -v pid="pid=$AGENT_PID," '$0 ~ pid { print $4; exit }')
    host=${local_address%:*}
    host=${host#[}
    host=${host%]}
    targets+=("$host/$port")
done
[ "${#targets[@]}" -gt 0 ] || { echo "forged.sh: no socket listener in the configuration" >&2; exit 1; }

# A genuine process event of the agent's own log is the template: the
# forgery differs only in its marker argument, padded by 2,500 bytes (bash
# writes a longer text in several pieces, each its own datagram).
template=$(grep -h -m 1 'qnova-ready-' "$work"/agent/events/os/*.json)
padding=$(head -c 2500 /dev/zero | tr '\0' 'x')
printf '%s\n' "$template" >"$work/template"
chmod 0644 "$work/template"
chmod 0755 "$work"

rss_before=$(rss_kb "$AGENT_PID")
# bash opens /dev/udp/<host>/<port> as a connected datagram socket on an
# ephemeral port, and its printf writes each datagram with one call.
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    bash -c 'template=$(cat "$1"); padding=$2; count=$3; shift 3
             targets=("$@"); fds=()
             for t in "${targets[@]}"; do exec {fd}>"/dev/udp/$t"; fds+=("$fd"); done
             for ((i = 0; i < count; i++)); do
                 fd=${fds[i % ${#fds[@]}]}
                 printf "%s" "${template/qnova-ready-/qnova-forged-$i-$padding-}" >&"$fd" 2>/dev/null || true
             done' forge "$work/template" "$padding" "$datagrams" "${targets[@]}"
sleep 15
rss_after=$(rss_kb "$AGENT_PID")
forged_logged=$(cat "$work"/agent/events/*/*.json 2>/dev/null | grep -c 'qnova-forged-[0-9]' || true)
dropped_reports=$(grep -c 'only the agent.s own exporters may send here' "$work/agent/agent.err" || true)
agent_stop "$AGENT_PID"
AGENT_PID=

{
    echo -e "figure\tvalue"
    echo -e "datagrams_sent\t$datagrams"
    echo -e "targets\t${targets[*]}"
    echo -e "rss_before_MB\t$(awk -v k="$rss_before" 'BEGIN { printf "%.1f", k / 1024 }')"
    echo -e "rss_after_MB\t$(awk -v k="$rss_after" 'BEGIN { printf "%.1f", k / 1024 }')"
    echo -e "forged_events_logged\t$forged_logged"
    echo -e "drop_reports_written\t$dropped_reports"
} >"$out/forged.tsv"
column -t -s $'\t' "$out/forged.tsv"
