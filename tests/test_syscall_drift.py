"""A drift guard for the system call filters of the helper and of its
process reader: the other end-to-end suites run once under strace, and no
call either process makes after loading its filter may be trapped (the
filter's action for every call it does not name: strace shows a SIGSYS of
si_code SYS_SECCOMP) or fail with ENOSYS. Only clone3 (the C library then
falls back to clone) and openat2 get ENOSYS by design. A library update or
new code that starts to use another call shows up here, by name, before a
helper ends at start-up over it on a user's host. The suites that make a
refused call on purpose skip under this run (DU_ZAVE_DRIFT_CHECK)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

DESIGNED_ENOSYS = {"clone3", "openat2"}

# "PID name(args) = ret" or "PID <... name resumed>...) = ret"
LINE = re.compile(r"^(?P<pid>\d+) +(?:<\.\.\. (?P<resumed>\w+) resumed>|(?P<name>\w+)\()(?P<rest>.*)$")
RESULT = re.compile(r"\) += (?P<ret>-?\d+|0x[0-9a-f]+|\?)(?: (?P<err>E[A-Z0-9]+))?")
# "PID --- SIGSYS {si_signo=SIGSYS, si_code=SYS_SECCOMP, ..., si_syscall=__NR_fstat, ...} ---"
TRAP = re.compile(r"^(?P<pid>\d+) +--- SIGSYS \{.*si_code=SYS_SECCOMP.*si_syscall=(?:__NR_)?(?P<call>\w+)")


def helper_calls(log_path, helper_name):
    """Per helper process (and its threads): whether the filter was loaded,
    the calls that returned ENOSYS after it, and the requests read after it."""
    helpers = {}   # pid -> state, for processes running the helper
    pending = {}   # pid -> name of a call whose result comes on a later line
    with open(log_path, errors="replace") as f:
        for raw in f:
            t = TRAP.match(raw)
            if t:
                state = helpers.get(int(t["pid"]))
                if state is not None and state["filtered"]:
                    state["enosys"].append(f"trapped {t['call']}")
                continue
            m = LINE.match(raw)
            if not m:
                continue
            pid = int(m["pid"])
            rest = m["rest"]
            name = m["resumed"] or m["name"]
            if rest.endswith("<unfinished ...>"):
                pending[pid] = (name, rest)
                continue
            if m["resumed"]:
                name, head = pending.pop(pid, (name, ""))
                rest = head + rest
            r = RESULT.search(rest)
            if not r:
                continue
            ret, err = r["ret"], r["err"]
            if name == "execve" and ret == "0":
                path = rest.split('"', 2)[1] if '"' in rest else ""
                if os.path.basename(path) == helper_name:
                    helpers[pid] = {"filtered": False, "enosys": [], "requests": 0,
                                    "reader": False}
                else:
                    helpers.pop(pid, None)
                continue
            state = helpers.get(pid)
            if state is None:
                continue
            if name in ("clone", "clone3") and ret.isdigit() and int(ret) > 0:
                if "CLONE_THREAD" in rest:
                    helpers[int(ret)] = state  # a thread shares its process's filter
                else:
                    # A new process: the reader, or a child that runs a program.
                    helpers[int(ret)] = {"filtered": False, "enosys": [], "requests": 0,
                                         "reader": True}
            if name == "seccomp" and "SECCOMP_SET_MODE_FILTER" in rest and ret == "0":
                state["filtered"] = True
            elif (state["filtered"] and err == "ENOSYS" and name not in DESIGNED_ENOSYS
                  and name != "rt_sigreturn"):  # its "result" is the register it restores
                state["enosys"].append(f"{name}({rest}"[:200])
            elif (name == "read" and rest.startswith("0,") and ret.isdigit() and int(ret) > 0
                  and state["filtered"]):
                state["requests"] += 1
            elif (name == "recvfrom" and state["reader"] and state["filtered"] and ret.isdigit()
                  and int(ret) > 0):
                state["requests"] += 1
    return helpers


@unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds run without the filter")
class SyscallDrift(unittest.TestCase):
    def test_no_call_after_the_filter_is_trapped_or_gets_enosys(self):
        here = os.path.dirname(os.path.abspath(__file__))
        me = os.path.splitext(os.path.basename(__file__))[0]
        suites = sorted(os.path.splitext(os.path.basename(p))[0]
                        for p in glob.glob(os.path.join(here, "test_*.py")))
        # The comparison with the SDKs runs the helper through the start-up
        # paths the parameter store suites run too; under strace its SDK runs
        # would only take minutes.
        suites = [s for s in suites if s not in (me, "test_sdk_diff")]
        tmp = tempfile.mkdtemp(prefix="du-zave-strace-")
        try:
            log = os.path.join(tmp, "trace")
            done = subprocess.run(
                ["strace", "-f", "-qq", "-s", "48", "-o", log,
                 sys.executable, "-m", "unittest", *suites],
                cwd=here, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1200,
                env={**os.environ, "DU_ZAVE_DRIFT_CHECK": "1"})
            helpers = helper_calls(log, os.path.basename(harness.helper_bin()))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

        states = {id(h): h for h in helpers.values()}.values()
        filtered = [h for h in states if h["filtered"]]
        # A refused call is named even when it also broke a suite.
        self.assertEqual([c for h in filtered for c in h["enosys"]], [])
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace")[-4000:])
        # The guard means something only when confined helpers and readers
        # served requests.
        for reader in (False, True):
            served = [h for h in filtered if h["reader"] == reader]
            self.assertGreaterEqual(len(served), 10, reader)
            self.assertGreaterEqual(sum(h["requests"] for h in served), 10, reader)


if __name__ == "__main__":
    unittest.main()
