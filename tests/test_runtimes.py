"""Container names for real runtimes' containers: podman and runc from
Debian's packages with the cgroupfs manager, each container a busybox httpd
listening in a network namespace of its own, examined by the real helper.

No image comes from a registry: a container's root file system is the
static busybox and links to it, made in the test's temporary dir; podman
imports it as an image, runc runs it as the root of an OCI bundle.

As in test_bindings_ns.py the work is done by process 1 of a fresh pid
namespace (--inside), which prints one JSON document. Its mount namespace
is private too: a tmpfs over /run there takes the runtimes' default state
dirs, /var/lib is read-only there (podman's cache of image blobs stays in
memory), and podman's storage, run dir and network configuration are in the
temporary dir. Every control group a runtime makes lies under one top group
named after the test, except runc's "/<id>" layout whose group is a random
id of its own; the outer run removes all of them and the temporary dir,
whatever happened inside.

A runtime that is not installed or cannot start a container here has its
cases skipped with the runtime's own words."""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

import harness
from test_bindings import diagnostic, log_lines, request, run_agent
from test_bindings_ns import remove_tree

BUSYBOX = "/bin/busybox"
PORT = 8080
BIND = f"0.0.0.0:{PORT}"


def cgroup_mounts():
    """Where every cgroup hierarchy (v1 and v2) is mounted."""
    with open("/proc/self/mounts") as f:
        return [fields[1] for fields in (line.split() for line in f)
                if len(fields) > 2 and fields[2] in ("cgroup", "cgroup2")]


def make_rootfs(path):
    """A root file system of the static busybox and three of its applets."""
    os.makedirs(os.path.join(path, "bin"))
    shutil.copy2(BUSYBOX, os.path.join(path, "bin", "busybox"))
    for applet in ("sh", "httpd", "sleep"):
        os.symlink("busybox", os.path.join(path, "bin", applet))
    return path


HTTPD = ["/bin/httpd", "-f", "-p", BIND]


def wait_listening(pid, timeout=10):
    """Waits until `pid` has a listening socket on PORT in its own tables."""
    want = f":{PORT:04X} 00000000:0000 0A "
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/net/tcp") as f:
            if any(want in line for line in f):
                return
        time.sleep(0.05)
    raise AssertionError(f"container process {pid} does not listen on {PORT}")


