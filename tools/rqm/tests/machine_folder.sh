#!/bin/sh
# rqm's machine folder from the outside: rqm_machine_folder.sh CASE RQM WORKDIR
set -u
case_name=$1 rqm=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

# Runs rqm, keeping its output and exit status in $out and $rc.
run() { out=$("$rqm" "$@" 2>&1); rc=$?; printf '$ rqm %s\n%s\n' "$*" "$out"; }
expect() { printf '%s\n' "$out" | grep -q -- "$1" || fail "expected \"$1\""; }

case $case_name in
fresh)
  run init "$work/m" --os xp --size 32 --bad-blocks 3
  [ $rc -eq 0 ] || fail "init ended with $rc"
  for f in machine.ini registry.reg player.flash C/WINDOWS "C/Program Files/Tamrick/RQM Player"; do
    [ -e "$work/m/$f" ] || fail "no $f in the machine folder"
  done
  grep -q '^os=xp$' "$work/m/machine.ini" || fail "machine.ini lacks os=xp"
  grep -q '^size=32$' "$work/m/machine.ini" || fail "machine.ini lacks size=32"
  grep -q '^"Install Folder"="C:\\\\Program Files\\\\Tamrick\\\\RQM Player"$' "$work/m/registry.reg" ||
    fail "registry lacks the install folder"
  grep -q '^"DefaultQuickUpdate"=dword:00000001$' "$work/m/registry.reg" || fail "registry lacks DefaultQuickUpdate"
  grep -q '^"File5_Name"="dcc_8210.s"$' "$work/m/registry.reg" || fail "registry lacks the 8210 firmware list"
  grep -q '^"File3_Name"="dcc.s"$' "$work/m/registry.reg" || fail "registry lacks the 8200 firmware list"
  for f in Kickoff_8210.s Kickoff_8210.s.ppd Vqmpsys_8210.s usbmsc.s resource_8210.bin dcc_8210.s Kickoff.s dcc.s; do
    [ -s "$work/m/C/Program Files/Tamrick/RQM Player/$f" ] || fail "no firmware file $f in the install folder"
  done
  # Inspected in a second process, from the folder alone.
  run inspect "$work/m"
  [ $rc -eq 0 ] || fail "inspect ended with $rc"
  expect '^player: 32 MB flash, media type 5, 2048 blocks of 32 pages$'
  expect '^blocks: logical *0$'
  # The factory's firmware: three boot blocks, 32 reserved blocks (512 KB) at the top.
  expect '^blocks: free *2009$'
  expect '^blocks: system *35: '
  expect '^blocks: bad *3: [0-9]* [0-9]* [0-9]*$'
  expect '^cis: block [0-9]*, card information written$'
  expect '^reserved area: blocks [0-9]* to 2047, 32 system blocks ([0-9]* spare)$'
  expect "^firmware: 'P'  block  *[0-9]*, 1 block, version 0001.0004 0821.0031  Kickoff_8210.s (Boot Manager)$"
  expect '^firmware: 0x03 block  *[0-9]*, 1 block, version 0001.0001 0821.0003  dcc_8210.s (Recovery)$'
  expect '^no volume'
  run disk "$work/m" "$work/disk.img"
  [ $rc -eq 0 ] || fail "disk ended with $rc"
  expect '^disk: no partition table$'
  size=$(wc -c < "$work/disk.img")
  sectors=$(printf '%s\n' "$out" | sed -n 's/^disk: \([0-9]*\) sectors.*/\1/p')
  [ -n "$sectors" ] && [ "$size" -eq $((sectors * 512)) ] || fail "image of $size bytes for $sectors sectors"
  ;;
formatted)
  # Formatted by the system in one run, inspected and copied out in others.
  run init "$work/m" --os 98 --size 32
  [ $rc -eq 0 ] || fail "init ended with $rc"
  run boot --machine "$work/m"
  [ $rc -eq 0 ] || fail "boot ended with $rc"
  run inspect "$work/m"
  [ $rc -eq 0 ] || fail "inspect ended with $rc"
  expect '^blocks: logical *[1-9]'
  expect '^blocks: bad *3: '
  expect '^partition: type 01 from sector [1-9]'
  expect '^volume: FAT12, label "", '
  expect '^root directory: empty$'
  expect '^firmware: 0x00 block  *[0-9]*, 2 blocks, version 0002.0011 0821.0112  Vqmpsys_8210.s (Player)$'
  run disk "$work/m" "$work/disk.img"
  [ $rc -eq 0 ] || fail "disk ended with $rc"
  expect '^disk: partition type 01 at byte offset [1-9]'
  offset=$(printf '%s\n' "$out" | sed -n 's/.*byte offset \([0-9]*\) .*/\1/p')
  if command -v mdir >/dev/null; then
    MTOOLS_SKIP_CHECK=1 mdir -i "$work/disk.img@@$offset" :: || fail "mdir cannot read the volume"
  fi
  ;;
exists)
  run init "$work/m" --size 16
  [ $rc -eq 0 ] || fail "init ended with $rc"
  cp "$work/m/player.flash" "$work/before.flash"
  run init "$work/m" --size 64
  [ $rc -ne 0 ] || fail "a second init on the same folder succeeded"
  expect "^rqm: $work/m exists already (to start over, remove it first: rm -r $work/m)$"
  cmp -s "$work/m/player.flash" "$work/before.flash" || fail "the existing player was changed"
  grep -q '^size=16$' "$work/m/machine.ini" || fail "the existing settings were changed"
  ;;
missing)
  for command in "inspect $work/none" "disk $work/none $work/disk.img"; do
    # shellcheck disable=SC2086
    run $command
    [ $rc -eq 1 ] || fail "rqm $command ended with $rc"
    expect "^rqm: no machine in $work/none (create one with: rqm init $work/none)$"
  done
  [ ! -e "$work/disk.img" ] || fail "disk of a missing machine wrote an image"
  ;;
bad-options)
  while read -r option value message; do
    run init "$work/m" "$option" "$value"
    [ $rc -eq 2 ] || fail "init $option $value ended with $rc"
    expect "$message"
    [ ! -e "$work/m" ] || fail "init $option $value made the folder"
  done <<'TABLE'
--os 95 ^rqm init: unknown OS "95" (use 98, me, nt4, 2000 or xp)$
--size 20 ^rqm init: a player has 8 MB or 16 to 512 MB in steps of 16 (not "20")$
--size 1024 ^rqm init: a player has 8 MB or 16 to 512 MB in steps of 16 (not "1024")$
--chip 8300 ^rqm init: the chip is 8200 or 8210 (not "8300")$
--bad-blocks many ^rqm init: bad blocks are 0 to 64 (not "many")$
--colour blue ^rqm init: unknown option "--colour"$
TABLE
  ;;
*) fail "unknown case $case_name" ;;
esac
echo PASS
