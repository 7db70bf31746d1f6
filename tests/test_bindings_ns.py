"""Process bindings inside containers: subjects in network namespaces of
their own, named by HOSTNAME, by a devices control group or by a Kubernetes
container's group in the unified (cgroup v2) hierarchy, examined by the real
helper.

Namespace support needs process 1's namespace to be examinable, which it is
not from this machine's root pid namespace. So the test re-runs this file
(with --inside) as process 1 of a fresh pid namespace; that run starts the
subjects, asks the helper, prints one JSON document and cleans up. Ending
process 1 also ends every process left in its namespace.

Groups in the unified hierarchy live under one group named after the test's
pid, which the outer run removes again whatever happened inside. Subjects
that must stay nameless sit in a neutral group there, so that where the test
runner itself sits does not name them."""

import json
import os
import secrets
import subprocess
import sys
import time
import unittest

import harness
from test_bindings import Subject, diagnostic, log_lines, request, run_agent

DEVICES = "/sys/fs/cgroup/devices"
POD_HOSTNAME = "web-7d9f8c6b5-x2kqz"

# A container whose neighbours churn: process 1 of its network namespace
# forks argv[1] neighbours, each opening and closing a listener (IPv4 and
# IPv6 in turn) for as long as it lives, then listens itself on three
# addresses that never change, prints one JSON line and sleeps. The
# neighbours are forked first, so that none holds the stable listeners.
CHURNING_CONTAINER = r'''
import json, os, socket, sys, time
def listener(addr, port):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    s.listen(8)
    return s
neighbours = []
for i in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        addr = "::" if i % 2 else "0.0.0.0"
        while True:
            listener(addr, 0).close()
    neighbours.append(pid)
keep = [listener(a, p) for a, p in (("0.0.0.0", 8080), ("0.0.0.0", 8081), ("::", 8082))]
print(json.dumps({"pid": os.getpid(), "neighbours": neighbours}), flush=True)
while True:
    time.sleep(3600)
'''
CHURN_NEIGHBOURS = 5
CHURN_REQUESTS = 3000
CHURN_HOSTNAME = "c0ffee123456"


def unified_mount():
    """Where the cgroup v2 hierarchy is mounted, or None."""
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 2 and fields[2] == "cgroup2":
                return fields[1]
    return None


def unified_base(pid):
    """The test's own group in the unified hierarchy, or None without one."""
    mount = unified_mount()
    return os.path.join(mount, f"du-zave-test-{pid}") if mount else None


def remove_tree(top):
    """Removes a group and every group below it, innermost first; groups
    whose processes are still on their way out get a few seconds."""
    if not top or not os.path.isdir(top):
        return
    deadline = time.monotonic() + 5
    while True:
        for d, _, _ in sorted(os.walk(top), key=lambda w: -w[0].count("/")):
            try:
                os.rmdir(d)
            except OSError:
                pass
        if not os.path.isdir(top) or time.monotonic() > deadline:
            return
        time.sleep(0.1)


class Cgroup:
    """A control group made for one subject and removed afterwards."""

    def __init__(self, path, root=DEVICES):
        self.parts = path.strip("/").split("/")
        self.made = []
        cur = root
        for part in self.parts:
            cur = os.path.join(cur, part)
            if not os.path.isdir(cur):
                os.mkdir(cur)
                self.made.append(cur)
        self.dir = cur

    def add(self, pid):
        with open(os.path.join(self.dir, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def remove(self):
        for d in reversed(self.made):
            try:
                os.rmdir(d)
            except OSError:
                pass


def inside(outer_pid):
    """Runs as process 1 of a fresh pid namespace; prints the results."""
    docker_id = secrets.token_hex(32)
    lxc_id = "bd" + secrets.token_hex(4)
    pod_id = secrets.token_hex(32)
    pod_uid = "_".join(secrets.token_hex(n) for n in (4, 2, 2, 2, 6))
    base = unified_base(outer_pid)
    plain_env = {"PATH": os.environ["PATH"]}
    own_net = ("unshare", "-n")
    subjects, groups = {}, []
    try:
        subjects["hostname"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8080}]},
                                       env={**plain_env, "HOSTNAME": "0123456789AB"},
                                       prefix=own_net)
        subjects["docker"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8081}]},
                                     env=plain_env, prefix=own_net)
        subjects["nameless"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8082}]},
                                       env=plain_env, prefix=own_net)
        subjects["lxc"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8083}]},
                                  env=plain_env, prefix=own_net)
        subjects["forked"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8084}], "fork": True},
                                     env={**plain_env, "HOSTNAME": "abcdefabcdef"}, prefix=own_net)
        subjects["host"] = Subject({"listen": [{"addr": "127.0.0.1"}]}, env=plain_env)
        if base:
            pod_env = {**plain_env, "HOSTNAME": POD_HOSTNAME}
            subjects["pod"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8080}]},
                                      env=pod_env, prefix=own_net)
            subjects["monitor"] = Subject({"listen": [{"addr": "0.0.0.0", "port": 8086}]},
                                          env=pod_env, prefix=own_net)

        docker = Cgroup(f"docker/{docker_id}")
        groups.append(docker)
        docker.add(subjects["docker"].pid)
        lxc = Cgroup(f"lxc/{lxc_id}/system.slice/bd-test.service")
        groups.append(lxc)
        lxc.add(subjects["lxc"].pid)
        if base:
            os.mkdir(base)
            pod_slice = ("kubepods.slice/kubepods-besteffort.slice/"
                         f"kubepods-besteffort-pod{pod_uid}.slice")
            for key, scope in (("pod", f"cri-containerd-{pod_id}.scope"),
                               ("monitor", f"crio-conmon-{pod_id}.scope")):
                g = Cgroup(f"{pod_slice}/{scope}", root=base)
                groups.append(g)
                g.add(subjects[key].pid)
            neutral = Cgroup("neutral", root=base)
            groups.append(neutral)
            for key in ("nameless", "lxc"):
                neutral.add(subjects[key].pid)

        order = list(subjects)
        replies, err = run_agent(*[request(subjects[k].pid, 1, k, False) for k in order])
        print(json.dumps({
            "docker_id": docker_id,
            "lxc_id": lxc_id,
            "pod_id": pod_id,
            "unified": base is not None,
            "subjects": {k: {"pid": s.pid, "child": s.child, "fds": s.fds}
                         for k, s in subjects.items()},
            "replies": dict(zip(order, replies)),
            "stderr": err,
        }))
    finally:
        for s in subjects.values():
            s.stop()
        for g in reversed(groups):
            g.remove()
        remove_tree(base)


