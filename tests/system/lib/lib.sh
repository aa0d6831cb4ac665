# shellcheck shell=bash
# Shared steps of the bash checks in tests/system/ (and of bench/). A check
# sources it, as its first step:
#
#   . "$(dirname "$0")/lib/lib.sh"
#
# It then runs from the top of the tree, with `set -euo pipefail`, and has:
#   fail MESSAGE...            one line on stderr, status 1
#   skip REASON...             says why the check can't run here (on stderr,
#                              "skipped: REASON"), status 77
#   need TOOL PACKAGE          skips unless TOOL is installed (PACKAGE has it)
#   at_exit COMMAND            run COMMAND when the check ends, however it ends
#   wait_until [--while PID] SECONDS COMMAND [ARG...]   the one wait: asks
#                              COMMAND until it succeeds; after
#                              SECONDS (or once PID has ended) says what was
#                              awaited, and fails
#   own_network [ARG...]       reruns the check in network and mount
#                              namespaces of its own, loopback up, and ends
#                              with its status; with no way out: Debian
#                              roots are made before it
#   banner                     the logger's first line, of this tree's version
#   port_rows [COMMAND...]     the kernel's rows for UDP 17825, as COMMAND
#                              (cat if not given) prints /proc/net/udp and udp6
#   port_held [PID] / wait_port [PID]   UDP 17825 is held (by PID, if given)
#   smoke_run [--log F] [--deadline S] [--send C --shows L] COMMAND   a
#                              logger's life as a user meets it
#   doc_block NAME             the block of README.md or doc/ marked NAME (korvi.py)
#   copy_tree DIR              the tracked files, as a clean clone holds them
#   built PROGRAM              the path of PROGRAM in the tests build
#   debian_root NAME           makes or reuses the named Debian root; prints it
#   build_deb DIR [--commit C] [--revision R]   the .deb of this tree (or
#                              of commit C), as it is or as revision R
#   in_root ROOT [OPTION]... -- COMMAND...   (lib/in-root)
#   suite_on ARCH ROOT         the README's test command on another
#                              architecture, under qemu-user
#   podman_scratch DIR         podman as root, its state in DIR, nothing of
#                              this machine's used or changed
#   boot_container NAME ROOT [NSPAWN-OPTION]...   boots ROOT with systemd,
#                              in a cgroup of its own; `ct NAME COMMAND...`
#                              then runs a command in it, `ct_cgroup NAME
#                              UNIT` names a unit's cgroup, and
#                              `end_container NAME` powers it off
#   boot_forwarding DIR DEB [--edges N] [NSPAWN-OPTION]...   containers
#                              central and rig-7 (or edge1 to edgeN), the
#                              edges' journals carried to central
#   ct_page HOST BLOCK [DIR] [SED]   a block of commands of the pages, run
#                              in a container as a user runs it
#   forwarding_pki DIR [NAME], central_https, upload_https [NAME],
#   forward_through_stunnel    certificates, HTTPS and stunnel, as
#                              doc/many-hosts.md sets them up
#   ct_send NAME TEXT          sends TEXT (and a newline) to UDP 17825 in NAME
#   stream_during NAME FIRST COUNT COMMAND...   numbered lines sent in NAME,
#                              with COMMAND run while they go
#   collect_numbers FIRST COUNT COMMAND...   the numbered lines (of the
#                              benchmark's sender) that COMMAND's text holds
#   number_problems FIRST COUNT [REPEATS]   what is wrong with them, or nothing
#   guest_fetch ARCH, guest_unpack DIR, guest_initramfs NAME FILE...,
#   guest_boot N INITRAMFS PARAMETERS   a kernel that sends its log with
#                              netconsole, under qemu
# Every wait is wait_until, with a deadline. With pipefail, `grep -q` may
# end a pipe early and fail it (SIGPIPE to the writer): checks send grep's
# output to /dev/null, or grep a file or a string (`korvi.py lint` says so).
set -euo pipefail
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$lib/../../.."
check=${check:-$(basename "$0")}

fail() {
    echo "$check: $*" >&2
    exit 1
}

# Status 77, as automake's test drivers take it: the runner shows the
# reason, the last line, and counts the check as skipped.
skip() {
    echo "skipped: $*" >&2
    exit 77
}

need() {
    command -v "$1" >/dev/null || skip "needs $1 (apt-get install $2)"
}

_at_exit=()
at_exit() { _at_exit=("$1" "${_at_exit[@]}"); }
_run_at_exit() {
    local command
    for command in "${_at_exit[@]}"; do eval "$command" || true; done
}
trap _run_at_exit EXIT

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, containers)"