def cgroup_path(pid):
    """The process's path in the unified hierarchy or, without one, in the
    devices hierarchy."""
    paths = {}
    with open(f"/proc/{pid}/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            for controller in controllers.split(","):
                paths[controller] = path
    return paths.get("") or paths.get("devices", "")


class Unavailable(Exception):
    """The runtime cannot start a container here."""


class Podman:
    """Containers of podman with the cgroupfs manager and runc, all state
    in `work`."""

    def __init__(self, work, cgroup_parent):
        self.cgroup_parent = cgroup_parent
        self.work = work
        self.cmd = ["podman", "--root", f"{work}/root", "--runroot", f"{work}/run",
                    "--tmpdir", f"{work}/tmp", "--network-config-dir", f"{work}/net",
                    "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs",
                    "--events-backend", "file", "--runtime", "runc"]
        os.makedirs(f"{work}/tmp")
        self.env = {**os.environ, "TMPDIR": f"{work}/tmp"}
        self.names, self.pods = [], []
        self.image = None

    def podman(self, *args):
        done = subprocess.run([*self.cmd, *args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=self.env, timeout=120)
        if done.returncode != 0:
            raise Unavailable(f"podman {args[0]}: {done.stderr.strip()}")
        return done.stdout.strip()

    def import_image(self):
        """The busybox tree imported as an image whose entrypoint sleeps (a
        pod's infra container); containers run httpd instead."""
        if self.image is None:
            tar = os.path.join(self.work, "rootfs.tar")
            with tarfile.open(tar, "w") as t:
                t.add(make_rootfs(os.path.join(self.work, "rootfs")), arcname=".")
            name = f"localhost/{os.path.basename(self.work)}:1"
            self.podman("import", "--change", 'ENTRYPOINT ["/bin/sleep", "100000"]', tar, name)
            self.image = name
        return self.image

    def run(self, name, *options):
        """Starts a container with httpd; returns its id and the pid of its
        process."""
        image = self.import_image()
        self.names.append(name)
        cid = self.podman("run", "-d", "--name", name, *options, "--entrypoint", HTTPD[0],
                          image, *HTTPD[1:])
        pid = int(self.podman("inspect", "-f", "{{.State.Pid}}", name))
        return cid, pid

    def alone(self, name, hostname):
        return self.run(name, "--network", "none", "--hostname", hostname,
                        "--cgroup-parent", self.cgroup_parent)

    def in_pod(self, name, hostname):
        """A container in a new pod (the pod shares its network namespace);
        returns the pod's id, the container's id and its process's pid."""
        self.pods.append(name)
        pod = self.podman("pod", "create", "--name", name, "--infra-image", self.import_image(),
                          "--network", "none", "--hostname", hostname,
                          "--cgroup-parent", self.cgroup_parent)
        return (pod, *self.run(f"{name}-web", "--pod", name))

    def close(self):
        quiet = {"env": self.env, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL, "timeout": 120}
        for name in self.names:
            subprocess.run([*self.cmd, "rm", "-f", "-t", "0", name], **quiet)
        for name in self.pods:
            subprocess.run([*self.cmd, "pod", "rm", "-f", "-t", "0", name], **quiet)
        if self.image:
            subprocess.run([*self.cmd, "rmi", "-f", self.image], **quiet)


class Runc:
    """Containers of runc from OCI bundles, its state in `work`."""

    def __init__(self, work):
        self.work = work
        self.state = os.path.join(work, "runc-state")
        self.ids = []

    def run(self, cid, cgroups_path, hostname):
        """Starts container `cid`; returns the pid of its process."""
        bundle = os.path.join(self.work, f"bundle-{cid[:12]}")
        make_rootfs(os.path.join(bundle, "rootfs"))
        done = subprocess.run(["runc", "spec", "--bundle", bundle], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise Unavailable(f"runc spec: {done.stdout.strip()}")
        config_file = os.path.join(bundle, "config.json")
        with open(config_file) as f:
            config = json.load(f)
        if not any(ns["type"] == "network" for ns in config["linux"]["namespaces"]):
            config["linux"]["namespaces"].append({"type": "network"})
        config["process"]["terminal"] = False
        config["process"]["args"] = HTTPD
        config["process"]["env"].append(f"HOSTNAME={hostname}")
        config["hostname"] = hostname
        config["linux"]["cgroupsPath"] = cgroups_path
        with open(config_file, "w") as f:
            json.dump(config, f)
        pid_file = os.path.join(bundle, "pid")
        log = os.path.join(bundle, "stderr")
        self.ids.append(cid)
        # Detached, the container keeps runc's standard streams: a file, not
        # a pipe that would stay open.
        with open(log, "w") as err:
            done = subprocess.run(["runc", "--root", self.state, "run", "-d", "--bundle", bundle,
                                   "--pid-file", pid_file, cid], stdin=subprocess.DEVNULL,
                                  stdout=err, stderr=err, timeout=120)
        if done.returncode != 0:
            with open(log) as f:
                raise Unavailable(f"runc run: {f.read().strip()}")
        with open(pid_file) as f:
            return int(f.read())

    def close(self):
        for cid in self.ids:
            subprocess.run(["runc", "--root", self.state, "delete", "-f", cid],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)


def inside(plan):
    """Runs as process 1 of a fresh pid namespace; prints the results."""
    subprocess.run(["mount", "-t", "tmpfs", "du-zave-run", "/run"], check=True)
    subprocess.run(["mount", "--bind", "/var/lib", "/var/lib"], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", "/var/lib"], check=True)
    work, top = plan["work"], plan["top"]
    containers = {}  # key -> pid, id, hostname, path (its group), [pod]; or skip

    def start(keys, runtime, make):
        """Starts the cases of one runtime, in order; when the runtime fails
        to start one, that case and the ones after it are skipped."""
        if not shutil.which(runtime):
            reason = f"{runtime} is not installed"
        elif not os.path.exists(BUSYBOX):
            reason = f"no {BUSYBOX} (busybox-static) for the root file system"
        else:
            try:
                for key, info in zip(keys, make()):
                    wait_listening(info["pid"])
                    containers[key] = {**info, "path": cgroup_path(info["pid"])}
                return
            except Unavailable as e:
                reason = str(e)
        for key in keys:
            containers.setdefault(key, {"skip": f"{runtime} cannot run here: {reason}"})

    hex_hostname = secrets.token_hex(6)
    runc_hostname = secrets.token_hex(6)
    podman = Podman(os.path.join(work, "podman"), f"/{top}/libpod_parent")
    runc = Runc(work)

    def podman_cases():
        cid, pid = podman.alone(f"{top}-web", "web-1")
        yield {"pid": pid, "id": cid, "hostname": "web-1"}
        cid, pid = podman.alone(f"{top}-hex", hex_hostname)
        yield {"pid": pid, "id": cid, "hostname": hex_hostname}
        pod, cid, pid = podman.in_pod(f"{top}-pod", "web-2")
        yield {"pid": pid, "id": cid, "hostname": "web-2", "pod": pod}

    def runc_cases():
        default_id, hex_id, path_id = plan["runc_ids"]
        for cid, path, hostname in ((default_id, f"/{top}/default/{default_id}", "web-3"),
                                    (hex_id, f"/{top}/default/{hex_id}", runc_hostname),
                                    (path_id, f"/{path_id}", "web-4")):
            yield {"pid": runc.run(cid, path, hostname), "id": cid, "hostname": hostname}

    try:
        start(["podman_web", "podman_hex", "podman_pod"], "podman", podman_cases)
        start(["runc_default", "runc_hex", "runc_id_path"], "runc", runc_cases)
        running = [k for k, c in containers.items() if "pid" in c]
        replies, err = [], ""
        if running:
            replies, err = run_agent(*[request(containers[k]["pid"], 1, k, False)
                                       for k in running])
        print(json.dumps({"containers": containers, "replies": dict(zip(running, replies)),
                          "stderr": err}))
    finally:
        podman.close()
        runc.close()


class Runtimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.ensure_user()
        top = f"du-zave-rt-{os.getpid()}-{secrets.token_hex(4)}"
        plan = {"top": top, "work": tempfile.mkdtemp(prefix=f"{top}-"),
                "runc_ids": [secrets.token_hex(32) for _ in range(3)]}
        try:
            done = subprocess.run(
                ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", sys.executable,
                 os.path.abspath(__file__), "--inside", json.dumps(plan)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.test_env(),
                timeout=600)
        finally:
            for mount in cgroup_mounts():
                remove_tree(os.path.join(mount, top))
                remove_tree(os.path.join(mount, plan["runc_ids"][2]))
            shutil.rmtree(plan["work"], ignore_errors=True)
        if done.returncode != 0:
            raise AssertionError(f"inner run failed: {done.stderr.decode(errors='replace')}")
        cls.top = top
        cls.r = json.loads(done.stdout)
        cls.lines = log_lines(cls.r["stderr"])

    def named(self, key, path, by_hostname=False):
        """The container's process sits in `path`, and its reply carries the
        listener and the name from the container's id or, `by_hostname`,
        from its host name of 12 hex digits."""
        c = self.r["containers"][key]
        if "skip" in c:
            self.skipTest(c["skip"])
        self.assertEqual(c["path"], path.format(top=self.top, id=c["id"], pod=c.get("pod")))
        if by_hostname:
            self.assertNotEqual(c["hostname"], c["id"][:12])
        want = "HN=" + (c["hostname"] if by_hostname else c["id"][:12])
        self.assertEqual(self.r["replies"][key], {"Bind": [BIND], "Namespace": want})
        found = [diagnostic(msg) for _, _, msg in self.lines
                 if msg.startswith("GPB ") and diagnostic(msg)["pid"] == c["pid"]]
        self.assertEqual(len(found), 1, self.lines)
        self.assertTrue(found[0]["ok"], found[0])  # the line ends in " OK"
        return c

    def test_podman_cgroupfs(self):
        self.named("podman_web", "/{top}/libpod_parent/libpod-{id}")

    def test_podman_hex_hostname_wins_over_the_group(self):
        self.named("podman_hex", "/{top}/libpod_parent/libpod-{id}", by_hostname=True)

    def test_podman_pod_cgroupfs_named_by_the_container(self):
        c = self.named("podman_pod", "/{top}/libpod_parent/{pod}/libpod-{id}")
        self.assertNotEqual(c["pod"][:12], c["id"][:12])

    def test_runc_containerd_layout(self):
        self.named("runc_default", "/{top}/default/{id}")

    def test_runc_hex_hostname_wins_over_the_group(self):
        self.named("runc_hex", "/{top}/default/{id}", by_hostname=True)

    def test_runc_id_as_the_group(self):
        self.named("runc_id_path", "/{id}")

    def test_no_container_goes_unnamed(self):
        if not self.r["replies"]:
            self.skipTest("no runtime could run here")
        warnings = [msg for lvl, _, msg in self.lines if lvl == "WARN"]
        self.assertEqual(warnings, [])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(json.loads(sys.argv[2]))
    else:
        unittest.main()
