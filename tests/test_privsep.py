"""The split helper as the agent starts it: the helper the agent talks to
holds no capability and opens nothing once it serves; its process reader
holds the two capabilities, has no descriptor but its /proc directory and
its socket, and answers only fixed-size requests. A probe preloaded into
the helper tries, on SIGUSR1, what a parser bug could try."""

import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from test_bindings import Subject
from test_service import encode, messages

CAP_DAC_READ_SEARCH = 2
CAP_SYS_PTRACE = 19
READER_CAPS = (1 << CAP_DAC_READ_SEARCH) | (1 << CAP_SYS_PTRACE)

# The rows that need a capability: refused by the dropped capabilities
# alone, with the filter off too.
CAPABILITY_ROWS = ["shadow", "root-environ", "root-fs", "root-pipe", "root-pty", "ptrace-root",
                   "vm-read-root", "ptrace-reader", "vm-read-reader"]
# The rows only the filter refuses.
FILTER_ROWS = ["kill-reader", "setown", "ofd-lock", "tcp", "create", "fork", "exec"]

ROOT_HOLDER = ("import os, sys, time\n"
               "r, w = os.pipe()\n"
               "os.write(w, b'secret in a pipe')\n"
               "print(r, flush=True)\n"
               "time.sleep(3600)\n")


def read_reply(f):
    """What the helper wrote, in one or more writes: the first read blocks,
    the next ones follow while more comes within a short while."""
    data = os.read(f.fileno(), 65536)
    while data and select.select([f], [], [], 0.5)[0]:
        more = os.read(f.fileno(), 65536)
        if not more:
            break
        data += more
    return data


def reader_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = [int(c) for c in f.read().split()]
    return children[0] if children else None