# The check runs again as a child, and this process, in the host's
# namespaces, waits for it: what it was told to do at exit before, it does
# there, after the child has ended.
own_network() {
    if [ -z "${KORVI_OWN_NETWORK:-}" ]; then
        local status=0
        KORVI_OWN_NETWORK=$check unshare --net --mount --propagation private "$0" "$@" || status=$?
        exit "$status"
    fi
    ip link set lo up
}

# The version is the newest entry of the Debian changelog's, as the build
# takes it.
version=$(sed -n '1s/^korvi-logger (\([0-9.]*\)-.*/\1/p' debian/changelog)
banner() { echo "KORVI Logger (v$version)"; }

# shellcheck disable=SC2120 # the checks pass a command that shows a container's
port_rows() {
    local show=("$@")
    [ ${#show[@]} -gt 0 ] || show=(cat)
    "${show[@]}" /proc/net/udp /proc/net/udp6 2>/dev/null | awk 'toupper($2) ~ /:45A1$/'
}

# shellcheck disable=SC2120 # wait_port passes a process id, through wait_until
port_held() {
    local inodes=
    if [ $# -gt 0 ]; then
        inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
            sed 's/^socket:\[\(.*\)\]$/\1/' | tr '\n' ' ')
        [ -n "$inodes" ] || return 1
    fi
    port_rows | awk -v inodes=" $inodes" '(inodes == " " || index(inodes, " " $10 " ")) { found = 1 }
        END { exit !found }'
}

# Asks COMMAND (a function or a program, with its arguments) until it
# succeeds, and returns 0: at once, then after 10 ms, 20, 40, 80, and then
# every 100 ms. After SECONDS, or once process PID has
# ended (--while PID; asked once more then: it may have ended between the
# question and the look), says on stderr what was awaited and returns 1:
# the check ends there, unless the caller tests the status to say more
# (`wait_until 10 port_held || fail "..."`).
wait_until() {
    local pid='' seconds end nap=10
    if [ "$1" = --while ]; then
        pid=$2
        shift 2
    fi
    seconds=$1
    shift
    end=$((${EPOCHREALTIME/./} + seconds * 1000000))
    until "$@"; do
        if [ -n "$pid" ] && ! _running "$pid"; then
            "$@" && return 0
            echo "$check: process $pid ended before this came: $*" >&2
            return 1
        fi
        if [ "${EPOCHREALTIME/./}" -ge "$end" ]; then
            echo "$check: not within $seconds s: $*" >&2
            return 1
        fi
        sleep "0.$(printf %03d "$nap")"
        nap=$((nap < 50 ? nap * 2 : 100))
    done
}

# True while process $1 runs: not gone, and not a zombie waiting to be reaped.
_running() {
    kill -0 "$1" 2>/dev/null && ! grep '^[0-9]* (.*) Z' "/proc/$1/stat" >/dev/null 2>&1
}
ended() { ! _running "$1"; }

# Waits up to 10 s until UDP 17825 is held (by process $1, if given).
wait_port() {
    if [ $# -gt 0 ]; then
        wait_until --while "$1" 10 port_held "$1" || fail "process $1 did not hold UDP 17825"
    else
        wait_until 10 port_held || fail "nothing held UDP 17825 within 10 s"
    fi
}

# Runs `bash -c COMMAND` as a terminal runs a command: a job of its own
# (a process group, SIGINT at its default), its output to the file
# $smoke_screen. Once the file F (--log; the screen if not given) shows the
# banner and UDP 17825 is held, sends "hello" to 127.0.0.1 (or runs the
# command C, which sends the line L), waits until F shows it, and sends
# SIGINT to the whole job, as Ctrl-C does. Sets
# $smoke_status to the job's exit status; the caller compares the files.
# Fails when the job ends before the banner, or when the start (a build
# included) takes more than S seconds (--deadline; 10 if not given) or a
# later step more than 10 s.
# shellcheck disable=SC2034 # smoke_status is the caller's to read
smoke_run() {
    local log='' deadline=10 send='echo hello >/dev/udp/127.0.0.1/17825' shows=hello job
    while [ $# -gt 1 ]; do
        case $1 in
        --log) log=$2 && shift 2 ;;
        --deadline) deadline=$2 && shift 2 ;;
        --send) send=$2 && shift 2 ;;
        --shows) shows=$2 && shift 2 ;;
        *) break ;;
        esac
    done
    smoke_screen=$(mktemp)
    at_exit "rm -f $smoke_screen"
    log=${log:-$smoke_screen}
    rm -f "$log"
    set -m # job control: the job is a process group of its own, SIGINT at its default
    bash -c "$1" >"$smoke_screen" 2>&1 </dev/null &
    job=$!
    set +m
    _smoke_log=$log _smoke_shows=$shows
    wait_until --while "$job" "$deadline" _smoke_started || _smoke_give_up "$job" "\`$1\` did not start"
    bash -c "$send"
    wait_until --while "$job" 10 _smoke_shown || _smoke_give_up "$job" "\`$1\` did not show the line sent to it"
    kill -INT -- "-$job"
    wait_until 10 ended "$job" || _smoke_give_up "$job" "\`$1\` did not end within 10 s of SIGINT"
    smoke_status=0
    wait "$job" || smoke_status=$?
}
_smoke_started() { grep -F "$(banner)" "$_smoke_log" >/dev/null 2>&1 && port_held; }
_smoke_shown() { grep -F -- "$_smoke_shows" "$_smoke_log" >/dev/null 2>&1; }
# Says what of job $1 still runs, ends it, and fails with $2 and the screen.
_smoke_give_up() {
    echo "still running:" >&2
    ps -o pid,stat,wchan:24,args -g "$1" >&2 || true
    kill -KILL -- "-$1" 2>/dev/null || true
    fail "$2: $(tail -20 "$smoke_screen")"
}

