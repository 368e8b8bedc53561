#!/usr/bin/env bash
# Runs a private systemd user manager for tests, on a host where systemd is
# installed but is not the init process. Usage: user-manager.sh DIR
# DIR becomes the manager's HOME; its run/ is XDG_RUNTIME_DIR (the manager's
# private socket is run/systemd/private). DIR must not lie under /tmp: the
# units' private /tmp would hide what they read there. The manager runs in
# the foreground; end it with SIGTERM.
#
# The manager roots its units in a cgroup of its own, whose path DIR/cgroup
# names; a watcher ends what is left in it once the manager has gone and
# removes it, after which the path no longer exists.
set -euo pipefail
dir=$1
mkdir -p "$dir/run" "$dir/home"
chmod 0700 "$dir/run"

# A manager roots its units in the cgroup it starts in. Without systemd as
# PID 1 that is the same one for every private manager on the host (the
# tests' of every checkout, the development stack's), where a unit of one
# (dbus.service, say) holds the processes of the same unit of every other:
# stopping it would wait on, then kill, theirs. So each starts in a cgroup
# of its own below the one it was started in, in the hierarchies systemd
# tracks processes with (the unified one, and name=systemd beside it on a
# hybrid host); systemd follows it into the controllers' hierarchies.
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  tracking=(/sys/fs/cgroup)
  hierarchies=(/sys/fs/cgroup)
  here=$(sed -n 's/^0:://p' /proc/self/cgroup)
else
  tracking=(/sys/fs/cgroup/systemd)
  hierarchies=(/sys/fs/cgroup/*/)
  here=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  if [[ $(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
    tracking=(/sys/fs/cgroup/unified /sys/fs/cgroup/systemd)
    here=$(sed -n 's/^0:://p' /proc/self/cgroup)
  fi
fi
for _ in 1 2 3; do
  own=${here%/}/steerd-um-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  mkdir "${tracking[0]}$own" 2>/dev/null && break
  own=
done
if [[ -z $own ]]; then
  echo "user-manager: cannot make a cgroup below ${tracking[0]}$here" >&2
  exit 1
fi
mkdir -p "${tracking[@]/%/$own}"

# The watcher stays in the cgroup the manager started in, ignores what ends
# the manager and, once its parent (the manager) has gone, kills what is
# left in the manager's cgroups and removes them. Its command line names
# neither DIR nor the manager.
cd /
# shellcheck disable=SC2016
bash -c '
trap "" TERM INT HUP
manager=$1 tracking=$2 own=$3
shift 3
while read -r _ _ _ parent _ </proc/$BASHPID/stat && [[ $parent == "$manager" ]]; do
  sleep 0.2
done
for _ in $(seq 50); do
  pids=$(find "$tracking$own" -name cgroup.procs -exec cat {} + 2>/dev/null) || true
  [[ -z $pids ]] && break
  kill -KILL $pids 2>/dev/null || true
  sleep 0.1
done
for h in "$@"; do
  [[ -d ${h%/}$own ]] && find "${h%/}$own" -depth -type d -exec rmdir {} + 2>/dev/null
done
' steerd-user-manager-cgroup "$$" "${tracking[0]}" "$own" "${hierarchies[@]}" </dev/null &
for h in "${tracking[@]}"; do
  echo $$ >"$h$own/cgroup.procs"
done
echo "${tracking[0]}$own" >"$dir/cgroup"

# The manager ends with the test that started it, even one killed outright.
exec setpriv --pdeathsig TERM -- unshare --mount --propagation private -- bash -euo pipefail -c '
dir=$1
# Sandboxing options mount a fresh tmpfs over /run unless /run is already a
# mount point; that tmpfs would hide the notify socket.
mountpoint -q /run || mount --bind /run /run
# A private /run/systemd with an empty system/ tells the manager it runs
# under systemd, without touching the host.
mount -t tmpfs -o mode=0755 steerd-test /run/systemd
mkdir -p /run/systemd/system /run/systemd/inaccessible
# The nodes systemd makes at boot to mask paths in sandboxes.
cd /run/systemd/inaccessible
mkdir -m 0000 dir
install -m 0000 /dev/null reg
mkfifo -m 0000 fifo
mknod -m 0000 chr c 0 0
mknod -m 0000 blk b 0 0
python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"sock\")"
chmod 0000 sock
cd /
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
exec /lib/systemd/systemd --user --log-target=console --log-level=notice
' steerd-user-manager "$dir"
