#!/usr/bin/env bash
# Boots Debian 12's own kernel (the current dependency of linux-image-amd64) in
# qemu, without KVM, from an initramfs of the given build's agent and kernel
# tests, and runs there what loads eBPF programs or reads the kernel's records:
# every eBPF object through the verifier, the kernel capture tests, the agent's
# end-to-end tests, and the shipped agent with the README's "Try it" commands
# (scripts/kernel-vm-init.sh runs inside). Exits 0 only when every check passed.
#   bash scripts/kernel-vm.sh <build-dir>
# QNOVA_VM_KERNEL_FILTER and QNOVA_VM_AGENT_FILTER choose the tests (gtest filters,
# all by default); a test is stopped after 300 s, the VM after QNOVA_VM_TIMEOUT
# seconds (1200). The serial console's whole text stays in build/kernel-vm/.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

if [ $# -ne 1 ]; then
    echo "usage: bash scripts/kernel-vm.sh <build-dir>" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
agent=$build_dir/app/qnova-agent
kernel_tests=$build_dir/tests/qnova/audit/linux/kernel/qnova_audit_linux_kernel_tests
agent_tests=$build_dir/tests/app/agent/qnova_app_agent_tests
for f in "$agent" "$kernel_tests" "$agent_tests"; do
    if [ ! -x "$f" ]; then
        echo "kernel-vm: $f is missing: build the agent and its tests first" >&2
        exit 1
    fi
done
# Kept outside the build folders, which CI removes once their tests pass.
cache=$source_dir/build/kernel-vm
mkdir -p "$cache"
started=$(date +%s)

# The kernel package linux-image-amd64 depends on today, unpacked once.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
package=$(kernel_package)
if [ -z "$package" ]; then
    apt-get update -q >/dev/null
    package=$(kernel_package)
fi
if [ -z "$package" ]; then
    echo "kernel-vm: apt-cache names no kernel package that linux-image-amd64 depends on" >&2
    exit 1
fi
kernel_dir=$cache/$package
if ! ls "$kernel_dir"/boot/vmlinuz-* >/dev/null 2>&1; then
    echo "kernel-vm: fetching $package"
    download=$(mktemp -d "$cache/download.XXXXXX")
    # apt downloads as its own user when that user can write the folder; it
    # alone gets it (0700), so no other user can swap the package before it
    # is unpacked. Without that user apt downloads as root.
    if id -u _apt >/dev/null 2>&1; then
        chown _apt "$download"
    fi
    chmod 0700 "$download"
    (cd "$download" && apt-get download -q "$package")
    deb=$(ls "$download"/"$package"_*.deb | head -n 1)
    # The package is unpacked only if it is the one apt's index records.
    expected=$(apt-cache show --no-all-versions "$package" | sed -n 's/^SHA256: *//p' | head -n 1)
    actual=$(sha256sum "$deb" | cut -d ' ' -f 1)
    if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
        echo "kernel-vm: $deb does not match the SHA256 apt records for $package ('$expected')" >&2
        rm -rf "$download"
        exit 1
    fi
    rm -rf "$kernel_dir.tmp"
    dpkg-deb -x "$deb" "$kernel_dir.tmp"
    mv "$kernel_dir.tmp" "$kernel_dir"
    rm -rf "$download"
fi
vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-* | head -n 1)
release=${vmlinuz##*/vmlinuz-}
echo "kernel-vm: kernel $release from $package"

# The initramfs: the agent, the tests, the real programs the checks run (so
# their paths are those of a Debian machine), the libraries they load, and
# busybox for the rest. /bin, /lib, /lib64 and /sbin lead into /usr as on
# Debian 12.
root=$cache/root
rm -rf "$root"
mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/{etc,root,var/log,var/lib/dpkg,qnova-vm/bpf,proc,sys,dev}
for d in bin sbin lib lib64; do
    ln -s usr/$d "$root/$d"
done
# Copies a file to the same path under the root, links followed.
put() {
    mkdir -p "$root$(dirname "$1")"
    cp -L "$1" "$root$1"
}
# Copies a program or library, and every library that ldd says it loads.
put_program() {
    put "$1"
    ldd "$1" 2>/dev/null | grep -o '/[^ ]*' | while read -r library; do
        [ -e "$root$library" ] || put "$library"
    done
}
# Debug information is most of the build's bytes; the VM needs none of it.
put_stripped() {
    put_program "$1"
    objcopy --strip-debug "$root$1"
}

cp /usr/bin/busybox "$root/usr/bin/busybox"
for program in bash dash cat base64 echo true env sleep ncat; do
    put_program "/usr/bin/$program"
done
put_program /usr/sbin/bpftool
# The network probe's tests set up NAT in a network namespace of their own.
put_program /usr/sbin/nft
ln -s dash "$root/usr/bin/sh"
# nc as the ncat package installs it.
mkdir -p "$root/etc/alternatives"
ln -s /usr/bin/ncat "$root/etc/alternatives/nc"
ln -s /etc/alternatives/nc "$root/usr/bin/nc"

# nf_tables and its NAT are modules in Debian's kernel: each goes in with what
# it depends on, in the order they load (the init loads them with insmod, as
# the VM has no module tools). libcrc32c asks the crypto layer for crc32c when
# it loads, so that one comes first.
modules=$kernel_dir/lib/modules/$release/kernel
mkdir -p "$root/qnova-vm/modules"
module_order=
add_module() {
    local name=$1 file dependency
    case " $module_order " in *" $name "*) return ;; esac
    file=$(find "$modules" \( -name "$name.ko" -o -name "${name//_/-}.ko" \) | head -n 1)
    if [ -z "$file" ]; then
        echo "kernel-vm: $package has no module $name" >&2
        exit 1
    fi
    for dependency in $(objcopy -O binary --only-section=.modinfo "$file" /dev/stdout |
                        tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
        add_module "$dependency"
    done
    cp "$file" "$root/qnova-vm/modules/$name.ko"
    module_order="$module_order $name"
}
for module in crc32c_generic nft_chain_nat nft_nat nft_redir; do
    add_module "$module"
done
echo "$module_order" > "$root/qnova-vm/modules/order"

put_stripped "$agent"
cp "$build_dir/app/config.json" "$root$build_dir/app/config.json"
cp -r "$build_dir/app/rules" "$root$build_dir/app/rules"
put_stripped "$kernel_tests"
put_stripped "$agent_tests"
# The agent tests install the shipped configuration and rules from the sources.
mkdir -p "$root$source_dir/app"
cp "$source_dir/app/config.json" "$root$source_dir/app/"
cp -r "$source_dir/app/rules" "$root$source_dir/app/"
# RejectedProgram is a test's program that every kernel must refuse: its test
# checks the refusal, inside the VM too.
find "$build_dir" -name '*.bpf.o' ! -name 'RejectedProgram.bpf.o' -exec cp {} "$root/qnova-vm/bpf/" \;

cat > "$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/bash
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
cat > "$root/etc/group" <<'EOF'
root:x:0:
nogroup:x:65534:
EOF
echo 'root:*:19000:0:99999:7:::' > "$root/etc/shadow"
chmod 0640 "$root/etc/shadow"
printf 'passwd: files\ngroup: files\nhosts: files\n' > "$root/etc/nsswitch.conf"
cp /etc/protocols /etc/services "$root/etc/"
printf '127.0.0.1 localhost\n::1 localhost\n' > "$root/etc/hosts"
# The software service reads what dpkg's log and database say.
cp /var/log/dpkg.log "$root/var/log/" 2>/dev/null || true
cp /var/lib/dpkg/status "$root/var/lib/dpkg/"
cat > "$root/etc/qnova-vm.conf" <<EOF
QNOVA_VM_BUILD='$build_dir'
QNOVA_VM_SOURCE='$source_dir'
QNOVA_VM_KERNEL_FILTER='${QNOVA_VM_KERNEL_FILTER:-*}'
QNOVA_VM_AGENT_FILTER='${QNOVA_VM_AGENT_FILTER:-*}'
EOF
install -m 0755 scripts/kernel-vm-init.sh "$root/init"

initrd=$cache/initrd.cpio
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) > "$initrd"
rm -rf "$root"
echo "kernel-vm: initramfs of $(du -m "$initrd" | cut -f1) MB built in $(($(date +%s) - started)) s"