doc_block() { python3 "$lib/korvi.py" block "$1"; }

copy_tree() { git ls-files -z | xargs -0 cp --parents -t "$1"; }

# Builds the static executable in $1, a new folder, from a copy of the tree,
# with the first line of images.md's container block, as a user does.
static_as_page() {
    mkdir "$1"
    copy_tree "$1"
    local page
    page=$(doc_block images/container)
    (cd "$1" && bash -c "$(sed -n 1p <<<"$page")") >"$1.log" 2>&1 ||
        fail "the static build failed: $(tail -20 "$1.log")"
}

# Writes the sample datagrams, one a file ($1/1 to $1/5), and $1/expected,
# what the logger must write for them between its start and its stop: a
# plain line, control bytes, every byte above 127, a line of 1024 bytes and
# one without a newline.
sample_datagrams() {
    local b
    printf 'a plain line\n' >"$1/1"
    printf 'tab\t esc\033 bel\a cr\r vt\v ff\f del\177 soh\001 end\n' >"$1/2"
    for b in $(seq 128 255); do printf "\\x$(printf %x "$b")"; done >"$1/3"
    echo >>"$1/3"
    { head -c 1023 /dev/zero | tr '\0' D; echo; } >"$1/4"
    printf 'no newline at the end' >"$1/5"
    { banner; cat "$1"/[1-5]; echo 'KORVI Logger stopped.'; } >"$1/expected"
}

built() {
    [ -x "build/tests/$1" ] || fail "no build/tests/$1: cmake --workflow --preset tests first"
    echo "build/tests/$1"
}

debian_root() {
    need debootstrap debootstrap
    need systemd-nspawn systemd-container
    "$lib/debian-root" "$1"
}

# Builds the .deb of this tree into folder $1 and prints its path, from a
# copy of the tree, as a clean clone holds it: with dpkg-buildpackage,
# without the tests (the check runs them apart). --commit C builds the tree
# as it was at commit C (with CPack, its deb preset, from before debian/);
# --revision R adds a changelog entry for Debian revision R first, as a
# maintainer makes the next one.
build_deb() {
    local dir=$1 top tree commit='' revision='' changelog upstream deb
    shift
    while [ $# -gt 0 ]; do
        case $1 in
        --commit) commit=$2 && shift 2 ;;
        --revision) revision=$2 && shift 2 ;;
        *) fail "build_deb: unknown option $1" ;;
        esac
    done
    top=$(mktemp -d)
    tree=$top/korvi-logger
    mkdir "$tree"
    if [ -n "$commit" ]; then git archive "$commit" | tar -x -C "$tree"; else copy_tree "$tree"; fi
    changelog=$tree/debian/changelog
    [ -f "$changelog" ] || changelog=$tree/packaging/debian/changelog
    if [ -n "$revision" ]; then
        upstream=$(sed -n '1s/^korvi-logger (\([0-9.]*\)-[0-9]*).*/\1/p' "$changelog")
        {
            printf 'korvi-logger (%s-%s) unstable; urgency=medium\n\n' "$upstream" "$revision"
            printf '  * Rebuilt by CI as a higher version to upgrade to.\n\n'
            printf ' -- CI <ci@localhost>  %s\n\n' "$(date -R)"
            cat "$changelog"
        } >"$changelog.new"
        mv "$changelog.new" "$changelog"
    fi
    if [ -d "$tree/debian" ]; then
        (cd "$tree" && dpkg-buildpackage -us -uc -b -Pnocheck >"$dir/build-deb.log" 2>&1) ||
            fail "dpkg-buildpackage failed: $(tail -20 "$dir/build-deb.log")"
        deb=$(find "$top" -maxdepth 1 -name "korvi-logger_*_$(dpkg --print-architecture).deb")
    else
        (cd "$tree" && cmake --workflow --preset deb >"$dir/build-deb.log" 2>&1) ||
            fail "cmake --workflow --preset deb failed: $(tail -20 "$dir/build-deb.log")"
        deb=$(find "$tree/build/deb" -maxdepth 1 -name "korvi-logger_*_$(dpkg --print-architecture).deb")
    fi
    cp "$deb" "$dir/"
    rm -rf "$top"
    echo "$dir/$(basename "$deb")"
}

