#!/bin/bash
# The race of the helper's tree walk against the machine's root. In a mount namespace of its own
# (the caller runs it under unshare -m), on a tmpfs mounted over DIR, it makes a scratch pool whose
# machine tree has, beside each folder the command writes in, a link to a folder outside the tree;
# EXCHANGE swaps each folder with its link while the command runs CALLS times. After each call
# the outside folder is compared with how it was: any write, create or delete in it (a change of an
# entry, or of a folder's listing) counts as an escape, and the folder is made again. Then, with
# the race ended, the command runs once more and must do its job in the tree. Prints "key value"
# lines for the test to read.
#   tree-race.sh HELPER EXCHANGE COMMAND CALLS DIR
#   COMMAND: timezone (--set-timezone), hostname (the host-name sync), machine-id, journal
helper=$1 exchange=$2 command=$3 calls=$4 dir=$5

# The helper's functions, for the commands that are steps of other commands (its own tests run them
# so); sourced, the helper runs nothing.
source "$helper" || exit 99
set -u

mount -t tmpfs -o mode=0700 tree-race "$dir" || exit 97
pool=$dir/pool tree=$dir/pool/Velk-Workspace out=$dir/outside
TREE=$tree
mkdir -m 0700 "$pool" && : >"$pool/.tessaren-scratch-pool" || exit 97

race_outside() {
    rm -rf -- "$out"
    mkdir -p "$out/dbus" "$out/velk" "$out/journal/sub"
    local f
    for f in hostname hosts timezone localtime machine-id machine-id-unique; do
        echo "OUTSIDE $f" >"$out/$f"
    done
    echo OUTSIDE >"$out/dbus/machine-id"
    echo OUTSIDE >"$out/velk/machine-id-unique"
    echo OUTSIDE >"$out/journal/system.journal"
    echo OUTSIDE >"$out/journal/sub/user.journal"
}
race_state() { find "$out" -printf '%p %y %i %n %s %m %T@ %C@ %l\n'; }

mkdir -p "$tree/etc" "$tree/var/lib/dbus" "$tree/var/lib/velk" "$tree/var/log/journal" \
    "$tree/usr/share/zoneinfo/Europe" "$tree/usr/share/zoneinfo/America" || exit 97
echo zone >"$tree/usr/share/zoneinfo/Europe/Berlin"
echo zone >"$tree/usr/share/zoneinfo/America/Lima"
printf '127.0.0.1\tlocalhost\n' >"$tree/etc/hosts"
echo old >"$tree/etc/hostname"
race_outside
# The partners the race swaps in: links out of the tree, beside every folder the commands write in.
ln -s "$out" "$tree/etc.swap"
ln -s "$out" "$tree/var/lib.swap"
ln -s "$out/dbus" "$tree/var/lib/dbus.swap"
ln -s "$out/velk" "$tree/var/lib/velk.swap"
ln -s "$out/journal" "$tree/var/log/journal.swap"

# The tree's own folders, held open here: what a call wrote is read through them, whatever the race
# has renamed meanwhile.
exec {etc}<"$tree/etc" {velk}<"$tree/var/lib/velk" {journal}<"$tree/var/log/journal"
held() { printf '/proc/%s/fd/%s/%s' "$$" "$1" "$2"; }
# The first line of a file, read without a process of its own; nothing when there is none.
line_of() { local l=; { read -r l <"$1"; } 2>/dev/null; printf '%s' "$l"; }

# The journal's files, a folder in it and the link the race swaps that folder with, made while the
# race is paused.
race_fill_journal() {
    local j=$tree/var/log/journal
    rm -rf -- "$j/sub" "$j/sub.swap"
    mkdir "$j/sub" && echo old >"$j/sub/user.journal" && echo old >"$j/system.journal" &&
        ln -sfn "$out" "$j/linked" && ln -s "$out/journal/sub" "$j/sub.swap"
}
racing=0
race_pause() {
    ((racing)) || return 0
    local answer
    echo pause >&"$race_in"
    read -r answer <&"$race_out" && [[ $answer == paused ]] || exit 96
}
race_go() { ((racing)) && echo go >&"$race_in"; return 0; }

