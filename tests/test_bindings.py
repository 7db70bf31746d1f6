"""Process bindings in the host's view, on the real helper run the way the
agent runs it, against real listening processes; cross-checked with ss.

The helpers below (subjects, agent runs, log-line parsing) are shared with
test_bindings_ns.py."""

import json
import os
import re
import subprocess
import sys
import unittest

import harness

# A subject: listens as its JSON spec says, prints one JSON line describing
# its descriptors, then sleeps until killed.
#   {"listen": [{"addr": "::", "port": 0, "v6only": true, "dup": true,
#                "connect": true}], "fork": true}
# "dup" adds a second descriptor of the socket, "connect" an established
# connection to it (both ends held by the subject), "fork" a child that
# inherits every descriptor.
SUBJECT = r'''
import json, os, socket, sys, time
spec = json.loads(sys.argv[1])
keep, fds = [], []
def entry(sock_or_fd, **kw):
    fd = sock_or_fd if isinstance(sock_or_fd, int) else sock_or_fd.fileno()
    return dict(fd=fd, inode=os.fstat(fd).st_ino, **kw)
for s in spec.get("listen", []):
    fam = socket.AF_INET6 if ":" in s["addr"] else socket.AF_INET
    sk = socket.socket(fam, socket.SOCK_STREAM)
    sk.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if "v6only" in s:
        sk.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if s["v6only"] else 0)
    sk.bind((s["addr"], s.get("port", 0)))
    sk.listen(8)
    keep.append(sk)
    port = sk.getsockname()[1]
    fds.append(entry(sk, addr=s["addr"], port=port, listening=True))
    if s.get("dup"):
        d = os.dup(sk.fileno())
        fds.append(entry(d, addr=s["addr"], port=port, listening=True))
    if s.get("connect"):
        c = socket.create_connection((s["addr"], port))
        a, _ = sk.accept()
        keep += [c, a]
        fds += [entry(c, listening=False), entry(a, listening=False)]
child = 0
if spec.get("fork"):
    child = os.fork()
    if child == 0:
        while True:
            time.sleep(3600)
print(json.dumps({"pid": os.getpid(), "child": child, "fds": fds}), flush=True)
while True:
    time.sleep(3600)
'''


def bind_str(addr, port):
    """The normal form of a listening address as the helper reports it."""
    if addr in ("0", ""):
        addr = "::"
    return f"[{addr}]:{port}" if ":" in addr else f"{addr}:{port}"


class Subject:
    """A listening process; `prefix` runs it under another command (unshare -n)."""

    def __init__(self, spec, env=None, prefix=()):
        self.spec = spec
        self.proc = subprocess.Popen(
            [*prefix, sys.executable, "-c", SUBJECT, json.dumps(spec)],
            stdout=subprocess.PIPE, env=env if env is not None else {"PATH": os.environ["PATH"]})
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            self.proc.stdout.close()
            raise RuntimeError(f"subject {spec} did not start")
        info = json.loads(line)
        self.pid = info["pid"]
        self.child = info["child"]
        self.fds = info["fds"]

    def listening(self):
        """Listening descriptors in the order the helper reads them: by
        descriptor name as byte strings (10 before 3)."""
        return sorted((fd for fd in self.fds if fd["listening"]), key=lambda fd: str(fd["fd"]))

    def expected(self, sort):
        result = [bind_str(fd["addr"], fd["port"]) for fd in self.listening()]
        return sorted(result) if sort else result

    def pieces(self, ns=False):
        """The diagnostic pieces (ns, inode, address) of the listening descriptors."""
        return [(ns, fd["inode"], bind_str(fd["addr"], fd["port"])) for fd in self.listening()]

    def stop(self):
        for pid in (self.child, self.pid):
            if pid:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
        self.proc.wait()
        self.proc.stdout.close()
        if self.child:
            try:
                os.waitpid(self.child, 0)
            except ChildProcessError:
                pass  # not our child: the subject forked it