def gone(pid, timeout=5):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if harness.status(pid)["State"].startswith("Z"):
                return True
        except (FileNotFoundError, ProcessLookupError):
            return True
        time.sleep(0.02)
    return False


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds stay one process")
class SplitHelper(unittest.TestCase):
    def setUp(self):
        self.copy = harness.HelperCopy()
        self.addCleanup(self.copy.close)
        self.probe = self.copy.probe()
        self.dir = tempfile.mkdtemp(prefix="du-zave-privsep-")
        os.chmod(self.dir, 0o777)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.holder = subprocess.Popen([sys.executable, "-c", ROOT_HOLDER], stdout=subprocess.PIPE)
        self.addCleanup(self.stop, self.holder)
        self.pipe_fd = self.holder.stdout.readline().decode().strip()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.pty = os.ttyname(slave)

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.kill()
        p.wait()
        for f in (p.stdin, p.stdout, p.stderr):
            if f:
                f.close()

    def start(self, first="version", **extra):
        env = harness.test_env(LD_PRELOAD=self.probe, PROBE_ROOT_PID=str(self.holder.pid),
                               PROBE_ROOT_PIPE=self.pipe_fd, PROBE_PTY=self.pty,
                               PROBE_DIR=self.dir, **extra)
        p = subprocess.Popen(self.copy.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        self.addCleanup(self.stop, p)
        p.stdin.write(encode(first))
        p.stdin.flush()
        # A reply means start-up is over and the loop is serving.
        self.last_reply = read_reply(p.stdout)
        self.assertTrue(self.last_reply)
        return p

    def probe_rows(self, p):
        os.kill(p.pid, signal.SIGUSR1)
        time.sleep(0.3)
        _, err = p.communicate(timeout=30)
        rows = {}
        for line in err.decode(errors="replace").splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "probe":
                rows[parts[1]] = int(parts[2])
        self.assertIn("done", rows, err)
        return rows, err

    def test_status_of_both_processes(self):
        p = self.start()
        reader = reader_of(p.pid)
        self.assertIsNotNone(reader)
        helper = harness.status(p.pid)
        for name in ("CapEff", "CapPrm", "CapAmb", "CapInh"):
            self.assertEqual(int(helper[name], 16), 0, (name, helper))
        self.assertEqual(helper["NoNewPrivs"], "1")
        self.assertEqual(helper["Seccomp"], "2")

        st = harness.status(reader)
        self.assertEqual(int(st["CapEff"], 16), READER_CAPS, st)
        self.assertEqual(int(st["CapPrm"], 16), READER_CAPS, st)
        self.assertEqual(int(st["CapAmb"], 16), 0, st)
        self.assertEqual(st["Seccomp"], "2")
        self.assertEqual(st["NoNewPrivs"], "1")
        self.assertEqual(st["Uid"].split()[0], str(self.copy.user.pw_uid))
        fd_dir = f"/proc/{reader}/fd"
        links = sorted(os.readlink(os.path.join(fd_dir, n)) for n in os.listdir(fd_dir))
        self.assertEqual(len(links), 2, links)
        self.assertEqual(links[0], "/proc")
        self.assertTrue(links[1].startswith("socket:["), links)
        # Not dumpable: its /proc files belong to root.
        self.assertEqual(os.stat(f"/proc/{reader}/environ").st_uid, 0)

    def test_the_parser_refuses_what_a_bug_could_try(self):
        rows, err = self.probe_rows(self.start())
        for name in CAPABILITY_ROWS + FILTER_ROWS:
            with self.subTest(row=name):
                self.assertIn(name, rows, err)
                self.assertNotEqual(rows[name], 0, name)
                # EFAULT would mean the permission check passed.
                self.assertNotEqual(rows[name], 14, name)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "probe-created")))
        self.assertIsNone(self.holder.poll())

    @unittest.skipUnless(harness.test_switches(), "this build has no test switches")
    def test_without_the_filter_the_dropped_capabilities_still_refuse(self):
        p = self.start(DU_ZAVE_TEST_UNFILTERED_PARSER="1")
        self.assertNotEqual(harness.status(p.pid)["Seccomp"], "2")
        rows, err = self.probe_rows(p)
        self.assertIn("Confinement incomplete", err.decode(errors="replace"))
        for name in CAPABILITY_ROWS:
            with self.subTest(row=name):
                self.assertNotEqual(rows[name], 0, name)
                self.assertNotEqual(rows[name], 14, name)
        # The rows the filter alone refuses do work here: the table above
        # is not refused for some other reason.
        self.assertEqual(rows["kill-reader"], 0)
        self.assertEqual(rows["tcp"], 0)
        self.assertEqual(rows["fork"], 0)

    def test_the_reader_refuses_malformed_requests_and_goes_on(self):
        rows, err = self.probe_rows(self.start())
        for name in ("reader-unknown-op", "reader-pid-0", "reader-above-pid-max", "reader-short",
                     "reader-long"):
            with self.subTest(case=name):
                self.assertEqual(rows.get(name), 22, err)  # EINVAL
        self.assertEqual(rows.get("reader-real"), 0, err)

    def test_killing_the_helper_leaves_no_reader(self):
        p = self.start()
        reader = reader_of(p.pid)
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        self.assertTrue(gone(reader))

    def serve_bindings(self, count):
        """A subject listening on loopback and a helper that answered one
        bindings request for it; the bytes of `count` more requests, each
        alone, and the helper's reader."""
        subject = Subject({"listen": [{"addr": "127.0.0.1"}]})
        self.addCleanup(subject.stop)
        request = f"bindings:{subject.pid}:1:probe:true"
        # One stream of requests; the first one's bytes start it.
        streams = [encode(*[request] * n) for n in range(1, count + 2)]
        pieces = [b[len(a):] for a, b in zip(streams, streams[1:])]
        p = self.start(first=request)
        self.assertIn(b"127.0.0.1:", self.last_reply)
        reader = reader_of(p.pid)
        self.assertIsNotNone(reader)
        return p, reader, pieces

    @staticmethod
    def ask(p, piece):
        p.stdin.write(piece)
        p.stdin.flush()
        return read_reply(p.stdout)

    @staticmethod
    def stderr_until(p, text, seen, timeout=15):
        """Reads the helper's standard error onto `seen` (a bytearray) until
        it holds `text`; whether it came in time."""
        end = time.time() + timeout
        while text.encode() not in seen and time.time() < end:
            if select.select([p.stderr], [], [], 0.2)[0]:
                chunk = os.read(p.stderr.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
        return text.encode() in seen

    def wait_stopped(self, pid):
        # "t" under a tracer (the drift check runs the suite under strace).
        end = time.time() + 10
        while harness.status(pid)["State"][:1] not in ("T", "t"):
            self.assertLess(time.time(), end, f"reader {pid} never stopped")
            time.sleep(0.02)

    def test_a_stopped_reader_gives_empty_answers_with_one_warning_then_exact_ones(self):
        p, reader, pieces = self.serve_bindings(5)
        os.kill(reader, signal.SIGSTOP)
        # A reader left stopped would keep the helper's test waiting.
        self.addCleanup(lambda: gone(reader, 0) or os.kill(reader, signal.SIGCONT))
        self.wait_stopped(reader)
        start = time.monotonic()
        in_flight = self.ask(p, pieces[0])
        waited = time.monotonic() - start
        start = time.monotonic()
        later = [self.ask(p, piece) for piece in pieces[1:4]]
        # Answered without waiting for the reader: all three within one deadline.
        later_waited = time.monotonic() - start
        seen = bytearray()
        self.assertTrue(self.stderr_until(p, "has not answered", seen))
        os.kill(reader, signal.SIGCONT)
        self.assertTrue(self.stderr_until(p, "The process reader answers again", seen), seen)
        again = self.ask(p, pieces[4])
        p.stdin.close()
        p.wait(timeout=30)
        seen += p.stderr.read()
        err = seen.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertGreaterEqual(waited, 4, "answered before the deadline")
        self.assertLess(later_waited, 4, "the later requests waited for the reader")
        for reply in [in_flight, *later]:
            self.assertTrue(reply)
            self.assertNotIn(b"127.0.0.1:", reply)
        self.assertIn(b"127.0.0.1:", again, (in_flight, later, again, err))
        warnings = messages(bytes(seen), "WARN")
        self.assertEqual(len(warnings), 1, err)
        self.assertIn("The process reader has not answered within 5000 ms", warnings[0])
        infos = [m for m in messages(bytes(seen), "INFO") if "process reader" in m]
        self.assertEqual(len(infos), 1, err)
        self.assertIn("The process reader answers again", infos[0])

    def assert_ends_for_a_gone_reader(self, p):
        p.wait(timeout=30)
        err = p.stderr.read()
        fatal = messages(err, "FATAL")
        self.assertEqual(p.returncode, 3, err)
        self.assertEqual(len(fatal), 1, err)
        self.assertIn("The process reader is gone", fatal[0])
        self.assertEqual(messages(err, "WARN"), [], err)

    def test_a_killed_reader_ends_an_idle_helper_with_status_3(self):
        p, reader, _ = self.serve_bindings(0)
        os.kill(reader, signal.SIGKILL)
        self.assert_ends_for_a_gone_reader(p)

    def test_a_reader_killed_under_a_request_ends_the_helper_with_status_3(self):
        p, reader, pieces = self.serve_bindings(1)
        os.kill(reader, signal.SIGSTOP)
        self.wait_stopped(reader)
        p.stdin.write(pieces[0])
        p.stdin.flush()
        time.sleep(0.5)  # in flight, within the deadline
        os.kill(reader, signal.SIGKILL)
        self.assertEqual(p.stdout.read(), b"")  # no answer: it ends
        self.assert_ends_for_a_gone_reader(p)

# A process of the helper's user without capabilities that attaches to a
# pid as fast as it can, from before that pid runs the helper, until told
# to stop (SIGTERM). It prints its attempts, the errno names it met and
# whether one attach held.
TRACER = r"""
import ctypes, errno, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
PTRACE_SEIZE = 0x4206
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
pid = int(sys.stdin.readline())
print("ready", flush=True)
tries, seen = 0, set()
targets = [pid]
while not stop:
    for t in targets:
        tries += 1
        if libc.syscall(101, PTRACE_SEIZE, t, 0, 0) == 0:
            print("attached", t, tries, flush=True)
            sys.exit(0)
        seen.add(errno.errorcode.get(ctypes.get_errno(), "?"))
    if tries % 64 == 0:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                targets = [pid] + [int(c) for c in f.read().split()]
        except OSError:
            pass
print("tries", tries, ",".join(sorted(seen)), flush=True)
"""

# Runs the program given after it once the FIFO named first says "go":
# the tracer is spinning by then, so that it covers the exec and every
# step after it.
GATE = 'read go < "$0"; exec "$@"'


def drop_to(user):
    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)  # from root: every capability goes too
    return drop


