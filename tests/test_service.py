"""The helper's request service on the real binary: replies byte for byte,
requests it cannot answer, the end of input, and the start-up guards."""

import os
import pty
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from test_config import FakeParameterStore


def encode(*requests):
    """The request stream an agent writes, from the agent-side tool."""
    return subprocess.run([harness.agent_bin(), "encode", *requests],
                          stdout=subprocess.PIPE, check=True).stdout


def log_lines(stderr):
    return [l for l in stderr.decode().splitlines() if l]


LOG_RE = re.compile(r"^\[du-zave\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(\w+)\] pid\[(\d+)\] (.*)$")


def messages(stderr, level=None):
    """The message texts of the log lines (checking their decoration)."""
    out = []
    for line in log_lines(stderr):
        m = LOG_RE.match(line)
        assert m, f"malformed log line: {line!r}"
        if level is None or m.group(1) == level:
            out.append(m.group(3))
    return out


def version_reply_bytes(build):
    b = build.encode()
    definition = (bytes([0x3C, 0x7F, 0x03, 0x01, 0x01, 0x12]) + b"GetVersionResponse" +
                  bytes([0x01, 0xFF, 0x80, 0x00, 0x01, 0x02, 0x01, 0x07]) + b"Version" +
                  bytes([0x01, 0x0C, 0x00, 0x01, 0x0C]) + b"BuildVersion" +
                  bytes([0x01, 0x0C, 0x00, 0x00, 0x00]))
    v = harness.release().encode()
    body = bytes([0xFF, 0x80, 0x01, len(v)]) + v + bytes([0x01, len(b)]) + b + b"\x00"
    return definition, bytes([len(body)]) + body


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.copy = harness.HelperCopy()
        build = subprocess.run([harness.helper_bin(), "-build-version"], stdout=subprocess.PIPE,
                               env=harness.test_env(), check=True).stdout.decode()
        cls.build = build.rstrip("\n")

    @classmethod
    def tearDownClass(cls):
        cls.copy.close()

    def serve(self, data):
        return harness.run_helper(data, copy=self.copy)

    def test_version_replies_byte_for_byte(self):
        r = self.serve(encode("version", "version"))
        self.assertEqual(r.returncode, 0, r.stderr)
        definition, value = version_reply_bytes(self.build)
        # First reply: the definition, then the value; the second: the value.
        self.assertEqual(r.stdout, definition + value + value)
        self.assertEqual(log_lines(r.stderr), [])
        self.assertTrue(self.build.startswith("# Built "), self.build)

    def test_worked_example_of_a_process_bindings_reply(self):
        # A version reply first, then a listener on 0.0.0.0:5432, then pid 0:
        # the reply types get ids 64, 65 and 66 as in the worked example.
        from test_bindings import Subject
        subject = Subject({"listen": [{"addr": "0.0.0.0", "port": 5432}]})
        try:
            r = self.serve(encode("version", f"bindings:{subject.pid}:1:pg:true", "bindings:0"))
        finally:
            subject.stop()
        self.assertEqual(r.returncode, 0, r.stderr)
        definition, value = version_reply_bytes(self.build)
        bindings_def = (bytes([0x40, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x1A]) +
                        b"GetProcessBindingsResponse" +
                        bytes([0x01, 0xFF, 0x82, 0x00, 0x01, 0x02, 0x01, 0x04]) + b"Bind" +
                        bytes([0x01, 0xFF, 0x84, 0x00, 0x01, 0x09]) + b"Namespace" +
                        bytes([0x01, 0x0C, 0x00, 0x00, 0x00]))
        list_def = (bytes([0x16, 0xFF, 0x83, 0x02, 0x01, 0x01, 0x08]) + b"[]string" +
                    bytes([0x01, 0xFF, 0x84, 0x00, 0x01, 0x0C, 0x00, 0x00]))
        reply = bytes([0x12, 0xFF, 0x82, 0x01, 0x01, 0x0C]) + b"0.0.0.0:5432" + b"\x00"
        empty = bytes([0x03, 0xFF, 0x82, 0x00])
        self.assertEqual(r.stdout, definition + value + bindings_def + list_def + reply + empty)

    def test_process_bindings_reply_for_pid_zero_is_an_empty_record(self):
        r = self.serve(encode("bindings:0", "bindings:0:1:x:true"))
        self.assertEqual(r.returncode, 0, r.stderr)
        # The first reply kind after start gets id 64.
        definition = bytes([0x7F, 0x03, 0x01, 0x01, 0x1A]) + b"GetProcessBindingsResponse"
        self.assertEqual(r.stdout[1:1 + len(definition)], definition, r.stdout.hex())
        self.assertTrue(r.stdout.endswith(bytes([0x03, 0xFF, 0x80, 0x00]) * 2), r.stdout.hex())

    def test_unanswerable_requests_leave_the_loop_running(self):
        r = self.serve(encode("version", "empty", "string", "unregistered:agent.Other",
                              "bare-version", "version"))
        self.assertEqual(r.returncode, 0, r.stderr)
        definition, value = version_reply_bytes(self.build)
        self.assertEqual(r.stdout, definition + value + value)
        warns = messages(r.stderr, "WARN")
        self.assertEqual(warns[0], "Unsupported type: <nil>")
        self.assertEqual(warns[1], "Unsupported type: string")
        self.assertEqual(warns[2], 'Decoding failed: name not registered for interface: "agent.Other"')
        self.assertTrue(warns[3].startswith("Decoding failed: "), warns)
        self.assertEqual(len(log_lines(r.stderr)), 4, r.stderr)

    def test_extra_fields_of_every_kind_are_skipped(self):
        kinds = ["records", "map", "envelope", "bytes", "float", "complex", "uint", "array",
                 "marshaled"]
        r = self.serve(encode("version-fields", *[f"bindings-extra:{k}:0" for k in kinds]))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(log_lines(r.stderr), [])
        # pid 0: every request is answered with the empty reply.
        self.assertEqual(r.stdout.count(bytes([0x03, 0xFF, 0x82, 0x00])), len(kinds))

    def test_end_of_input(self):
        def first_message(stream):
            assert stream[0] < 0x80
            return stream[:1 + stream[0]]
        version = encode("version")
        cases = [
            (b"", []),
            (version, []),
            (version[:-2], ["Decoding failed: unexpected EOF"]),
            # A request begun and ended at a message boundary: the first
            # message of a split envelope, or a definition alone.
            (first_message(version), ["Decoding failed: EOF"]),
            (first_message(encode("bare-version")), ["Decoding failed: EOF"]),
        ]
        for data, want in cases:
            with self.subTest(data=data.hex()):
                r = self.serve(data)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(messages(r.stderr), want)

    def test_a_broken_byte_count_then_end_of_input(self):
        # Nine announced bytes is out of range; the three zero bytes that
        # follow are three empty messages, each an "EOF" decoding failure;
        # then the input ends and the helper stops.
        r = self.serve(bytes([0xF7]) + b"\x00" * 3)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(messages(r.stderr, "WARN"),
                         ["Decoding failed: encoded unsigned integer out of range"] +
                         ["Decoding failed: EOF"] * 3)


    def test_non_blocking_pipes_wait_for_input_and_output(self):
        # Both of the helper's pipes non-blocking: it finds its input empty
        # before the requests arrive, and its output full while nobody reads.
        count = 5000
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        os.set_blocking(in_r, False)
        os.set_blocking(out_w, False)
        with tempfile.TemporaryFile() as errf:
            proc = subprocess.Popen(self.copy.command(), stdin=in_r, stdout=out_w, stderr=errf,
                                    env=harness.test_env())
            os.close(in_r)
            os.close(out_w)
            feeder = None
            try:
                time.sleep(0.5)  # let the helper meet an empty input first
                self.assertIsNone(proc.poll(), "the helper ended before any request")

                def feed():
                    with os.fdopen(in_w, "wb") as f:
                        f.write(encode(*["version"] * count))
                feeder = threading.Thread(target=feed)
                feeder.start()
                time.sleep(0.5)  # replies pile up in the output pipe meanwhile
                with os.fdopen(out_r, "rb") as f:
                    out = f.read()
                self.assertEqual(proc.wait(timeout=60), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                if feeder is None:
                    os.close(in_w)
                    os.close(out_r)
                else:
                    feeder.join()
                errf.seek(0)
                err = errf.read()
        self.assertEqual(err, b"", err[:300])
        definition, value = version_reply_bytes(self.build)
        self.assertEqual(len(out), len(definition) + count * len(value))
        self.assertTrue(out == definition + value * count)

class GuardTest(unittest.TestCase):
    def assertRefused(self, r, text):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(messages(r.stderr), [text])
        self.assertIn("[FATAL]", r.stderr.decode())

    def test_root_is_refused_first(self):
        # As root, with standard input a terminal-like device too: the root
        # message wins.
        with harness.HelperCopy(mode=0o700) as copy:
            r = subprocess.run([copy.path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=harness.test_env())
        self.assertRefused(r, "du-zave must not run as root")

    def test_terminals_are_refused(self):
        with harness.HelperCopy() as copy:
            r = subprocess.run(copy.command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=harness.test_env())
            self.assertRefused(r, "This program does not take input from a terminal")
            master, slave = pty.openpty()
            try:
                r = subprocess.run(copy.command(), input=b"", stdout=slave,
                                   stderr=subprocess.PIPE, env=harness.test_env())
            finally:
                os.close(slave)
                os.close(master)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(messages(r.stderr), ["This program does not write to terminals"])

    def test_closed_descriptors_are_refused_by_name(self):
        with harness.HelperCopy() as copy:
            for fd, name in [(0, "standard input"), (1, "standard output")]:
                with self.subTest(fd=fd):
                    cmd = ["sh", "-c", f'exec "$@" {fd}<&-', "sh", *copy.command()]
                    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env=harness.test_env(), input=b"" if fd else None)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    msg = messages(r.stderr)
                    self.assertEqual(len(msg), 1, r.stderr)
                    self.assertTrue(msg[0].startswith(f"Could not examine {name} (descriptor {fd})"),
                                    msg)

    def test_executable_modes(self):
        cases = [(0o700, "rwx------"), (0o555, "r-xr-xr-x"), (0o4500, None), (0o500, None)]
        for mode, perms in cases:
            with self.subTest(mode=oct(mode)), harness.HelperCopy(mode=mode) as copy:
                r = harness.run_helper(encode("version"), copy=copy)
                if perms is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotEqual(r.stdout, b"")
                else:
                    self.assertRefused(
                        r, f'File permissions for "{copy.path}" are "{perms}" and expected '
                           f'"r-x------"')

    def test_an_executable_its_owner_cannot_run(self):
        # A 0400 file cannot be started at all, so the mode changes while the
        # helper waits for its configuration: the parameter store (a loopback
        # fake) answers only once the copy's mode has changed. (A FIFO as a
        # configuration file, which once held start-up, is refused at once.)
        with harness.HelperCopy() as copy:
            store = FakeParameterStore({}, before_reply=lambda: os.chmod(copy.path, 0o400))
            try:
                # The absent AWS files lie where the helper's user may look.
                r = harness.run_helper(b"", "-parameter-store-prefix", "/zr", copy=copy,
                                       env=harness.store_env(store.env(copy.dir)))
            finally:
                store.close()
            self.assertEqual([p for _, p, _ in store.paths], ["/zr/"])
            self.assertRefused(r, f'File permissions for "{copy.path}" are "r--------" and '
                                  f'expected "r-x------"')


class AgentToolTest(unittest.TestCase):
    def test_run_starts_the_helper_with_default_signal_actions(self):
        # The tool ignores SIGPIPE for itself; the helper it starts must not
        # inherit that, or a vanished reader would no longer end it.
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "helper")
            with open(script, "w") as f:
                f.write("#!/bin/sh\ngrep '^SigIgn:' /proc/self/status >&2\ncat >/dev/null\n")
            os.chmod(script, 0o755)
            r = subprocess.run([harness.agent_bin(), "run", "--helper", script, "--", "empty"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=harness.test_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        ignored = int(r.stderr.decode().split()[1], 16)
        self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1)), 0, r.stderr)

    def test_run_gives_up_on_a_helper_that_never_answers(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "helper")
            with open(script, "w") as f:
                f.write("#!/bin/sh\nexec sleep 120\n")
            os.chmod(script, 0o755)
            r = subprocess.run([harness.agent_bin(), "run", "--reply-timeout", "1", "--helper",
                                script, "--", "version"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=harness.test_env(), timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"no reply from the helper within 1 s", r.stderr)


if __name__ == "__main__":
    unittest.main()