# Runs the README's test command for architecture $1 (aarch64, riscv64,
# s390x), emulated by qemu-user through binfmt_misc, in the Debian root $2
# of that architecture, from a copy of the tree; fails unless the suite
# passes, and no test skips but those that need what qemu-user can't do.
# The compiler, some ten times slower emulated than the tests, keeps what
# it compiles in a cache of its own beside the root (ccache), which makes a
# later run compile what changed alone; the tests run two at a time, as
# they may.
suite_on() {
    local arch=$1 root tree tests cache
    need "qemu-$arch-static" qemu-user-static
    "$lib/binfmt" "$arch"
    root=$(debian_root "$2")
    cache=$(dirname "$root")/ccache
    mkdir -p "$cache"
    tree=$(mktemp -d)
    at_exit "rm -rf $tree"
    copy_tree "$tree"
    tests=$(doc_block test)
    echo "-- $tests, on $(in_root "$root" -- uname -m), Debian $(cat "$root/etc/debian_version")"
    in_root "$root" --bind "$tree:/src" --bind "$cache:/ccache" --setenv CCACHE_DIR=/ccache \
        --setenv CMAKE_C_COMPILER_LAUNCHER=ccache --setenv CMAKE_CXX_COMPILER_LAUNCHER=ccache \
        --setenv CTEST_PARALLEL_LEVEL=2 -- bash -c "cd /src && $tests && ccache --show-stats" \
        >"$tree/tests.log" 2>&1 || fail "the suite failed on $arch: $(tail -30 "$tree/tests.log")"
    grep 'tests passed' "$tree/tests.log"
    sed -n 's/^\(Hits\|Misses\): *\([0-9]*\).*/\1 \2/p' "$tree/tests.log" | tr '\n' ' ' |
        sed 's/^/   compiled: ccache /; s/$/\n/'
    python3 "$lib/korvi.py" skips "$tree/build/tests/junit.xml" emulator
}

in_root() {
    need systemd-nspawn systemd-container
    "$lib/in-root" "$@"
}

# Boots a throw-away copy of Debian root $2 under systemd-nspawn as
# container $1, with the nspawn options that follow, and waits until its
# systemd is running; `ct $1 COMMAND...` then runs a command in it. The
# container is powered off when the check ends. Its boot log is kept beside
# the root, as boot-$1.log.
declare -A _container_init _container_nspawn _container_cgroup
boot_container() {
    local name=$1 root=$2 log nspawn cgroup
    shift 2
    [ -d "$root/usr" ] || fail "no Debian root to boot as $name: '$root'"
    log=$(dirname "$root")/boot-$name.log
    # Its own host name: systemd sets it from /etc/hostname, which a root
    # made by debootstrap copies from this machine.
    echo "$name" >"$(dirname "$root")/hostname-$name"
    # A cgroup of its own, below this check's in the unified hierarchy: the
    # container's systemd makes its units' cgroups there, none shared with
    # another container's (nspawn would otherwise put every container in
    # the same one).
    cgroup=$(findmnt -t cgroup2 -n -o TARGET | head -1)$(sed -n 's/^0:://p' /proc/self/cgroup)
    cgroup=${cgroup%/}/korvi-$name
    mkdir "$cgroup" || fail "cannot make the cgroup $cgroup"
    # The unified cgroup hierarchy lets the container's systemd freeze units
    # and, with CAP_BPF and bpf(2), enforce IPAddressAllow= and IPAddressDeny=.
    (
        echo "$BASHPID" >"$cgroup/cgroup.procs"
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn -D "$root" --ephemeral -b --register=no \
            --keep-unit -M "$name" --bind-ro="$(dirname "$root")/hostname-$name:/etc/hostname" \
            --capability=CAP_BPF --system-call-filter=bpf "$@"
    ) >"$log" 2>&1 </dev/null &
    nspawn=$!
    _container_nspawn[$name]=$nspawn
    _container_cgroup[$name]=$cgroup
    at_exit "end_container $name"
    wait_until --while "$nspawn" "$boot_deadline" _booted "$name" ||
        fail "systemd-nspawn could not boot container $name (see $log): $(grep -v '^$' "$log" | tail -1)"
}
# How long a container may take to boot, in seconds.
boot_deadline=60