def churning(_):
    """Runs as process 1 of a fresh pid namespace: asks the helper about the
    stable process of a churning container again and again; prints the
    results. Ending process 1 ends the neighbours."""
    container = subprocess.Popen(
        ["unshare", "-n", sys.executable, "-c", CHURNING_CONTAINER, str(CHURN_NEIGHBOURS)],
        stdout=subprocess.PIPE,
        env={"PATH": os.environ["PATH"], "HOSTNAME": CHURN_HOSTNAME})
    info = json.loads(container.stdout.readline())
    # Every neighbour churns before the first request.
    time.sleep(0.5)
    replies, err = run_agent(*[request(info["pid"], 1, "stable", True)] * CHURN_REQUESTS,
                             timeout=600)
    print(json.dumps({"target": info, "replies": replies, "stderr": err}))


def inner_run(mode):
    """Runs this file with `mode` as process 1 of a fresh pid namespace and
    returns the JSON document it prints."""
    harness.ensure_user()
    try:
        done = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
             os.path.abspath(__file__), mode, str(os.getpid())],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.test_env(),
            timeout=700)
    finally:
        remove_tree(unified_base(os.getpid()))
    if done.returncode != 0:
        raise AssertionError(f"inner run failed: {done.stderr.decode(errors='replace')}")
    return json.loads(done.stdout)


