#!/bin/sh
# rqm run from the outside: run_program.sh CASE RQM WORKDIR
set -u
case_name=$1 rqm=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

run() { out=$("$rqm" "$@" 2>&1); rc=$?; printf '$ rqm %s\n%s\n' "$*" "$out"; }
expect() { printf '%s\n' "$out" | grep -q -- "$1" || fail "expected \"$1\""; }

format_script='pick 1004 E:; type 1006 RQMPLAYER; click 1012; wait-for Complete; wait; close'
update_script='click 1012; answer Yes; wait-for Complete; wait; close'

case $case_name in
format-98|format-xp)
  os=${case_name#format-}
  run init "$work/m" --os "$os" --size 64
  [ $rc -eq 0 ] || fail "init ended with $rc"
  run run "$work/m" vqmp3format.exe E: --do "$format_script"
  [ $rc -eq 0 ] || fail "run ended with $rc"
  expect 'window "RQM Format"'
  expect '\[1013\] edit "Scanning blocks"'
  expect '\[1013\] edit "Complete"'
  expect '\[1014\] progress 100 (0..100)'
  expect 'vqmp3format.exe ended (exit code 0)'
  # The folder keeps the player: inspected by a second process.
  run inspect "$work/m"
  [ $rc -eq 0 ] || fail "inspect ended with $rc"
  expect '^volume: FAT12, label "RQMPLAYER", '
  expect '^root directory: empty$'
  run disk "$work/m" "$work/disk.img"
  [ $rc -eq 0 ] || fail "disk ended with $rc"
  offset=$(printf '%s\n' "$out" | sed -n 's/.*byte offset \([0-9]*\) .*/\1/p')
  [ -n "$offset" ] || fail "no partition offset"
  if command -v fsck.fat >/dev/null; then
    dd if="$work/disk.img" of="$work/volume.img" bs=512 skip=$((offset / 512)) 2>/dev/null
    # The formatter's boot sector has no extended signature, so its label
    # field stays empty while the label lives in the root directory; fsck.fat
    # remarks on that, and on nothing else.
    findings=$(fsck.fat -n "$work/volume.img" 2>&1 | grep -v -e '^fsck.fat ' -e '^Leaving filesystem unchanged.' \
      -e ': 1 files, 0/' -e "^Volume label 'RQMPLAYER' stored in root directory and label '' stored in boot sector" \
      -e '^  Auto-copying volume label' -e '^$')
    [ -z "$findings" ] || fail "fsck.fat finds: $findings"
  fi
  ;;
update-then-format)
  # The main job: the firmware updated, then the media formatted, then inspected.
  run init "$work/m" --os 98 --size 64
  [ $rc -eq 0 ] || fail "init ended with $rc"
  run run "$work/m" vqmp3upgrade.exe --do "$update_script"
  [ $rc -eq 0 ] || fail "the update ended with $rc"
  expect 'window "RQM Update"'
  expect 'Your current and upgrade versions are the same.'
  expect '\[1013\] edit "Complete"'
  expect 'vqmp3upgrade.exe ended (exit code 0)'
  run run "$work/m" vqmp3format.exe E: --do "$format_script"
  [ $rc -eq 0 ] || fail "the format ended with $rc"
  run inspect "$work/m"
  [ $rc -eq 0 ] || fail "inspect ended with $rc"
  expect "^firmware: 0x00 block .* version 0002.0011 0821.0112  Vqmpsys_8210.s (Player)$"
  expect '^volume: FAT12, label "RQMPLAYER", '
  ;;
disabled-button)
  run init "$work/m" --os 98 --size 16
  [ $rc -eq 0 ] || fail "init ended with $rc"
  run run "$work/m" vqmp3format.exe --do 'click 1012; click 1012'
  [ $rc -eq 1 ] || fail "run ended with $rc"
  expect '^rqm: step "click 1012" cannot be done: .*1012.*disabled'
  expect 'window "RQM Format"'
  ;;
unknown-program)
  run init "$work/m" --size 16
  run run "$work/m" notepad.exe
  [ $rc -eq 2 ] || fail "run ended with $rc"
  expect '^rqm: no program "notepad.exe" on this machine$'
  expect 'vqmp3format.exe'
  run run "$work/none" vqmp3format.exe
  [ $rc -eq 1 ] || fail "run of a missing machine ended with $rc"
  expect "^rqm: no machine in $work/none (create one with: rqm init $work/none)$"
  ;;
bad-script)
  run init "$work/m" --size 16
  run run "$work/m" vqmp3format.exe --do 'click Start'
  [ $rc -eq 2 ] || fail "run ended with $rc"
  expect '^rqm: step "click Start": click needs a control id (a number)$'
  ;;
*) fail "unknown case $case_name" ;;
esac
echo PASS