@unittest.skipIf(os.environ.get("DU_ZAVE_DRIFT_CHECK") == "1",
                 "under strace every process already has a tracer")
class StartUpHardening(unittest.TestCase):
    """Before the helper parses anything: nothing of its user attaches to
    it, and no descriptor the agent leaked stays open."""

    def setUp(self):
        self.copy = harness.HelperCopy()
        self.addCleanup(self.copy.close)

    def race(self, program, caps, request=None):
        """Starts `program` the way the agent starts the helper (with the
        capabilities or without) while the tracer spins on its pid; the
        tracer's last line once the program has ended (or, for one that
        does not end, after a second)."""
        # A Python its user can run (the tests' own may be under root's home).
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        tracer = subprocess.Popen([python, "-c", TRACER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=drop_to(self.copy.user))
        self.addCleanup(SplitHelper.stop, tracer)
        gate = os.path.join(self.copy.dir, "gate")
        if os.path.exists(gate):
            os.unlink(gate)
        os.mkfifo(gate)
        os.chmod(gate, 0o666)
        cmd = self.copy.command(caps=caps)[:-1] + ["/bin/sh", "-c", GATE, gate, *program]
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=harness.test_env())
        self.addCleanup(SplitHelper.stop, p)
        tracer.stdin.write(f"{p.pid}\n".encode())
        tracer.stdin.flush()
        self.assertEqual(tracer.stdout.readline(), b"ready\n")
        with open(gate, "w") as f:  # waits for the shell to open it
            f.write("go\n")
        if request is None:
            time.sleep(1)
            p.kill()
        else:
            out, err = p.communicate(request, timeout=30)
            self.assertTrue(out, err)
            self.assertEqual(p.returncode, 0, err)
        p.wait()
        if tracer.poll() is None:
            tracer.send_signal(signal.SIGTERM)
        # Through the buffered reader that read "ready": it may hold more.
        out = tracer.stdout.read()
        err = tracer.stderr.read()
        tracer.wait(timeout=30)
        self.assertTrue(out, (tracer.returncode, err))
        line = out.decode().strip().splitlines()[-1]
        return line.split()

    def test_no_process_of_its_user_attaches_at_any_time(self):
        # The tracer does attach to a program of the same user without
        # capabilities, and cannot to one that holds them, dumpable as it
        # is: until the helper drops its capabilities, they keep the tracer
        # out, and by then it is no longer dumpable.
        self.assertEqual(self.race(["/bin/sleep", "30"], caps=False)[0], "attached")
        held = self.race(["/bin/sleep", "30"], caps=True)
        self.assertEqual(held[0], "tries", held)
        self.assertIn("EPERM", held[2].split(","), held)
        request = encode("version")
        for run in range(20):
            with self.subTest(run=run):
                result = self.race([self.copy.path], caps=True, request=request)
                self.assertEqual(result[0], "tries", result)
                self.assertGreater(int(result[1]), 100, result)
                # ESRCH: tries on a reader or a helper that had ended.
                self.assertIn("EPERM", result[2].split(","), result)
                self.assertLessEqual(set(result[2].split(",")), {"EPERM", "ESRCH"}, result)

    def test_descriptors_the_agent_leaked_are_closed(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        pair = socket.socketpair()
        for s in pair:
            self.addCleanup(s.close)
        leaked = {listener.fileno(), pair[1].fileno()}
        inodes = {f"socket:[{os.fstat(fd).st_ino}]" for fd in leaked}

        def links(pid):
            d = f"/proc/{pid}/fd"
            return {os.readlink(os.path.join(d, n)) for n in os.listdir(d)}

        # The same start-up gives them to a program that keeps them.
        control = subprocess.Popen(self.copy.command(caps=True)[:-1] + ["/bin/sleep", "30"],
                                   pass_fds=leaked)
        self.addCleanup(SplitHelper.stop, control)
        end = time.time() + 10
        while not inodes <= links(control.pid):
            self.assertLess(time.time(), end, links(control.pid))
            time.sleep(0.02)

        p = subprocess.Popen(self.copy.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, pass_fds=leaked, env=harness.test_env())
        self.addCleanup(SplitHelper.stop, p)
        p.stdin.write(encode("version"))
        p.stdin.flush()
        self.assertTrue(read_reply(p.stdout))
        processes = [p.pid]
        if not harness.sanitizer_build():
            processes.append(reader_of(p.pid))
            self.assertIsNotNone(processes[-1])
        for pid in processes:
            with self.subTest(pid=pid):
                self.assertEqual(inodes & links(pid), set(), links(pid))
        # The helper itself keeps its standard descriptors only, and no
        # socket but its reader's.
        helper = links(p.pid)
        self.assertLessEqual(len([l for l in helper if l.startswith("socket:[")]),
                             0 if harness.sanitizer_build() else 1, helper)


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds stay one process")
@unittest.skipIf(shutil.which("gdb") is None, "gdb is not installed")
@unittest.skipIf(os.environ.get("DU_ZAVE_DRIFT_CHECK") == "1",
                 "under strace the reader already has a tracer")
class DrivenReader(unittest.TestCase):
    """Code run inside the reader (gdb calls into it, as a bug's payload
    would): its capabilities open a root process's memory, its filter lets
    nothing read it."""

    def test_a_root_process_memory_opens_but_reads_nothing(self):
        copy = harness.HelperCopy()
        self.addCleanup(copy.close)
        p = subprocess.Popen(copy.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=harness.test_env())
        self.addCleanup(SplitHelper.stop, p)
        p.stdin.write(encode("version"))
        p.stdin.flush()
        self.assertTrue(read_reply(p.stdout))
        reader = reader_of(p.pid)
        fd_dir = f"/proc/{reader}/fd"
        proc_fd = [n for n in os.listdir(fd_dir) if os.readlink(os.path.join(fd_dir, n)) == "/proc"]
        self.assertEqual(len(proc_fd), 1)
        me = os.getpid()  # root's
        with open(f"/proc/{me}/maps") as f:
            mapped = int(f.readline().split("-")[0], 16)
        errno_of = "call (int)*(int*)__errno_location()"
        calls = [
            f'call (int)openat({proc_fd[0]}, "{me}/mem", {os.O_RDONLY | os.O_NOFOLLOW})',
            "call (long)malloc(16)",
            "call (long)read($1, $2, 8)", errno_of,
            f"call (long)lseek($1, {mapped}, 0)", errno_of,
            f"call (long)pread($1, $2, 8, {mapped})", errno_of,
        ]
        args = ["gdb", "-p", str(reader), "-batch", "-nx",
                "-ex", "handle SIGSYS nostop noprint pass"]
        for c in calls:
            args += ["-ex", c]
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=120).stdout.decode(errors="replace")
        values = {}
        for line in out.splitlines():
            if line.startswith("$") and " = " in line:
                k, v = line.split(" = ", 1)
                values[int(k[1:])] = int(v)
        self.assertEqual(len(values), 8, out)
        self.assertGreaterEqual(values[1], 0, out)  # opened
        self.assertEqual((values[3], values[4]), (-1, 5), out)  # EIO where it begins
        self.assertEqual((values[5], values[6]), (-1, 38), out)  # ENOSYS: not in the filter
        self.assertEqual((values[7], values[8]), (-1, 38), out)
        # The helper names the refused calls once it serves again.
        p.stdin.write(encode("version"))
        p.stdin.close()
        p.wait(timeout=30)
        err = p.stderr.read().decode(errors="replace")
        self.assertIn("refused by the filter of the process reader: lseek", err)


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds keep the capabilities")
class StartUpFiles(unittest.TestCase):
    def test_a_configuration_file_only_root_may_read_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            path = os.path.join(d, "root-only.json")
            with open(path, "w") as f:
                f.write('{"parameter-store-prefix": "/root/only"}')
            os.chmod(path, 0o600)
            r = harness.run_helper(encode("version"), "-config-file", path)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("permission denied", err.lower())
        self.assertNotIn("/root/only", err)


if __name__ == "__main__":
    unittest.main()
