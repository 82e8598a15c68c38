# Machine management for hosts whose init is not systemd.
#
# machinectl, systemd-machined and "systemctl start systemd-nspawn@..." need systemd as the
# host's init. Where it is not, the helper calls nsm_machinectl and nsm_systemctl instead: they
# answer the few requests the helper makes of those tools, for its one machine, by running
# systemd-nspawn in the background (--keep-unit --register=no, honouring the machine's .nspawn
# settings file) and entering it with nsenter.
#
# State lives under /run (gone at host reboot, like the machine): the nspawn process and the
# leader (the machine's PID 1), each as "pid starttime" so a recycled pid is never mistaken for
# them, plus nspawn's console log. The machine runs in the cgroup
# /machine.slice/systemd-nspawn@<name>.service when the host has a cgroup v2 hierarchy, as it
# would under systemd, so that every process of the machine can be found and ended, also
# after nspawn itself died and left the machine's systemd re-parented to the host's init.
#
# This file is a function library: the build splices it into the helper.

NSM_RUN=/run/velk-tessaren/nspawn
NSM_POOL=/var/lib/machines
# The slice the machines' control groups live in.
NSM_SLICE=/machine.slice

# The names this layer manages: no dots, so no name leaves the pool or the run folder.
nsm_name_ok() { [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$ ]]; }

