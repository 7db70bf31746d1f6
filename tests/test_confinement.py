"""The helper confines itself before it serves: while it waits for the next
request it cannot gain privileges, is not dumpable, and runs under a system
call filter (left out of sanitizer builds, whose leak check needs calls the
filter refuses). A call the filter of either process refuses without
naming it ends the helper at start-up with one line naming the call; one
met while serving is logged once."""

import os
import subprocess
import unittest

import harness
from test_bindings import Subject, request
from test_service import encode, messages


class WaitingHelper(unittest.TestCase):
    def test_confined_while_it_waits_for_input(self):
        with harness.HelperCopy() as copy:
            p = subprocess.Popen(copy.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=harness.test_env())
            try:
                p.stdin.write(encode("version"))
                p.stdin.flush()
                # A reply means start-up is over and the loop is serving.
                self.assertTrue(os.read(p.stdout.fileno(), 4096))
                st = harness.status(p.pid)
                owner = os.stat(f"/proc/{p.pid}/environ").st_uid
            finally:
                _, err = p.communicate(timeout=30)  # closes standard input: the helper ends
            self.assertEqual(p.returncode, 0, err)

        self.assertEqual(st["Uid"].split()[0], str(copy.user.pw_uid))
        self.assertEqual(st["NoNewPrivs"], "1")
        # The /proc files of a process that is not dumpable belong to root.
        self.assertEqual(owner, 0)
        if harness.sanitizer_build():
            self.assertEqual(st["Seccomp"], "0")
        else:
            self.assertEqual(st["Seccomp"], "2")
            self.assertEqual(st["Seccomp_filters"], "1")


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds run without the filter")
@unittest.skipIf(os.environ.get("DU_ZAVE_DRIFT_CHECK") == "1",
                 "makes refused calls on purpose, which the drift check would report")
class RefusedCalls(unittest.TestCase):
    """The preloaded probe makes a call no filter names (getcpu) in the
    process that PROBE_UNNAMED says, on its way to the reader's socket."""

    def setUp(self):
        self.copy = harness.HelperCopy()
        self.addCleanup(self.copy.close)
        self.probe = self.copy.probe()

    def env(self, where):
        return harness.test_env(LD_PRELOAD=self.probe, PROBE_UNNAMED=where)

    def test_start_up_ends_naming_the_call_and_the_process(self):
        for where, named in (("helper", "helper: getcpu"), ("reader", "process reader: getcpu")):
            with self.subTest(where):
                done = harness.run_helper(encode("version"), copy=self.copy, env=self.env(where))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, b"")
                lines = messages(done.stderr)
                self.assertEqual(len(lines), 1, lines)
                self.assertEqual(messages(done.stderr, "FATAL"), lines)
                self.assertIn(f"refused by the filter at start-up ({named})", lines[0])

    def test_designed_and_named_calls_pass_the_check(self):
        # The probe loaded, no unnamed call: the helper serves as usual.
        done = harness.run_helper(encode("version"), copy=self.copy, env=self.env("none"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout)
        self.assertEqual(messages(done.stderr), [])

    def test_a_refusal_while_serving_is_logged_once(self):
        subject = Subject({"listen": [{"addr": "127.0.0.1"}]})
        self.addCleanup(subject.stop)
        # The probe makes the call from the first request after the version
        # reply on: past the start-up check.
        done = harness.run_helper(encode("version", *[request(subject.pid)] * 3), copy=self.copy,
                                  env=self.env("later"))
        out, err = done.stdout, done.stderr
        self.assertEqual(done.returncode, 0, err)
        self.assertTrue(out, err)
        errors = messages(err, "ERROR")
        self.assertEqual(len(errors), 1, err)
        self.assertIn("refused by the filter of the helper: getcpu", errors[0])
        self.assertEqual(len([m for m in messages(err, "INFO") if m.startswith("GPB found")]), 3,
                         err)


if __name__ == "__main__":
    unittest.main()