# TCG on every core: this machine has no /dev/kvm. A hang ends at the time-out.
cpus=$(nproc)
[ "$cpus" -gt 8 ] && cpus=8
console=$cache/console.log
echo "kernel-vm: booting with $cpus CPUs under TCG; the console goes to $console"
set +e
timeout -s KILL "${QNOVA_VM_TIMEOUT:-1200}" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu max -smp "$cpus" -m 6G \
    -kernel "$vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 loglevel=4 rdinit=/init" \
    -display none -no-reboot -nic none -monitor none -serial "file:$console" </dev/null
qemu_status=$?
set -e
rm -f "$initrd"
# The kernel's own lines stay in the file; the checks' lines are shown here.
grep -a 'QNOVA-VM\|^    | \|Kernel panic\|BUG:' "$console" | tr -d '\r' || true
elapsed=$(($(date +%s) - started))
if grep -aq '^QNOVA-VM-RESULT: PASS' "$console"; then
    echo "kernel-vm: every check passed on $release in $elapsed s"
    exit 0
fi
if [ "$qemu_status" -eq 137 ]; then
    echo "kernel-vm: the VM was stopped after ${QNOVA_VM_TIMEOUT:-1200} s; the console's end:" >&2
    tail -n 40 "$console" >&2
fi
echo "kernel-vm: checks failed on $release ($elapsed s); the whole console is in $console" >&2
exit 1