def run_agent(*requests, timeout=60, prefix=()):
    """Runs the requests through the agent tool (helper as the test user);
    `prefix` runs the agent under another command (nsenter). Returns the
    replies (one dict each) and the helper's standard error."""
    harness.ensure_user()
    cmd = [*prefix, harness.agent_bin(), "run", "--helper", harness.helper_bin(),
           "--as-user", harness.HELPER_USER, "--", *requests]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=harness.test_env(), timeout=timeout)
    out, err = done.stdout.decode(), done.stderr.decode(errors="replace")
    if done.returncode != 0:
        raise AssertionError(f"agent failed ({done.returncode}): {err}")
    return [json.loads(line) for line in out.splitlines() if line.strip()], err


def request(pid, ppid=1, name="subject", sort=False):
    return f"bindings:{pid}:{ppid}:{name}:{'true' if sort else 'false'}"


LINE = re.compile(
    r"^\[du-zave\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(?P<level>[A-Z]+)\] pid\[(?P<hpid>\d+)\] "
    r"(?P<msg>.*)$")
GPB = re.compile(
    r"^GPB found (?P<host>\d+) listeners, (?P<ns>\d+) for \[(?P<name>.*?)\] "
    r"pid (?P<pid>\d+) \(ppid (?P<ppid>-?\d+)\):(?P<pieces>(?: \{[^}]*\})*)(?P<tail>.*)$")
PIECE = re.compile(r' \{(?P<ns>NS )?file "socket:\[(?P<link>\d+)\]" inode (?P<inode>\d+) '
                   r'addr "(?P<addr>[^"]*)"\}')


def log_lines(stderr):
    """(level, helper pid, message) of every line; asserts that every line of
    standard error is a log line."""
    out = []
    for raw in stderr.splitlines():
        m = LINE.match(raw)
        if not m:
            raise AssertionError(f"not a log line: {raw!r}")
        out.append((m["level"], int(m["hpid"]), m["msg"]))
    return out


def diagnostic(msg):
    """The diagnostic line's parts, None for another line. Pieces are
    (ns, inode, address); `tail` is what follows them (" OK", a refusal)."""
    m = GPB.match(msg)
    if not m:
        return None
    found = list(PIECE.finditer(m["pieces"]))
    if "".join(p.group(0) for p in found) != m["pieces"]:
        raise AssertionError(f"unexpected pieces in {msg!r}")
    for p in found:
        if p["link"] != p["inode"]:
            raise AssertionError(f"link and inode differ: {msg!r}")
    return {"host": int(m["host"]), "ns": int(m["ns"]), "name": m["name"], "pid": int(m["pid"]),
            "ppid": int(m["ppid"]), "tail": m["tail"], "ok": m["tail"] == " OK",
            "pieces": [(bool(p["ns"]), int(p["inode"]), p["addr"]) for p in found]}


def ss_listening(pid, prefix=()):
    """The addresses ss shows for `pid`, once per descriptor, in bind-string
    form; `prefix` runs ss under another command (nsenter)."""
    out = subprocess.run([*prefix, "ss", "-Htlnp"], stdout=subprocess.PIPE, check=True,
                         text=True).stdout
    addrs = []
    for line in out.splitlines():
        fields = line.split()
        fds = len(re.findall(rf"pid={pid},fd=\d+", line))
        if not fds:
            continue
        local = fields[3]
        host, port = local.rsplit(":", 1)
        host = "::" if host == "*" else host.strip("[]")
        addrs += [bind_str(host, int(port))] * fds
    return sorted(addrs)


def missing_pid():
    pid = 4194000
    while os.path.exists(f"/proc/{pid}"):
        pid -= 1
    return pid


# A fresh network namespace with its loopback up, the subject's own: what
# the helper sees there as the host's view is the subject's listeners and
# nothing else, whatever other processes of the machine open meanwhile.
FRESH_NET = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')


