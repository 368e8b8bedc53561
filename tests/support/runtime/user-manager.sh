#!/usr/bin/env bash
# Runs a private systemd user manager for tests, on a host where systemd is
# installed but is not the init process. Usage: user-manager.sh DIR
# DIR becomes the manager's HOME; its run/ is XDG_RUNTIME_DIR (the manager's
# private socket is run/systemd/private). DIR must not lie under /tmp: the
# units' private /tmp would hide what they read there. The manager runs in
# the foreground; end it with SIGTERM.
set -euo pipefail
dir=$1
mkdir -p "$dir/run" "$dir/home"
chmod 0700 "$dir/run"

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
