"""A private network and mount namespace whose own /etc/hosts maps chosen
host names to 127.0.0.1, for running the helper against the service's real
host names without any of them resolving or being reached outside.

A holder process (`unshare --net --mount`, private mount propagation) keeps
the namespace alive: it brings up its loopback interface and bind-mounts the
private hosts file over /etc/hosts. Fakes create their listening sockets
inside it (`listening_inside`), and the helper runs in it through nsenter.
Closing ends the holder; the namespace goes with it. Needs root."""

import contextlib
import ctypes
import os
import shutil
import subprocess
import tempfile

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def available():
    return os.geteuid() == 0 and all(shutil.which(t) for t in ("unshare", "nsenter", "ip"))


class HostsNamespace:
    def __init__(self, names):
        self.dir = tempfile.mkdtemp(prefix=f"ssm-netns-{os.getpid()}-")
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name in names:
                f.write(f"127.0.0.1 {name}\n")
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
             'ip link set lo up && mount --bind "$1" /etc/hosts && echo ready && exec sleep 3600',
             "holder", self.hosts],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("cannot set up the private namespace")

    def command(self, *args):
        """The command line that runs `args` inside the namespace."""
        return ["nsenter", "--target", str(self.holder.pid), "--net", "--mount", "--", *args]

    @contextlib.contextmanager
    def listening_inside(self):
        """Sockets created within the block belong to the namespace; the
        calling thread returns to its own network namespace afterwards."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the private namespace")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
            os.close(own)

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)
        self.holder.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