# Start time of a live, non-zombie process (field 22 of /proc/<pid>/stat), or failure.
nsm_starttime() {
    local stat
    [[ $1 =~ ^[1-9][0-9]*$ ]] || return 1
    { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    [[ $1 != Z && $1 != X ]] || return 1
    echo "${20}"
}

# Succeeds when the "pid starttime" record in file $1 still names a live process; prints the pid.
nsm_record_alive() {
    local pid start now
    { read -r pid start <"$1"; } 2>/dev/null || return 1
    now=$(nsm_starttime "$pid") || return 1
    [[ $now == "$start" ]] || return 1
    echo "$pid"
}

nsm_record() { local s; s=$(nsm_starttime "$2") && echo "$2 $s" >"$1"; }

# The host's cgroup v2 hierarchy (unified, or the "unified" part of a hybrid host).
nsm_cgroup2_root() {
    local d
    for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        [[ $(stat -f -c %T "$d" 2>/dev/null) == cgroup2fs ]] && { echo "$d"; return 0; }
    done
    return 1
}

nsm_cgroup_path() { echo "$NSM_SLICE/systemd-nspawn@$1.service"; }

# Every pid of the machine: its cgroup's processes, the leader and nspawn.
nsm_pids() {
    local name=$1 root f p
    if root=$(nsm_cgroup2_root) && [[ -d $root$(nsm_cgroup_path "$name") ]]; then
        while IFS= read -r -d '' f; do
            cat "$f" 2>/dev/null
        done < <(find "$root$(nsm_cgroup_path "$name")" -name cgroup.procs -print0 2>/dev/null)
    fi
    for f in "$NSM_RUN/$name.leader" "$NSM_RUN/$name.nspawn"; do
        p=$(nsm_record_alive "$f") && echo "$p"
    done
}

# A process that is the init (pid 1) of a pid namespace one level below ours.
nsm_is_ns_init() {
    local own
    own=$(awk '$1 == "NSpid:" { print NF }' /proc/self/status)
    awk -v want=$((own + 1)) '$1 == "NSpid:" && NF == want && $NF == 1 { ok = 1 } END { exit !ok }' \
        "/proc/$1/status" 2>/dev/null
}

# The leader: the recorded one while it lives; else found again among the children of nspawn
# and the processes of the machine's cgroup (after a start that was cut short).
nsm_leader() {
    local name=$1 p npid
    p=$(nsm_record_alive "$NSM_RUN/$name.leader") && { echo "$p"; return 0; }
    npid=$(nsm_record_alive "$NSM_RUN/$name.nspawn") || npid=
    for p in $( ([[ -n $npid ]] && cat /proc/"$npid"/task/*/children 2>/dev/null); nsm_pids "$name"); do
        [[ $p =~ ^[1-9][0-9]*$ ]] || continue
        if nsm_is_ns_init "$p" && nsm_starttime "$p" >/dev/null; then
            [[ -d $NSM_RUN ]] && nsm_record "$NSM_RUN/$name.leader" "$p"
            echo "$p"
            return 0
        fi
    done
    return 1
}

nsm_unknown() { echo "Could not get path to machine: No machine '$1' known" >&2; return 1; }

# Removes what a machine that is gone left behind: a lingering nspawn, the state files, the cgroups.
nsm_cleanup() {
    local name=$1 p root h i
    nsm_name_ok "$name" || return 1
    nsm_leader "$name" >/dev/null && return 0
    if p=$(nsm_record_alive "$NSM_RUN/$name.nspawn"); then
        kill -KILL "$p" 2>/dev/null
        # Its record goes only once it is gone: until then the tree is still in use.
        for ((i = 0; i < 40; i++)); do
            nsm_record_alive "$NSM_RUN/$name.nspawn" >/dev/null || break
            sleep 0.25
        done
    fi
    rm -f "$NSM_RUN/$name.leader" "$NSM_RUN/$name.nspawn"
    for h in $(nsm_cgroup2_root) /sys/fs/cgroup/systemd; do
        [[ -d $h$(nsm_cgroup_path "$name") ]] &&
            find "$h$(nsm_cgroup_path "$name")" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    return 0
}

nsm_start() {
    local name=$1 image lock npid i p root h cg
    nsm_name_ok "$name" || { echo "Invalid machine name '$name'" >&2; return 1; }
    if [[ -d $NSM_POOL/$name ]]; then
        image=(-D "$NSM_POOL/$name")
    elif [[ -f $NSM_POOL/$name.raw ]]; then
        image=(-i "$NSM_POOL/$name.raw")
    else
        echo "No machine image '$name' known" >&2
        return 1
    fi
    mkdir -p "$NSM_RUN" && chmod 0700 "$NSM_RUN" || return 1
    # Overlapping starts wait for each other; the second finds the machine running.
    exec {lock}>"$NSM_RUN/$name.lock"
    flock -w 60 "$lock" || { exec {lock}>&-; return 1; }
    if nsm_leader "$name" >/dev/null; then
        exec {lock}>&-
        return 0
    fi
    nsm_cleanup "$name"
    cg=$(nsm_cgroup_path "$name")
    : >"$NSM_RUN/$name.log"
    (
        # The helper's machine lock stays with the helper run, not with the machine.
        [[ -n ${HELPER_LOCK_FD-} ]] && exec {HELPER_LOCK_FD}>&-
        # Join the machine's cgroup (in each hierarchy that has one) before becoming nspawn.
        for h in $(nsm_cgroup2_root) /sys/fs/cgroup/systemd; do
            [[ -f $h/cgroup.procs ]] || continue
            mkdir -p "$h$cg" 2>/dev/null && echo "$BASHPID" >"$h$cg/cgroup.procs" 2>/dev/null
        done
        exec setsid systemd-nspawn --quiet --keep-unit --register=no --boot --console=read-only \
            --link-journal=try-guest --settings=override --machine="$name" "${image[@]}"
    ) </dev/null >>"$NSM_RUN/$name.log" 2>&1 {lock}>&- &
    npid=$!
    nsm_record "$NSM_RUN/$name.nspawn" "$npid"
    for ((i = 0; i < 100; i++)); do
        if p=$(nsm_leader "$name"); then
            exec {lock}>&-
            return 0
        fi
        nsm_starttime "$npid" >/dev/null || break
        sleep 0.1
    done
    tail -n 5 "$NSM_RUN/$name.log" >&2
    kill -KILL "$npid" 2>/dev/null
    wait "$npid" 2>/dev/null
    nsm_cleanup "$name"
    exec {lock}>&-
    return 1
}

# Sends a signal to the leader only, or to every process of the machine and nspawn.
nsm_signal() {
    local name=$1 signal=$2 whom=$3 p
    p=$(nsm_leader "$name") || return 1
    if [[ $whom == leader ]]; then
        kill -s "$signal" "$p"
        return
    fi
    local root cg
    cg=$(nsm_cgroup_path "$name")
    if [[ $signal == KILL ]] && root=$(nsm_cgroup2_root) && [[ -f $root$cg/cgroup.kill ]]; then
        echo 1 >"$root$cg/cgroup.kill" 2>/dev/null
    fi
    # Ending the leader ends its whole pid namespace; the rest catches what lives outside it.
    # shellcheck disable=SC2046
    kill -s "$signal" "$p" $(nsm_pids "$name" | sort -u) 2>/dev/null
    return 0
}

# export-tar NAME [FILE]: the tree as a tar archive, compressed as --format= or FILE's suffix says.
nsm_export_tar() {
    local name=$1 file=$2 format=$3 compress=(cat)
    [[ -d $NSM_POOL/$name ]] || { echo "No image '$name' known" >&2; return 1; }
    if [[ -z $format ]]; then
        case $file in
            *.gz) format=gzip ;; *.xz) format=xz ;; *.bz2) format=bzip2 ;; *) format=uncompressed ;;
        esac
    fi
    case $format in
        gzip) compress=(gzip -c) ;; xz) compress=(xz -c -T0) ;; bzip2) compress=(bzip2 -c) ;;
        uncompressed) ;;
        *) echo "Unknown format: $format" >&2; return 1 ;;
    esac
    (
        if [[ -n $file ]]; then exec >"$file" || exit 1; fi
        tar --numeric-owner --xattrs --xattrs-include='*' -cpf - -C "$NSM_POOL/$name" . | "${compress[@]}"
        st=("${PIPESTATUS[@]}")
        ((st[0] == 0 && st[1] == 0))
    )
}

# Prints the requested properties ("-p NAME" or "--property=NAME") of a list of Key=Value lines.
nsm_show_props() {
    local value=$1 props=$2 line key
    while IFS= read -r line; do
        key=${line%%=*}
        [[ -z $props || " $props " == *" $key "* ]] || continue
        if [[ $value == 1 ]]; then echo "${line#*=}"; else echo "$line"; fi
    done
}

nsm_machinectl() {
    local verb=${1-} args=() props='' value=0 signal=TERM whom=all format='' name
    shift || true
    while (($#)); do
        case $1 in
            -p|--property) props+=" ${2-}"; shift ;;
            --property=*) props+=" ${1#--property=}" ;;
            --value) value=1 ;;
            -s|--signal) signal=${2-}; shift ;;
            --signal=*) signal=${1#--signal=} ;;
            --kill-whom=*) whom=${1#--kill-whom=} ;;
            --format=*) format=${1#--format=} ;;
            -q|--quiet|--no-pager|--no-legend|--no-ask-password) ;;
            *) args+=("$1") ;;
        esac
        shift
    done
    name=${args[0]-}
    case $verb in
        show)
            local l
            l=$(nsm_leader "$name") || { nsm_unknown "$name"; return; }
            printf 'Name=%s\nClass=container\nService=systemd-nspawn\nLeader=%s\nState=running\nRootDirectory=%s\n' \
                "$name" "$l" "$NSM_POOL/$name" | nsm_show_props "$value" "$props"
            ;;
        show-image)
            local type=directory path=$NSM_POOL/$name
            if [[ ! -d $path ]]; then
                path=$NSM_POOL/$name.raw type=raw
                [[ -f $path ]] || { echo "No image '$name' known" >&2; return 1; }
            fi
            printf 'Name=%s\nPath=%s\nType=%s\nReadOnly=no\n' "$name" "$path" "$type" |
                nsm_show_props "$value" "$props"
            ;;
        list)
            local n=0 f m
            echo "MACHINE CLASS SERVICE OS VERSION ADDRESSES"
            for f in "$NSM_RUN"/*.leader; do
                [[ -e $f ]] || continue
                m=${f##*/} m=${m%.leader}
                nsm_leader "$m" >/dev/null || continue
                echo "$m container systemd-nspawn - - -"
                n=$((n + 1))
            done
            printf '\n%d machines listed.\n' "$n"
            ;;
        start) nsm_start "$name" ;;
        poweroff) nsm_signal "$name" RTMIN+4 leader || nsm_unknown "$name" ;;
        reboot) nsm_signal "$name" INT leader || nsm_unknown "$name" ;;
        terminate) nsm_signal "$name" KILL all || nsm_unknown "$name" ;;
        kill) nsm_signal "$name" "$signal" "$whom" || nsm_unknown "$name" ;;
        export-tar) nsm_export_tar "$name" "${args[1]-}" "$format" ;;
        remove)
            nsm_name_ok "$name" || { echo "Invalid machine name '$name'" >&2; return 1; }
            if nsm_leader "$name" >/dev/null || nsm_record_alive "$NSM_RUN/$name.nspawn" >/dev/null; then
                echo "Failed to remove image '$name': Device or resource busy" >&2
                return 1
            fi
            # The helper's own guarded removal: only its entries in the pool, never one in use.
            if [[ -d $NSM_POOL/$name || -L $NSM_POOL/$name ]]; then
                remove_pool_entry "$NSM_POOL/$name" || return 1
            elif [[ -f $NSM_POOL/$name.raw ]]; then
                remove_pool_entry "$NSM_POOL/$name.raw" || return 1
            else
                echo "No image '$name' known" >&2
                return 1
            fi
            nsm_cleanup "$name"
            ;;
        *)
            echo "Unknown command verb '$verb'." >&2
            return 1
            ;;
    esac
}

# The systemctl requests the helper makes about the machine's unit; anything else goes to the
# real systemctl, which reports honestly that systemd is not running.
nsm_systemctl() {
    local verb=${1-} signal=TERM args=() name
    shift || true
    while (($#)); do
        case $1 in
            -s|--signal) signal=${2-}; shift ;;
            --signal=*) signal=${1#--signal=} ;;
            -q|--quiet|--no-block|--no-pager) ;;
            *) args+=("$1") ;;
        esac
        shift
    done
    if [[ ${#args[@]} -ne 1 || ! ${args[0]} =~ ^systemd-nspawn@([A-Za-z0-9_.-]+)\.service$ ]]; then
        command systemctl "$verb" "${args[@]}"
        return
    fi
    name=${BASH_REMATCH[1]}
    case $verb in
        start) nsm_start "$name" ;;
        stop) nsm_signal "$name" RTMIN+4 leader; return 0 ;;
        kill) nsm_signal "$name" "$signal" all ;;
        reset-failed) nsm_cleanup "$name" ;;
        is-active)
            if nsm_leader "$name" >/dev/null; then echo active; else echo inactive; return 3; fi
            ;;
        *) command systemctl "$verb" "${args[@]}" ;;
    esac
}
