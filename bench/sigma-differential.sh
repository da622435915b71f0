#!/usr/bin/env bash
# Differential run of the Sigma matcher: bench/SigmaDifferential.cpp built
# once with the working tree's matcher and once with the matcher of a base
# revision, both run over the same rules and generated events, and their
# verdicts compared byte for byte. Only the matcher's files come from the base
# revision; the event records and the library are the working tree's, from
# the given build folder.
#
# The rules: every public Linux rule that loads, the shipped rules and the
# rules of bench/sigma-differential/, written to reach unconvertible values,
# items of several keys, keyword lists and empty lists.
#
# usage: bench/sigma-differential.sh <base-revision> <build-dir> [events]
# Exits 0 when the verdicts are identical; keeps both outputs in a temporary
# folder, named on standard error, when they are not.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
base=$1
build=$(cd "$2" && pwd)
events=${3:-30000}
work=$(mktemp -d /tmp/qnova-sigma-differential.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The matcher's own files; the base revision may lack one that came later.
matcher=(qnova/sigma/Sigma.h qnova/sigma/Sigma.cpp qnova/sigma/ByteSet.h qnova/sigma/Condition.h
         qnova/sigma/SelectionType.h qnova/sigma/Rule.h)
mkdir -p "$work/base/qnova/sigma"
for file in "${matcher[@]}"; do
    if git -C "$root" cat-file -e "$base:$file" 2>/dev/null; then
        git -C "$root" show "$base:$file" >"$work/base/$file"
    fi
done

libs=("$build/dto/libqnova_dto.a" "$build/qnova/lib/utils/libqnova_lib.a")
for lib in "${libs[@]}"; do
    [ -f "$lib" ] || { echo "sigma-differential.sh: $lib is missing; build the tree first" >&2; exit 1; }
done

# Each side: the program and its matcher, the base's headers found first.
build_side() {
    local name=$1 include=$2
    "${CXX:-g++}" -std=c++20 -O2 -I"$include" -I"$root" -o "$work/$name.bin" \
        "$root/bench/SigmaDifferential.cpp" "$include/qnova/sigma/Sigma.cpp" "${libs[@]}" -lyaml-cpp
}
build_side base "$work/base" &
build_side tree "$root" &
wait -n && wait -n

folders=("$root/tests/data/sigma-linux/process_creation" "$root/tests/data/sigma-linux/network_connection"
         "$root/app/rules" "$here/sigma-differential")
"$work/base.bin" "$events" "${folders[@]}" >"$work/base.out" 2>"$work/base.summary"
"$work/tree.bin" "$events" "${folders[@]}" >"$work/tree.out" 2>"$work/tree.summary"

echo "base $base: $(cat "$work/base.summary")"
echo "tree:      $(cat "$work/tree.summary")"
echo "verdicts: $(sha256sum <"$work/tree.out" | cut -c1-16), $(wc -c <"$work/tree.out") bytes"
if cmp -s "$work/base.out" "$work/tree.out"; then
    echo "identical"
else
    trap - EXIT
    echo "sigma-differential.sh: the verdicts differ; see $work/base.out and $work/tree.out" >&2
    cmp "$work/base.out" "$work/tree.out" >&2 || true
    exit 1
fi