# True once container $1's systemd has finished booting; then sets its
# init for ct.
_booted() {
    local init state
    init=$(pgrep -P "${_container_nspawn[$1]}" | head -1 || true)
    [ -n "$init" ] || return 1
    state=$(nsenter -t "$init" -a systemctl is-system-running --wait 2>/dev/null || true)
    case $state in
    running | degraded) _container_init[$1]=$init ;;
    *) return 1 ;;
    esac
}

# Powers container $1 off, and waits until nspawn has removed its copy of
# the root; does nothing when it is off already.
end_container() {
    local nspawn=${_container_nspawn[$1]:-}
    [ -n "$nspawn" ] || return 0
    kill "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
    unset "_container_nspawn[$1]"
    find "${_container_cgroup[$1]}" -depth -type d -exec rmdir {} + 2>/dev/null || true
}

# Powers the containers named off all at once, and waits for each.
end_containers() {
    local name
    for name in "$@"; do
        kill "${_container_nspawn[$name]:-}" 2>/dev/null || true
    done
    for name in "$@"; do end_container "$name"; done
}

# The cgroup (a folder of the unified hierarchy) of unit $2 of container $1.
ct_cgroup() {
    find "${_container_cgroup[$1]}" -type d -name "$2" -path '*/system.slice/*' | head -1
}

ct() {
    local name=$1
    shift
    nsenter -t "${_container_init[$name]}" -a "$@"
}

# Boots a collector, central (10.78.0.254, which the edges call
# central.example.net, as doc/many-hosts.md does), and edges (10.78.0.1
# on), containers of the systemd root, each with its own machine id and
# host name, in a network namespace of its own, joined by a bridge in
# another: one edge, "rig-7" as the page names it, or with --edges N
# (before the nspawn options), edge1 to edgeN. All get package $2, from
# folder $1, which they see as /mnt/ci, and the nspawn options that follow.
# Central takes journals over HTTP, and the edges run the logger and send
# their journals there, each set up with the page's commands
# ("many-hosts/central", "many-hosts/edge"). Central boots first, so that
# the edges are powered off before it.
# shellcheck disable=SC2120 # the benchmark passes --edges
boot_forwarding() {
    local dir=$1 deb=$2 host n=1 i=0 edges=()
    shift 2
    [ "${1:-}" != --edges ] || { n=$2 && shift 2; }
    if [ "$n" = 1 ]; then edges=(rig-7); else mapfile -t edges < <(seq -f 'edge%g' "$n"); fi
    forwarding_edges=("${edges[@]}")
    ip netns add korvi-lab
    at_exit "ip netns delete korvi-lab 2>/dev/null"
    ip -n korvi-lab link add br0 type bridge
    ip -n korvi-lab link set br0 up
    for host in central "${edges[@]}"; do
        i=$((i + 1))
        boot_host "$host" "10.78.0.$([ "$host" = central ] && echo 254 || echo $((i - 1)))" "$dir" "$deb" "$@"
    done
    ct_page central many-hosts/central >/dev/null
    for host in "${edges[@]}"; do
        ct_page "$host" many-hosts/edge >/dev/null
        ct "$host" systemctl start korvi-logger
    done
}

# Boots host $1 of the lab of boot_forwarding, at address $2 on its bridge,
# with the package $4 from folder $3 installed, and the nspawn options
# that follow; the collectors' names resolve there, central.example.net
# and central2.example.net.
boot_host() {
    local host=$1 address=$2 dir=$3 deb=$4
    shift 4
    ip netns add "korvi-$host"
    at_exit "ip netns delete korvi-$host 2>/dev/null"
    ip -n "korvi-$host" link set lo up
    ip link add eth0 netns "korvi-$host" type veth peer name "kv-$host" netns korvi-lab
    ip -n korvi-lab link set "kv-$host" master br0 up
    ip -n "korvi-$host" addr add "$address/24" dev eth0
    ip -n "korvi-$host" link set eth0 up
    # Clones of one root would otherwise share one machine id.
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/$host-machine-id"
    echo >>"$dir/$host-machine-id"
    boot_container "$host" "$(debian_root systemd)" --network-namespace-path="/run/netns/korvi-$host" \
        --bind-ro="$dir:/mnt/ci" --bind-ro="$dir/$host-machine-id:/etc/machine-id" "$@"
    ct "$host" dpkg -i "/mnt/ci/$(basename "$deb")" >/dev/null
    ct "$host" bash -c 'printf "10.78.0.254 central.example.net\n10.78.0.253 central2.example.net\n" >>/etc/hosts'
}