class Containers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.r = inner_run("--inside")
        cls.lines = log_lines(cls.r["stderr"])

    def subject(self, key):
        return self.r["subjects"][key]

    def gpb(self, key):
        """The diagnostic line (level, parts) of the subject's request."""
        pid = self.subject(key)["pid"]
        found = [(lvl, diagnostic(msg)) for lvl, _, msg in self.lines
                 if msg.startswith("GPB ") and diagnostic(msg)["pid"] == pid]
        self.assertEqual(len(found), 1, self.lines)
        return found[0]

    def warnings(self):
        return [msg for lvl, _, msg in self.lines if lvl == "WARN"]

    def ns_piece(self, key, port):
        fd = next(f for f in self.subject(key)["fds"] if f["listening"])
        return [(True, fd["inode"], f"0.0.0.0:{port}")]

    def test_named_by_hostname(self):
        self.assertEqual(self.r["replies"]["hostname"],
                         {"Bind": ["0.0.0.0:8080"], "Namespace": "HN=0123456789ab"})
        level, d = self.gpb("hostname")
        self.assertEqual(level, "INFO")
        self.assertTrue(d["ok"])  # the line ends in " OK"
        self.assertEqual(d["ns"], 1)
        self.assertEqual(d["name"], "hostname")
        self.assertEqual(d["pieces"], self.ns_piece("hostname", 8080))

    def need_unified(self):
        if not self.r["unified"]:
            self.skipTest("no cgroup v2 hierarchy mounted")

    def test_named_by_kubernetes_container_group(self):
        self.need_unified()
        # HOSTNAME holds the pod's name; the container's scope names it.
        self.assertEqual(self.r["replies"]["pod"],
                         {"Bind": ["0.0.0.0:8080"], "Namespace": "HN=" + self.r["pod_id"][:12]})
        level, d = self.gpb("pod")
        self.assertEqual(level, "INFO")
        self.assertTrue(d["ok"])  # the line ends in " OK"
        self.assertEqual(d["pieces"], self.ns_piece("pod", 8080))

    def test_runtime_monitor_stays_nameless(self):
        self.need_unified()
        self.assertEqual(self.r["replies"]["monitor"], {"Bind": [], "Namespace": ""})
        self.assertIn(f"Cannot retrieve container name: invalid environ.HOSTNAME {POD_HOSTNAME}; "
                      "/docker/ not found; /lxc/ not found", self.warnings())
        self.assertEqual(self.gpb("monitor")[1]["tail"], "")

    def test_named_by_docker_control_group(self):
        self.assertEqual(self.r["replies"]["docker"],
                         {"Bind": ["0.0.0.0:8081"], "Namespace": "HN=" + self.r["docker_id"][:12]})
        self.assertTrue(self.gpb("docker")[1]["ok"])

    def test_without_name(self):
        self.assertEqual(self.r["replies"]["nameless"], {"Bind": [], "Namespace": ""})
        self.assertIn("Cannot retrieve container name: environ.HOSTNAME not found ; "
                      "/docker/ not found; /lxc/ not found", self.warnings())
        level, d = self.gpb("nameless")  # still written: a descriptor matched
        self.assertEqual(level, "INFO")
        self.assertEqual(d["tail"], "")
        self.assertEqual(d["pieces"], self.ns_piece("nameless", 8082))

    def test_lxc_id_only_explains(self):
        self.assertEqual(self.r["replies"]["lxc"], {"Bind": [], "Namespace": ""})
        self.assertIn("Cannot retrieve container name: environ.HOSTNAME not found ; "
                      "/docker/ not found; LX=" + self.r["lxc_id"], self.warnings())

    def test_socket_shared_with_a_child_is_refused(self):
        s = self.subject("forked")
        self.assertNotEqual(s["child"], 0)
        self.assertEqual(self.r["replies"]["forked"], {"Bind": [], "Namespace": ""})
        ids = sorted([str(s["pid"]), str(s["child"])])  # /proc listing order
        want_tail = (f' expected a single pid ({s["pid"]}) to match '
                     f'"HN=abcdefabcdef@(0.0.0.0:8084)", but got 2: [{" ".join(ids)}]')
        level, d = self.gpb("forked")
        self.assertEqual(level, "WARN")
        self.assertEqual(d["pieces"], self.ns_piece("forked", 8084))
        self.assertEqual(d["tail"], want_tail)

    def test_host_namespace_process_keeps_host_addresses(self):
        s = self.subject("host")
        port = next(f for f in s["fds"] if f["listening"])["port"]
        self.assertEqual(self.r["replies"]["host"],
                         {"Bind": [f"127.0.0.1:{port}"], "Namespace": ""})
        level, d = self.gpb("host")
        self.assertEqual(level, "INFO")
        # It shares the helper's namespace: both views are the host's table.
        self.assertEqual(d["ns"], d["host"])
        self.assertEqual(d["tail"], "")

    def test_every_line_is_accounted_for(self):
        # Six diagnostic lines (one refused as a warning) and the two
        # container-name warnings; with the unified hierarchy two more
        # diagnostic lines and the monitor's warning. Nothing else.
        self.assertEqual(len(self.lines), 11 if self.r["unified"] else 8, self.lines)


def traced():
    """Whether this process runs under a tracer (the system-call drift check
    runs every suite under strace)."""
    return harness.status(os.getpid()).get("TracerPid", "0") != "0"


class ChurningNeighbours(unittest.TestCase):
    """A process whose listeners never change, in a container whose other
    processes open and close listeners all the time: the kernel's tables
    then now and then list a socket twice, and every answer must still be
    exact."""

    @unittest.skipIf(traced(), "under a tracer the neighbours hardly churn, and every call they "
                     "make lands in the trace")
    def test_every_answer_is_exact(self):
        r = inner_run("--churning")
        want = {"Bind": ["0.0.0.0:8080", "0.0.0.0:8081", "[::]:8082"],
                "Namespace": "HN=" + CHURN_HOSTNAME}
        self.assertEqual(len(r["target"]["neighbours"]), CHURN_NEIGHBOURS)
        self.assertEqual(len(r["replies"]), CHURN_REQUESTS)
        wrong = [reply for reply in r["replies"] if reply != want]
        self.assertEqual(len(wrong), 0, f"{len(wrong)} of {CHURN_REQUESTS} answers not exact, "
                         f"the first: {wrong[:1]}")
        lines = log_lines(r["stderr"])
        self.assertEqual([msg for lvl, _, msg in lines if lvl != "INFO"], [])
        ok = [d for d in (diagnostic(msg) for _, _, msg in lines) if d and d["ok"]]
        self.assertEqual(len(ok), CHURN_REQUESTS)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(int(sys.argv[2]))
    elif sys.argv[1:2] == ["--churning"]:
        churning(int(sys.argv[2]))
    else:
        unittest.main()