def net_of(pid):
    """A prefix that runs a command in the network namespace of `pid`."""
    return ("nsenter", f"--net=/proc/{pid}/ns/net")


class HostView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.subject = Subject(prefix=FRESH_NET, spec={"listen": [
            {"addr": "127.0.0.1", "dup": True, "connect": True},
            {"addr": "0.0.0.0"},
            {"addr": "::", "v6only": True},
            {"addr": "::", "v6only": False},
            {"addr": "::1"},
        ]})
        # The helper runs in the subject's namespace: its view is the host's.
        cls.net = net_of(cls.subject.pid)

    @classmethod
    def tearDownClass(cls):
        cls.subject.stop()

    def test_replies_and_their_lines(self):
        s = self.subject
        gone = missing_pid()
        replies, err = run_agent(request(s.pid, 4711, "web", False),
                                 request(s.pid, 4711, "web", True),
                                 request(gone, 1, "gone", False),
                                 request(0, 0, "zero", False),
                                 request(s.pid, -1, "", False), prefix=self.net)

        unsorted, sorted_, missing, zero, unnamed = replies
        self.assertEqual(unsorted, {"Bind": s.expected(sort=False), "Namespace": ""})
        self.assertEqual(sorted_, {"Bind": s.expected(sort=True), "Namespace": ""})
        self.assertEqual(unnamed, unsorted)
        self.assertEqual(missing, {"Bind": [], "Namespace": ""})
        self.assertEqual(zero, {"Bind": [], "Namespace": ""})
        # Two descriptors of one socket: its address twice. The established
        # connection's two ends are not listed.
        self.assertEqual(unsorted["Bind"].count(bind_str("127.0.0.1", s.fds[0]["port"])), 2)
        self.assertEqual(len(unsorted["Bind"]), 6)

        lines = log_lines(err)
        gpb = [(lvl, diagnostic(msg)) for lvl, _, msg in lines if msg.startswith("GPB ")]
        # One line for each request that found something; none for pid 0 or
        # for the process that does not exist.
        self.assertEqual([lvl for lvl, _ in gpb], ["INFO"] * 3)
        self.assertEqual([d["name"] for _, d in gpb], ["web", "web", "?"])
        self.assertEqual([d["ppid"] for _, d in gpb], [4711, 4711, -1])
        for _, d in gpb:
            self.assertEqual(d["pid"], s.pid)
            self.assertEqual(d["ns"], 0)  # namespace support is off here
            # Every listener of the namespace, each socket once: the
            # subject's five (the duplicated descriptor is one socket).
            self.assertEqual(d["host"], len({fd["inode"] for fd in s.listening()}))
            self.assertEqual(d["host"], 5)
            self.assertEqual(d["tail"], "")
            # One piece per listening descriptor, in descriptor order.
            self.assertEqual(d["pieces"], s.pieces())
        self.assertNotIn(s.pid, {hpid for _, hpid, _ in lines})

        warnings = [msg for lvl, _, msg in lines if lvl == "WARN"]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(f"/proc/{gone}/fd/", warnings[0])
        self.assertTrue(warnings[0].startswith("Error opening"), warnings[0])
        self.assertEqual(len(lines), 4, lines)

    def test_same_addresses_as_ss(self):
        s = self.subject
        replies, _ = run_agent(request(s.pid, 1, "web", True), prefix=self.net)
        self.assertEqual(replies[0]["Bind"], ss_listening(s.pid, prefix=self.net))


class NotListening(unittest.TestCase):
    def test_process_without_listeners(self):
        s = Subject({})
        try:
            replies, err = run_agent(request(s.pid))
        finally:
            s.stop()
        self.assertEqual(replies, [{"Bind": [], "Namespace": ""}])
        self.assertEqual(log_lines(err), [])  # nothing matched: nothing logged at INFO


if __name__ == "__main__":
    unittest.main()