# The forwarding examples, where the package puts them.
examples=/usr/share/doc/korvi-logger/examples/forward

# Runs the commands of block $2 of the documentation in container $1, one
# after the other as a user runs them, with sudo doing as it's told, in
# folder $3 (the forwarding examples' if not given), after the sed script
# $4, if any, has made the page's names this check's. Fails at the first
# that fails.
ct_page() {
    local commands
    commands=$(doc_block "$2" | sed "${4:-}")
    ct "$1" bash -c "set -e; cd '${3:-$examples}'; sudo() { \"\$@\"; }; $commands" ||
        fail "on $1, the page's commands ($2) failed"
}

# Sets podman up, as root, with its state in folder $1 (a tmpfs of the
# check's, in its own mount namespace) and layers over /var and /run that go
# with the namespace: nothing of this machine's podman is used or changed.
# runc, as crun refuses hybrid cgroup hierarchies; the limits root can set
# without CAP_SYS_RESOURCE.
podman_scratch() {
    local state=$1
    mkdir -p "$state/podman" "$state/var-up" "$state/var-work" "$state/run-up" "$state/run-work"
    mount -t overlay overlay -o "lowerdir=/var,upperdir=$state/var-up,workdir=$state/var-work" /var
    mount -t overlay overlay -o "lowerdir=/run,upperdir=$state/run-up,workdir=$state/run-work" /run
    cat >"$state/podman/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
log_driver = "k8s-file"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
[network]
network_config_dir = "$state/podman/networks"
CONF
    printf '[storage]\ndriver = "overlay"\ngraphroot = "%s"\nrunroot = "%s"\n' \
        "$state/podman/storage" "$state/podman/run" >"$state/podman/storage.conf"
    export CONTAINERS_CONF=$state/podman/containers.conf CONTAINERS_STORAGE_CONF=$state/podman/storage.conf
}

# Makes, in folder $1/pki (the folder boot_forwarding got, which the
# containers see as /mnt/ci), the CA and the keys and certificates of
# central and of each edge with doc/many-hosts.md's commands
# ("many-hosts/certificates"); with a second argument, as another CA's, in
# $1/pki/$2.
forwarding_pki() {
    local pki=$1/pki${2:+/$2} host issues=''
    for host in "${forwarding_edges[@]}"; do [ "$host" = rig-7 ] || issues+="; issue $host"; done
    mkdir -p "$pki"
    (cd "$pki" && bash -c "$(doc_block many-hosts/certificates)$issues") >"$pki.log" 2>&1 ||
        fail "the page's certificates: $(tail -5 "$pki.log")"
}

# Puts in container $1 a folder, /root/korvi-setup, with the forwarding
# examples, korvi-ca.pem and the key and certificate $2 of the folder of
# forwarding_pki (with $3, of the other CA's), as the page has a user bring
# them together.
setup_folder() {
    local from=/mnt/ci/pki${3:+/$3}
    ct "$1" bash -c "rm -rf /root/korvi-setup && mkdir /root/korvi-setup && cp $examples/* \
        $from/korvi-ca.pem $from/$2.key $from/$2.pem /root/korvi-setup/"
}

# Copies $2 from the folder of forwarding_pki to host $1 as $3, with mode
# $4 and group $5: a file where the page would not put it.
place() { ct "$1" install -D -m "$4" -g "${5:-root}" "/mnt/ci/pki/$2" "$3"; }

# Sets the edges up to upload over HTTPS with their own certificates from
# the CA of forwarding_pki, as doc/many-hosts.md does
# ("many-hosts/edge-https").
upload_https() {
    local host
    for host in "${forwarding_edges[@]}"; do
        setup_folder "$host" "$host"
        ct_page "$host" many-hosts/edge-https /root/korvi-setup "s/rig-7/$host/g"
    done
}

# Sets central up to take HTTPS itself, with the certificates of
# forwarding_pki, as doc/many-hosts.md does ("many-hosts/central-https").
central_https() {
    setup_folder central central.example.net
    ct_page central many-hosts/central-https /root/korvi-setup
}

# Puts stunnel in front of central's collector, which then takes plain HTTP
# on the loopback alone, as doc/many-hosts.md sets it up
# ("many-hosts/stunnel"), with the certificates of forwarding_pki; the
# edges upload over HTTPS.
forward_through_stunnel() {
    setup_folder central central.example.net
    ct_page central many-hosts/stunnel /root/korvi-setup >/dev/null 2>&1
    upload_https
}

