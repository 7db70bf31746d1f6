"""Process bindings inside containers: subjects in network namespaces of
their own, named by HOSTNAME or by a devices control group, examined by the
real helper.

Namespace support needs process 1's namespace to be examinable, which it is
not from this machine's root pid namespace. So the test re-runs this file
(with --inside) as process 1 of a fresh pid namespace; that run starts the
subjects, asks the helper, prints one JSON document and cleans up. Ending
process 1 also ends every process left in its namespace."""

import json
import os
import secrets
import subprocess
import sys
import unittest

import harness
from test_bindings import Subject, diagnostic, log_lines, request, run_agent

DEVICES = "/sys/fs/cgroup/devices"


class Cgroup:
    """A devices control group made for one subject and removed afterwards."""

    def __init__(self, path):
        self.parts = path.strip("/").split("/")
        self.made = []
        cur = DEVICES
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


def inside():
    """Runs as process 1 of a fresh pid namespace; prints the results."""
    docker_id = secrets.token_hex(32)
    lxc_id = "bd" + secrets.token_hex(4)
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

        docker = Cgroup(f"docker/{docker_id}")
        groups.append(docker)
        docker.add(subjects["docker"].pid)
        lxc = Cgroup(f"lxc/{lxc_id}/system.slice/bd-test.service")
        groups.append(lxc)
        lxc.add(subjects["lxc"].pid)

        order = list(subjects)
        replies, err = run_agent(*[request(subjects[k].pid, 1, k, False) for k in order])
        print(json.dumps({
            "docker_id": docker_id,
            "lxc_id": lxc_id,
            "subjects": {k: {"pid": s.pid, "child": s.child, "fds": s.fds}
                         for k, s in subjects.items()},
            "replies": dict(zip(order, replies)),
            "stderr": err,
        }))
    finally:
        for s in subjects.values():
            s.stop()
        for g in groups:
            g.remove()


class Containers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.ensure_user()
        done = subprocess.run(
            ["unshare", "--pid", "--fork", "--mount-proc", sys.executable,
             os.path.abspath(__file__), "--inside"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.test_env(), timeout=300)
        if done.returncode != 0:
            raise AssertionError(f"inner run failed: {done.stderr.decode(errors='replace')}")
        cls.r = json.loads(done.stdout)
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
        # container-name warnings; nothing else.
        self.assertEqual(len(self.lines), 8, self.lines)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside()
    else:
        unittest.main()