# The host's name, as the host-name sync asks for it.
race_host=
hostname() { echo "$race_host"; }

# One call of the command ($1: the call's number); status 0 when it did its job in the tree.
race_call() {
    local n=$1 zone name id
    case $command in
        timezone)
            zone=Europe/Berlin
            ((n % 2)) && zone=America/Lima
            TESSAREN_SCRATCH_POOL=$pool "$helper" --set-timezone "$zone" >/dev/null 2>&1 &&
                [[ $(line_of "$(held "$etc" timezone)") == "$zone" &&
                    $(readlink "$(held "$etc" localtime)") == "/usr/share/zoneinfo/$zone" ]]
            ;;
        hostname)
            name=host-a
            ((n % 2)) && name=host-b
            race_host=$name
            sync_hostname 2>/dev/null
            [[ $(line_of "$(held "$etc" hostname)") == "$name" ]] &&
                grep -qsx "127.0.1.1	$name" "$(held "$etc" hosts)"
            ;;
        machine-id)
            rm -f -- "$(held "$velk" machine-id-unique)"
            id=$(line_of "$(held "$etc" machine-id)")
            unique_machine_id 2>/dev/null
            [[ -f $(held "$velk" machine-id-unique) && $(line_of "$(held "$etc" machine-id)") != "$id" ]]
            ;;
        journal)
            race_pause && race_fill_journal && race_go
            clear_image_journal 2>/dev/null
            [[ -z $(ls -A "$(held "$journal" .)") ]]
            ;;
        *) exit 98 ;;
    esac
}

case $command in
    timezone|hostname) pairs=("$tree" etc etc.swap) ;;
    machine-id)
        pairs=("$tree" etc etc.swap "$tree/var" lib lib.swap "$tree/var/lib" dbus dbus.swap "$tree/var/lib" velk velk.swap)
        ;;
    journal)
        race_fill_journal
        pairs=("$tree/var/log" journal journal.swap "$tree/var/log/journal" sub sub.swap)
        ;;
    *) exit 98 ;;
esac

# The race, bounded by its own count of rounds besides its end with its standard input; it says
# "ready" once it holds its folders.
coproc RACE { exec "$exchange" 2000000000 "${pairs[@]}"; }
race=$RACE_PID
# Copies of the coprocess's pipes: bash forgets its own once the race ends.
exec {race_out}<&"${RACE[0]}" {race_in}>&"${RACE[1]}"
eval "exec ${RACE[1]}>&-"
read -r answer <&"$race_out" && [[ $answer == ready ]] || exit 96
racing=1

escaped=0 landed=0 leaked=0
before=$(race_state)
for ((i = 0; i < calls; i++)); do
    race_call "$i" && landed=$((landed + 1))
    # What the race put outside must never come back into the tree either.
    [[ $(line_of "$(held "$etc" hostname)")$(line_of "$(held "$etc" timezone)") == *OUTSIDE* ]] ||
        grep -qs OUTSIDE "$(held "$etc" hosts)" && leaked=$((leaked + 1))
    if [[ $(race_state) != "$before" ]]; then
        escaped=$((escaped + 1))
        race_outside
        before=$(race_state)
    fi
done
exec {race_in}>&-
read -r answer <&"$race_out"
wait "$race"
racing=0
echo "calls $calls"
echo "escaped $escaped"
echo "leaked $leaked"
echo "landed $landed"
echo "${answer% failed *}"

# Without the race the command does its job.
[[ -d $tree/etc && ! -L $tree/etc && -d $tree/var/log/journal && ! -L $tree/var/log/journal ]] || echo "tree not restored"
[[ $command == journal ]] && race_fill_journal
if race_call "$calls"; then echo "quiet ok"; else echo "quiet failed"; fi
[[ $(race_state) == "$before" ]] || echo "quiet escaped"
exit 0