# A guest that sends its kernel log with netconsole: Debian's own kernel
# and busybox-static, for architecture $guest_arch (amd64, or arm64 by
# hand), under qemu-system in software emulation.
#
# guest_fetch ARCH: fetches the packages into the cache beside the Debian
# roots, once (call it while the network is there), and sets guest_arch.
guest_fetch() {
    guest_arch=$1
    local root_name cache=/var/tmp/korvi-roots/netconsole-$1
    case $1 in
    amd64) root_name=busybox ;;
    arm64) root_name=arm64-vm && "$lib/binfmt" aarch64 ;;
    *) fail "no guest for $1: amd64 or arm64" ;;
    esac
    ls "$cache"/linux-image-*.deb "$cache"/busybox-static_*.deb >/dev/null 2>&1 && return 0
    mkdir -p "$cache"
    in_root "$(debian_root "$root_name")" --host-network --bind "$cache:/cache" -- sh -c "
        apt-get update -q >/dev/null &&
        image=\$(apt-cache depends linux-image-$1 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p') &&
        cd /cache && apt-get download \$image busybox-static" >/dev/null 2>&1 ||
        fail "cannot fetch the kernel and busybox-static packages for $1"
}

# guest_unpack DIR: unpacks the kernel and busybox into DIR, which the
# guest's other steps then use.
guest_unpack() {
    local cache=/var/tmp/korvi-roots/netconsole-$guest_arch
    guest_dir=$1
    dpkg-deb -x "$(ls "$cache"/linux-image-*.deb | head -1)" "$guest_dir/kernel"
    dpkg-deb -x "$(ls "$cache"/busybox-static_*.deb | head -1)" "$guest_dir/busybox"
    guest_version=$(ls "$guest_dir/kernel/lib/modules")
}

# guest_initramfs NAME FILE...: makes initramfs NAME.gz whose init loads
# e1000, brings eth0 up as 10.0.2.15 (qemu's user network), waits for its
# carrier, loads netconsole (with netconsole.netconsole= of the command
# line, if any), mounts configfs, then runs the shell commands of the
# files, in order, with `sudo` doing as it's told. Nothing but the
# kernel's lines goes to the console.
guest_initramfs() {
    local image=$guest_dir/$1 m
    shift
    mkdir -p "$image/bin" "$image/proc" "$image/sys" "$image/dev" "$image/tmp" \
        "$image/lib/modules/$guest_version"
    cp "$guest_dir/busybox/bin/busybox" "$image/bin/"
    for m in kernel/fs/configfs/configfs.ko kernel/drivers/net/netconsole.ko \
        kernel/drivers/net/ethernet/intel/e1000/e1000.ko; do
        install -D "$guest_dir/kernel/lib/modules/$guest_version/$m" "$image/lib/modules/$guest_version/$m"
    done
    {
        cat <<'EOF'
#!/bin/busybox sh
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec >/dev/null 2>&1
depmod
modprobe e1000
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
for i in $(seq 100); do [ "$(cat /sys/class/net/eth0/carrier)" = 1 ] && break; sleep 0.1; done # in the guest, without lib.sh
modprobe netconsole
mount -t configfs none /sys/kernel/config
sudo() { "$@"; }
EOF
        for m in "$@"; do printf '(\n%s\n)\n' "$(cat "$m")"; done
    } >"$image/init"
    chmod 755 "$image/init"
    (cd "$image" && find . | cpio -o -H newc --quiet) | gzip -1 >"$image.gz"
}

# guest_boot N INITRAMFS PARAMETERS: boots the guest from initramfs
# INITRAMFS with kernel parameters PARAMETERS (and panic=0); its serial
# console goes to the file serialN. Once the console shows the end of a
# kernel panic, or after 120 s, powers the guest off. Fails unless the
# guest panicked.
guest_boot() {
    local serial=$guest_dir/serial$1 qemu console qemu_pid
    case $guest_arch in
    amd64) qemu=(qemu-system-x86_64) console=ttyS0 ;;
    arm64) qemu=(qemu-system-aarch64 -M virt -cpu max) console=ttyAMA0 ;;
    esac
    rm -f "$serial" # an earlier boot's, which shows a panic already
    # In the network namespace $guest_netns, if set: its loopback is then
    # 10.0.2.2 to the guest.
    [ -z "${guest_netns:-}" ] || qemu=(ip netns exec "$guest_netns" "${qemu[@]}")
    "${qemu[@]}" -m 512 -display none -monitor none -no-reboot -serial "file:$serial" \
        -nic user,model=e1000 -kernel "$guest_dir/kernel/boot/vmlinuz-$guest_version" \
        -initrd "$guest_dir/$2.gz" -append "console=$console rdinit=/init panic=0 $3" \
        </dev/null >"$guest_dir/qemu$1.log" 2>&1 &
    qemu_pid=$!
    at_exit "kill $qemu_pid 2>/dev/null; wait $qemu_pid 2>/dev/null"
    # Until the console shows the panic's end, or qemu has ended.
    wait_until --while "$qemu_pid" 120 grep -q -- '---\[ end Kernel panic' "$serial" 2>/dev/null || true
    kill "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null || true
    grep -q -- '---\[ end Kernel panic' "$serial" ||
        fail "boot $1 did not end in a panic: $(tail -5 "$serial") $(tail -3 "$guest_dir/qemu$1.log")"
}

