#!/usr/bin/env bash
# The system test proper: boots Linux guests under QEMU with an emulated ATI adapter (ati-vga),
# runs hvburn and the ATI commands there, and compares what they did with the ROM given to the
# adapter and with what hvburn-sim prints for the same image on a simulated board of the same
# kind. Each guest also captures itself with hvburn-capture; hvburn-sim on that copy must do what
# the commands did on the emulated adapter. Model rv100 (5159h) is a configured family: it runs with a ROM image of the image builder
# and with the real VGA BIOS. Model rage128p (5046h) is not: the ATI commands must find no adapter
# and touch nothing, neither the adapter nor the host bridge that "adapter 0" would name.
#
#   tests/system/run.sh BUILD_DIR KERNEL
#
# BUILD_DIR holds hvburn, hvburn-sim, hvburn-mkimage, hvburn-capture and
# tests/system/hvburn-systest, built with the board maker's id set to 1AF4h (the id QEMU's adapter
# carries). Prints one line per check
# and closes with "system: N passed, M failed, K skipped"; exits 1 when a check failed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
kernel=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$build/system-run
started=$(date +%s)
rm -rf "$work"
mkdir -p "$work"

passed=0
failed=0
skipped=0
pass() {
  echo "system: ok    $1"
  passed=$((passed + 1))
}
fail() {
  echo "system: FAIL  $1${2:+: $2}"
  failed=$((failed + 1))
}
skip() {
  echo "system: skip  $1${2:+: $2}"
  skipped=$((skipped + 1))
}
check() { # NAME CONDITION-COMMAND... ; passes when the command succeeds
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# ---- the ROM images -----------------------------------------------------------------------------
# A tagged 64 KiB image of the image builder (its entry at offset 3 is a far return, which is all
# the guest firmware needs when it runs the option ROM at boot), and the real VGA BIOS that the
# firmware package ships for this adapter.
for id in 5159 5046; do
  "$build/hvburn-mkimage" --length 0x80 --device 0x$id --model HVSYS01 --bios-version S7b \
    --part 113-90210-102 --sign-on "Halvorn system test board" -o "$work/own-$id.rom" || exit 1
done
vgabios=/usr/share/seabios/vgabios-ati.bin
if [ ! -f "$vgabios" ]; then
  echo "system: $vgabios is missing (package seabios)" >&2
  exit 1
fi
# Per guest: its name, the adapter model, its device id, and the ROM it is given.
variants=(own vgabios rage128p)
models=(rv100 rv100 rage128p)
devids=(5159 5159 5046)
roms=("$work/own-5159.rom" "$vgabios" "$work/own-5046.rom")
# The driver the guest binds to its adapter at the end, if any. radeonfb reads the board's tables
# from the real VGA BIOS; the image builder's ROM has none, and its probe crashes on that.
drivers=("" radeonfb "")

# ---- the initramfs ------------------------------------------------------------------------------
root=$work/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,tmp,work}
cp /bin/busybox "$root/bin/busybox"
cp "$build/hvburn" "$root/bin/hvburn"
cp "$build/tests/system/hvburn-systest" "$root/bin/hvburn-systest"
cp "$top/hvburn.cfg" "$root/work/hvburn.cfg"
cp "$here/init" "$root/init"
chmod 755 "$root/init"
# The driver case: radeonfb and the modules it needs, from the kernel's own package (unpacked
# beside it by scripts/system-test), loaded in this order.
kver=${kernel##*/vmlinuz-}
kmods=$(dirname "$kernel")/../lib/modules/$kver/kernel
mkdir -p "$root/mod"
n=0
for m in i2c/algos/i2c-algo-bit video/fbdev/core/fb_ddc video/fbdev/aty/radeonfb; do
  n=$((n + 1))
  cp "$kmods/drivers/$m.ko" "$root/mod/$n-${m##*/}.ko" || {
    echo "system: $kmods/drivers/$m.ko is missing (scripts/system-test unpacks it)" >&2
    exit 1
  }
done
# hvburn-capture reads machine files with a shared library, so it goes in with the libraries it
# is linked against (in /lib/hv, which the guest names to it) and the dynamic loader.
# So does lspci, whose dump of the guest is captured on the host as a user's bug report would be.
cp "$build/hvburn-capture" "$root/bin/hvburn-capture"
cp "$(command -v lspci)" "$root/bin/lspci"
mkdir -p "$root/lib/hv" "$root/lib64"
for lib in $(ldd "$build/hvburn-capture" "$root/bin/lspci" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u); do
  cp -L "$lib" "$root/lib/hv/"
done
cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
for b in "$root/bin/hvburn" "$root/bin/hvburn-systest" "$root/bin/busybox"; do
  if readelf -l "$b" 2>/dev/null | grep -q INTERP; then
    echo "system: $b is not statically linked" >&2
    exit 1
  fi
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz" || exit 1

# ---- booting ------------------------------------------------------------------------------------
# KVM hangs after the firmware on some hosts (nested virtualisation); it is tried once with a short
# bound and the verdict is kept beside the kernel, else the emulator (TCG) runs the guest. A host
# whose processor shows no virtualisation extensions (vmx, svm) can still offer /dev/kvm, and
# there the guest always hangs: it is not tried at all, which spares a fresh checkout the bound.
boot() { # ACCEL INDEX BOUND
  timeout --kill-after=5 "$3" qemu-system-x86_64 -accel "$1" -m 512 -nographic -vga none \
    -net none -no-reboot -monitor none -device "ati-vga,model=${models[$2]},romfile=${roms[$2]}" \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet loglevel=0 panic=-1 hvdriver=${drivers[$2]}" </dev/null >"$work/${variants[$2]}.log" 2>&1
}
finished() { grep -q '==HV-ALL-DONE==' "$1"; }

accel=tcg
verdict=$(dirname "$kernel")/kvm-verdict
if [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo && [ "$(cat "$verdict" 2>/dev/null)" != hangs ]; then
  if boot kvm 0 15 && finished "$work/${variants[0]}.log"; then
    accel=kvm
    echo works >"$verdict"
  else
    echo hangs >"$verdict"
    echo "system: KVM did not finish the guest in 15 s; using TCG" >&2
  fi
fi
echo "system: booting ${#variants[@]} guests with $accel" >&2
pids=()
for i in "${!variants[@]}"; do
  if [ "$accel" = kvm ] && [ "$i" = 0 ]; then continue; fi
  boot "$accel" "$i" 60 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

# ---- reading the guest's results ----------------------------------------------------------------
# case_part LOG CASE PART: the decoded bytes of PART (out, err, file) of CASE into stdout.
case_part() {
  tr -d '\r' <"$1" | awk -v c="$2" -v p="$3" '
    $0 ~ "^==HV-CASE " c " " { on = 1; part = "out"; next }
    on && $0 == "==HV-STDERR==" { part = "err"; next }
    on && $0 == "==HV-FILE==" { part = "file"; next }
    on && $0 == "==HV-DONE==" { exit }
    on && part == p { print }
  ' | base64 -d
}
case_rc() {
  tr -d '\r' <"$1" | sed -n "s/^==HV-CASE $2 \([0-9]*\)==\$/\1/p"
}
has_case() { [ -n "$(case_rc "$1" "$2")" ]; }

# ---- the simulated board of the same kind -------------------------------------------------------
# An ATI board of the same device on an AGP link (so that the simulated program reaches the ATI
# commands), the same strap and subsystem vendor as QEMU's adapter, and a 64 KiB parallel part
# holding the same image; what the ROM window shows past a shorter image is erased flash.
sim_prefix=$(printf '\nHalvorn Flash Utility V1.6\n\nThis is ATi VGA card\n_')
sim_prefix=${sim_prefix%_}
sim_run() { # DIR OUTFILE WORDS...: stdout of hvburn-sim without the banner and vendor lines
  local dir=$1 out=$2
  shift 2
  (cd "$dir" && "$build/hvburn-sim" --machine board.toml -- "$@") >"$out.raw" 2>"$out.err"
  local rc=$?
  local raw
  raw=$(cat "$out.raw"; printf _)
  raw=${raw%_}
  if [ "${raw#"$sim_prefix"}" = "$raw" ]; then
    echo "system: hvburn-sim did not reach the ATI commands ($*): $(head -c 300 "$out.raw" "$out.err")" >&2
    return 99
  fi
  printf '%s' "${raw#"$sim_prefix"}" >"$out"
  return $rc
}

same_bytes() { cmp -s "$1" "$2"; }
byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; } # FILE OFFSET
remapped_data() { # BYTE: the part's data value for a byte the window reads in the remapped wiring
  local b=$1 r=0 k
  local lines=(1 2 4 16 32 64 128 8)
  for k in 0 1 2 3 4 5 6 7; do
    if (((b >> k) & 1)); then r=$((r | lines[k])); fi
  done
  echo "$r"
}
prefix_of() { # FILE N: the first N bytes of FILE
  head -c "$2" "$1"
}

expected_hvburn=$(printf '\nHalvorn Flash Utility V1.6\n\nThis VGA card is UNKNOWN\n\n_')
expected_hvburn=${expected_hvburn%_}

for i in "${!variants[@]}"; do
  v=${variants[$i]}
  rom=${roms[$i]}
  devid=${devids[$i]}
  listed=0
  [ "$devid" = 5159 ] && listed=1
  log=$work/$v.log
  d=$work/$v
  mkdir -p "$d"
  if ! finished "$log"; then
    fail "$v: guest finished" "no end marker; last lines: $(tail -c 600 "$log" | tr -d '\r' | tr '\n' '|')"
    continue
  fi
  pass "$v: guest booted, ran its cases and powered off"
  if ! grep -q '==HV-DEVICE 0000:00:02.0==' <(tr -d '\r' <"$log"); then
    fail "$v: adapter at 00:02.0" "$(tr -d '\r' <"$log" | grep '==HV-DEVICE')"
    continue
  fi

  # hvburn itself: the adapter has no AGP or PCI Express capability, so the vendor detection
  # rightly calls it unknown; nothing of the backend may complain on the way.
  case_part "$log" hvburn out >"$d/hvburn.out"
  case_part "$log" hvburn err >"$d/hvburn.err"
  printf '%s' "$expected_hvburn" >"$d/hvburn.expected"
  if [ "$(case_rc "$log" hvburn)" = 0 ] && same_bytes "$d/hvburn.out" "$d/hvburn.expected" &&
    [ ! -s "$d/hvburn.err" ]; then
    pass "$v: hvburn prints the banner and 'This VGA card is UNKNOWN', exits 0, says nothing else"
  else
    fail "$v: hvburn on the emulated adapter" "status $(case_rc "$log" hvburn), output \
'$(tr '\n' '|' <"$d/hvburn.out")', errors '$(tr '\n' '|' <"$d/hvburn.err")'"
  fi

  # Mechanism #1 on top of the kernel: every function's ids through ports CF8h/CFCh as sysfs has
  # them, and an absent function all ones.
  case_part "$log" mech1 out >"$d/mech1.out"
  if [ "$(case_rc "$log" mech1)" = 0 ] && [ "$(grep -c ' sysfs ' "$d/mech1.out")" -ge 4 ] &&
    awk '/ sysfs / { if ($3 != $6 || $4 != $7) bad = 1 } END { exit bad }' "$d/mech1.out" &&
    grep -qx 'absent ports FFFFFFFF' "$d/mech1.out"; then
    pass "$v: configuration mechanism #1 reads what sysfs reads, all ones for an absent function"
  else
    fail "$v: configuration mechanism #1" "$(tr '\n' '|' <"$d/mech1.out")"
  fi

  # Every command leaves the command register and BARs 10h and 30h as it found them, and the host
  # bridge's too.
  for c in listing after-listing save save-32 checksum info; do
    has_case "$log" "$c" || continue
    case_part "$log" "$c" err >"$d/$c.err"
    before=$(sed -n 's/^config before: //p' "$d/$c.err")
    after=$(sed -n 's/^config after: //p' "$d/$c.err")
    if [ "$c" = listing ] && grep -q 'not built yet' "$d/$c.err"; then continue; fi
    if [ -n "$before" ] && [ "$before" = "$after" ]; then
      pass "$v: $c leaves command, BAR 10h and ROM BAR of adapter and host bridge as they were ($before)"
    else
      fail "$v: $c restores command, BAR 10h and ROM BAR" "before '$before', after '$after'"
    fi
  done

  # The simulated board.
  img=$d/sim/board.rom
  mkdir -p "$d/sim"
  cp "$top/hvburn.cfg" "$d/sim/"
  head -c 65536 /dev/zero | tr '\0' '\377' >"$img"
  dd if="$rom" of="$img" conv=notrunc status=none
  cat >"$d/sim/board.toml" <<EOF
[[device]]
type = "ati"
bus = 0
device = 2
device_id = 0x$devid
subsystem_vendor_id = 0x1AF4
link = "agp"
strap = 0
bars = { fb = 0xfd000000, io = 0xc000, regs = 0xfebf0000, rom = 0xfebe0000 }
bar_sizes = { fb = 0x1000000, io = 0x100, regs = 0x4000, rom = 0x10000 }
[device.flash]
part = "sst39vf512"
image = "board.rom"
wiring = "direct"
EOF
  length=$(($(od -An -tu1 -j2 -N1 "$rom") * 512))

  # The save command, without a size (the image's own length) and with one; with no adapter in
  # the table it saves nothing and fails.
  for c in save save-32; do
    case $c in
      save) file=saved.rom words=(-s saved.rom) n=$length ;;
      save-32) file=saved32.rom words=(-s saved32.rom 32) n=32768 ;;
    esac
    case_part "$log" "$c" out >"$d/$c.out"
    case_part "$log" "$c" file >"$d/$file"
    prefix_of "$rom" "$n" >"$d/$c.expected"
    if [ $listed = 0 ]; then
      check "$v: $c finds no adapter, saves nothing and fails" \
        test "$(case_rc "$log" "$c")" = 1 -a ! -s "$d/$file"
    elif [ "$(case_rc "$log" "$c")" = 0 ] && same_bytes "$d/$file" "$d/$c.expected"; then
      pass "$v: $c reads the ROM byte for byte ($n bytes)"
    else
      fail "$v: $c reads the ROM byte for byte ($n bytes)" \
        "status $(case_rc "$log" "$c"), $(cmp "$d/$file" "$d/$c.expected" 2>&1 | head -1)"
    fi
    sim_status=0
    sim_run "$d/sim" "$d/$c.sim" "${words[@]}" || sim_status=$?
    if [ "$sim_status" = "$(case_rc "$log" "$c")" ]; then
      check "$v: $c prints what hvburn-sim prints for the same image" same_bytes "$d/$c.out" "$d/$c.sim"
    else
      fail "$v: $c status" "hvburn-sim $sim_status, guest $(case_rc "$log" "$c")"
    fi
  done

  # Checksum and board information: the simulator's lines for the same image.
  for c in checksum info; do
    case $c in checksum) w=-c ;; info) w=-v ;; esac
    case_part "$log" "$c" out >"$d/$c.out"
    if sim_run "$d/sim" "$d/$c.sim" "$w" && [ "$(case_rc "$log" "$c")" = 0 ]; then
      if same_bytes "$d/$c.out" "$d/$c.sim"; then
        pass "$v: $c prints what hvburn-sim prints for the same image"
      else
        fail "$v: $c prints what hvburn-sim prints" \
          "guest '$(tr '\n' '|' <"$d/$c.out")', simulator '$(tr '\n' '|' <"$d/$c.sim")'"
      fi
    else
      fail "$v: $c ran" "guest status $(case_rc "$log" "$c")"
    fi
  done

  # The capture of the emulated machine: it says it changed nothing, and the configuration spaces
  # of adapter and host bridge and the registers it may touch read as before it.
  case_part "$log" capture out >"$d/capture.out"
  case_part "$log" capture err >"$d/capture.err"
  case_part "$log" state-before out >"$d/state-before.out"
  case_part "$log" state-after out >"$d/state-after.out"
  if [ "$(case_rc "$log" capture)" = 0 ] &&
    grep -q '^Nothing on this machine was changed: ' "$d/capture.out"; then
    pass "$v: hvburn-capture writes the machine file and says it changed nothing ($(grep -c warning "$d/capture.err") warnings)"
  else
    fail "$v: hvburn-capture" "status $(case_rc "$log" capture), output '$(tr '\n' '|' <"$d/capture.out")', errors '$(tr '\n' '|' <"$d/capture.err")'"
  fi
  if [ "$(case_rc "$log" state-before)" = 0 ] && [ -s "$d/state-before.out" ] &&
    same_bytes "$d/state-before.out" "$d/state-after.out"; then
    pass "$v: configuration spaces of adapter and host bridge and the adapter's registers are as before the capture ($(sed -n 's/^registers: //p' "$d/state-before.out" | wc -w) registers)"
  else
    fail "$v: state after the capture" "$(diff "$d/state-before.out" "$d/state-after.out" | head -5 | tr '\n' '|')"
  fi

  # The copy: as captured it is the same machine to hvburn (an adapter without an AGP or PCI
  # Express capability is unknown); on an AGP link, like the simulated board above, the ATI
  # commands save the same ROM and print the same lines as they did on the emulated adapter.
  copy=$d/copy
  mkdir -p "$copy"
  cp "$top/hvburn.cfg" "$copy/"
  case_part "$log" capture file >"$copy/board.toml"
  case_part "$log" capture-rom file >"$copy/machine-ati0.rom"
  (cd "$copy" && "$build/hvburn-sim" --machine board.toml) >"$d/copy-hvburn.out" 2>"$d/copy-hvburn.err"
  copy_rc=$?
  if [ "$copy_rc" = "$(case_rc "$log" hvburn)" ] && same_bytes "$d/copy-hvburn.out" "$d/hvburn.out"; then
    pass "$v: hvburn-sim on the copy prints what hvburn printed on the emulated machine"
  else
    fail "$v: hvburn-sim on the copy" "status $copy_rc, '$(tr '\n' '|' <"$d/copy-hvburn.out")' $(head -c 300 "$d/copy-hvburn.err")"
  fi
  awk '/^type = / { ati = ($0 == "type = \"ati\"") } ati && /^link = / { $0 = "link = \"agp\"" } { print }' \
    "$copy/board.toml" >"$copy/agp.toml" && mv "$copy/agp.toml" "$copy/board.toml"
  for c in save checksum info; do
    case $c in save) words=(-s saved.rom) ;; checksum) words=(-c) ;; info) words=(-v) ;; esac
    sim_status=0
    sim_run "$copy" "$d/$c.copy" "${words[@]}" || sim_status=$?
    if [ "$sim_status" = "$(case_rc "$log" "$c")" ] && same_bytes "$d/$c.copy" "$d/$c.out"; then
      pass "$v: $c on the copy prints what it printed on the emulated adapter"
    else
      fail "$v: $c on the copy" "status $sim_status (guest $(case_rc "$log" "$c")), '$(tr '\n' '|' <"$d/$c.copy")', guest '$(tr '\n' '|' <"$d/$c.out")'"
    fi
    if [ $c = save ] && [ $listed = 1 ]; then
      check "$v: the copy saves the same ROM byte for byte as the emulated adapter" \
        same_bytes "$copy/saved.rom" "$d/saved.rom"
    fi
  done

  # The guest's own lspci -xxxx dump and the ROM the adapter was given, made into a machine on
  # the host: the same vendor decision as hvburn made in the guest and, on an AGP link, the same
  # adapter table and lines as the live capture's copy.
  dumped=$d/from-lspci
  mkdir -p "$dumped"
  cp "$top/hvburn.cfg" "$dumped/"
  case_part "$log" lspci out >"$dumped/guest.lspci"
  if [ "$(case_rc "$log" lspci)" = 0 ] &&
    (cd "$dumped" && "$build/hvburn-capture" --from-lspci guest.lspci --rom "00:02.0=$rom" \
      --strap 0 --private-id 0 --out board.toml) >"$d/from-lspci.out" 2>"$d/from-lspci.err"; then
    (cd "$dumped" && "$build/hvburn-sim" --machine board.toml) >"$d/dump-hvburn.out" 2>/dev/null
    check "$v: hvburn-sim on the copy from lspci -xxxx prints what hvburn printed on the emulated machine" \
      same_bytes "$d/dump-hvburn.out" "$d/hvburn.out"
    awk '/^type = / { ati = ($0 == "type = \"ati\"") } ati && /^link = / { $0 = "link = \"agp\"" } { print }' \
      "$dumped/board.toml" >"$dumped/agp.toml" && mv "$dumped/agp.toml" "$dumped/board.toml"
    for words in -i -c -v; do
      sim_status=0
      sim_run "$dumped" "$d/dump$words.sim" "$words" || sim_status=$?
      copy_status=0
      sim_run "$copy" "$d/copy$words.sim" "$words" || copy_status=$?
      if [ "$sim_status" = "$copy_status" ] && same_bytes "$d/dump$words.sim" "$d/copy$words.sim"; then
        pass "$v: $words on the copy from lspci -xxxx prints what it prints on the live capture's copy"
      else
        fail "$v: $words on the copy from lspci -xxxx" "status $sim_status/$copy_status, '$(tr '\n' '|' <"$d/dump$words.sim")' against '$(tr '\n' '|' <"$d/copy$words.sim")'"
      fi
    done
  else
    fail "$v: hvburn-capture --from-lspci of the guest's dump" "lspci status $(case_rc "$log" lspci), $(head -c 300 "$d/from-lspci.err")"
  fi

  # The listing: the adapter as the boot device, the identification word its read-only ROM
  # answers with as an unknown part, and the ROM as it was afterwards. A ROM ignores the
  # software-ID cycles, so the direct wiring reads its first two bytes (55h AAh, no configured
  # part) and the listing tries the remapped wiring: part address 0 is window offset 0, part
  # address 1 is window offset 400h, and each byte read passes through the remapped data lines.
  case_part "$log" listing out >"$d/listing.out"
  case_part "$log" listing err >"$d/listing.err"
  if grep -q 'not built yet' "$d/listing.err"; then
    skip "$v: listing" "the adapter listing (-i) is not built yet"
  elif [ $listed = 0 ]; then
    printf 'ATI video adapter not found.\n' >"$d/listing.expected"
    check "$v: listing finds no adapter and says so" \
      test "$(case_rc "$log" listing)" = 1 -a "$(cmp "$d/listing.out" "$d/listing.expected" 2>&1)" = ""
  else
    word=$(printf '%02X%02X' "$(remapped_data "$(byte_at "$rom" 1024)")" \
      "$(remapped_data "$(byte_at "$rom" 0)")")
    # The one adapter is the boot display, so the listing's result is its index, 0.
    if grep -Eq "^   0\*   00 10 5159 RV100 +  -   $word unknown " "$d/listing.out" &&
      [ "$(case_rc "$log" listing)" = 0 ]; then
      pass "$v: listing shows the boot adapter and its ROM's word $word as an unknown part"
    else
      fail "$v: listing row" "status $(case_rc "$log" listing), $(tr '\n' '|' <"$d/listing.out")"
    fi
    case_part "$log" after-listing file >"$d/after-listing.rom"
    prefix_of "$rom" "$length" >"$d/after-listing.expected"
    check "$v: the ROM reads as it was after the listing" same_bytes "$d/after-listing.rom" \
      "$d/after-listing.expected"
  fi

  # A kernel driver bound to the adapter: radeonfb on the RV100. hvburn says so once on standard
  # error, naming the driver, and prints exactly what it printed without it; the save's register
  # window lies in the region the driver claimed, whose pages the kernel refuses to map, and the
  # refusal names the driver. Standard output carries none of it.
  if [ "${drivers[$i]}" = radeonfb ]; then
    case_part "$log" bind out >"$d/bind.out"
    case_part "$log" driver-hvburn out >"$d/driver-hvburn.out"
    case_part "$log" driver-hvburn err >"$d/driver-hvburn.err"
    case_part "$log" driver-save out >"$d/driver-save.out"
    case_part "$log" driver-save err >"$d/driver-save.err"
    said="hvburn: display adapter 0000:00:02.0 is driven by the kernel driver radeonfb: "
    if [ "$(case_rc "$log" bind)" = 0 ] && [ "$(head -1 "$d/bind.out")" = radeonfb ] &&
      grep -q ' : radeonfb mmio$' "$d/bind.out"; then
      pass "$v: radeonfb binds the adapter and claims its registers"
      if [ "$(case_rc "$log" driver-hvburn)" = 0 ] &&
        same_bytes "$d/driver-hvburn.out" "$d/hvburn.expected" &&
        [ "$(wc -l <"$d/driver-hvburn.err")" = 1 ] && grep -qF "$said" "$d/driver-hvburn.err" &&
        grep -qF '(echo 0000:00:02.0 > /sys/bus/pci/drivers/radeonfb/unbind) or boot with iomem=relaxed' \
          "$d/driver-hvburn.err"; then
        pass "$v: hvburn says once on standard error that radeonfb drives the adapter and how to unbind it"
      else
        fail "$v: hvburn with radeonfb bound" "status $(case_rc "$log" driver-hvburn), output \
'$(tr '\n' '|' <"$d/driver-hvburn.out")', errors '$(tr '\n' '|' <"$d/driver-hvburn.err")'"
      fi
      if [ "$(grep -cF "$said" "$d/driver-save.err")" = 1 ] &&
        grep -Eq '^hvburn: (cannot map physical memory|physical window) .*: the kernel driver radeonfb holds the region \("radeonfb ' \
          "$d/driver-save.err" && ! grep -q 'hvburn:' "$d/driver-save.out"; then
        pass "$v: the pages of the save's window that the kernel refuses name radeonfb as their holder"
      else
        fail "$v: the save with radeonfb bound" "status $(case_rc "$log" driver-save), output \
'$(tr '\n' '|' <"$d/driver-save.out")', errors '$(tr '\n' '|' <"$d/driver-save.err")'"
      fi
      # The register aperture alone: every page of it is the driver's, so the window is refused
      # by the kernel's own check, and the refusal names the driver.
      case_part "$log" driver-map out >"$d/driver-map.out"
      case_part "$log" driver-map err >"$d/driver-map.err"
      if [ "$(case_rc "$log" driver-map)" = 1 ] && [ "$(cat "$d/driver-map.out")" = refused ] &&
        grep -qF 'hvburn: cannot map physical memory FEBF0000h (16384 bytes): the kernel driver radeonfb holds the region ("radeonfb mmio" of 0000:00:02.0 in /proc/iomem); unbind it (echo 0000:00:02.0 > /sys/bus/pci/drivers/radeonfb/unbind) or boot with iomem=relaxed (Operation not permitted)' \
          "$d/driver-map.err"; then
        pass "$v: the kernel refuses the register aperture radeonfb claimed, and the refusal names radeonfb"
      else
        fail "$v: the register aperture with radeonfb bound" "status $(case_rc "$log" driver-map), output \
'$(tr '\n' '|' <"$d/driver-map.out")', errors '$(tr '\n' '|' <"$d/driver-map.err")'"
      fi
    else
      fail "$v: radeonfb binds the adapter" "status $(case_rc "$log" bind), '$(head -c 600 "$d/bind.out" | tr '\n' '|')'"
    fi
  fi
done

echo "system: the guests and the checks took $(($(date +%s) - started)) s" >&2
echo "system: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