# Sends the bytes of $2, as they are, in one datagram to UDP 17825 of
# container $1.
ct_send() { ct "$1" bash -c 'printf "%s" "$1" >/dev/udp/127.0.0.1/17825' send "$2"; }

# Sends the benchmark's numbered lines $2 to $2 + $3 - 1 (64 bytes, 2,000 a
# second) in container $1, which has the sender at
# /usr/local/bin/korvi-bench-send; once the command $4 (a function) shows
# the first 1,000 of them, runs the command that follows, then waits for the
# rest to be sent. Fails when a send failed.
stream_during() {
    local name=$1 first=$2 count=$3 arrived=$4 sent sender
    shift 4
    sent=$(mktemp)
    ct "$name" korvi-bench-send --first "$first" --count "$count" --size 64 --rate 2000 >"$sent" &
    sender=$!
    wait_until 10 holds_numbers "$first" 1000 "$arrived" ||
        fail "the first 1,000 lines from $first did not arrive"
    "$@"
    wait "$sender" || fail "the sender failed: $(cat "$sent")"
    grep -q ' errors=0 ' "$sent" || fail "sends failed: $(cat "$sent")"
    rm -f "$sent"
}

# True when the text that COMMAND ($3...) prints holds the numbered lines
# $1 to $1 + $2 - 1, each at least once.
holds_numbers() {
    local first=$1 count=$2
    shift 2
    [ "$("$@" | numbered_lines "$first" "$count" | sort -u | wc -l)" -ge "$count" ]
}

# The numbers of the benchmark sender's lines ("0000123456 xxx...") from $1
# to $1 + $2 - 1 that the text on stdin holds, one a line, in its order.
numbered_lines() {
    awk -v lo="$1" -v hi=$(($1 + $2)) 'length($1) == 10 && $1 ~ /^[0-9]+$/ && $2 ~ /^x/ {
        n = $1 + 0; if (n >= lo && n < hi) print n }'
}

# Runs COMMAND (which prints text, a journal say) until its text holds
# lines $1 to $1 + $2 - 1, or, once some have come, has not grown for 2 s
# (at most 30 s); leaves the numbers it holds, in its order, in the file
# $numbers.
collect_numbers() {
    local first=$1 count=$2
    shift 2
    if [ -z "${numbers:-}" ]; then
        numbers=$(mktemp)
        at_exit "rm -f $numbers"
    fi
    _collected=-1 _collected_at=0
    # The caller judges what came: a wait that ends unsettled is no failure here.
    wait_until 30 _numbers_settled "$first" "$count" "$@" 2>/dev/null || true
}
# True when the text of COMMAND ($3...) holds lines $1 to $1 + $2 - 1, or
# held the same number of them, more than none, 2 s ago; leaves them in
# $numbers.
_numbers_settled() {
    local first=$1 count=$2 now
    shift 2
    "$@" | numbered_lines "$first" "$count" >"$numbers"
    now=$(wc -l <"$numbers")
    [ "$now" -lt "$count" ] || return 0
    if [ "$now" != "$_collected" ] || [ "$now" = 0 ]; then
        _collected=$now _collected_at=${EPOCHREALTIME/./}
        return 1
    fi
    [ $((${EPOCHREALTIME/./} - _collected_at)) -ge 2000000 ]
}

# Says what is wrong with the numbers in $numbers, against lines $1 to
# $1 + $2 - 1 each once and in order: how many are missing or repeated
# (more than $3 times, 0 if not given), and whether they came out of order.
# Says nothing when all is right.
number_problems() {
    awk -v lo="$1" -v count="$2" -v allowed="${3:-0}" '
        { if (seen[$1]++ == 0) { if ($1 < last) unordered++; last = $1 } }
        END {
            for (n = lo; n < lo + count; n++) {
                if (!(n in seen)) { missing++; if (!first_missing) first_missing = n }
                else if (seen[n] > 1) repeated += seen[n] - 1
            }
            if (missing) printf "%d of %d missing (the first: %d); ", missing, count, first_missing
            if (repeated > allowed) printf "%d repeated; ", repeated
            if (unordered) printf "%d out of order; ", unordered
        }' "$numbers"
}
