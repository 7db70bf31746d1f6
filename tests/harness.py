"""Shared helpers for the end-to-end tests: locating the binaries and running
the helper the way the agent runs it (an unprivileged user owning a mode-0500
copy, with the ambient capabilities it needs)."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile

HELPER_USER = os.environ.get("DU_ZAVE_TEST_USER", "duzave")
CAPS = "+sys_ptrace,+dac_read_search"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def release():
    """The release number, from the first line of debian/changelog (the one
    place it is written), without a Debian revision."""
    with open(os.path.join(SOURCE_DIR, "debian", "changelog")) as f:
        m = re.match(r"du-zave \((\d+\.\d+\.\d+)(-[^)]+)?\) ", f.readline())
    if not m:
        raise ValueError("debian/changelog does not begin with 'du-zave (RELEASE) ...'")
    return m.group(1)


def helper_bin():
    return os.environ["DU_ZAVE_BIN"]


def agent_bin():
    return os.environ["DU_ZAVE_AGENT"]


def test_env(**extra):
    """An environment that keeps every AWS client on loopback."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZR_") and not k.startswith("AWS_")}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9"
    env.update(extra)
    return env


def build_option(line):
    """Whether the build under test's CMake cache has `line` (none, for an
    installed package, has it)."""
    cache = os.path.join(os.environ.get("DU_ZAVE_BUILD_DIR", ""), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(l.strip() == line for l in f)
    except OSError:
        return False


def sanitizer_build():
    """Whether the binaries under test were built with the sanitizers."""
    return build_option("DZ_SANITIZE:BOOL=ON")


def test_switches():
    """Whether the helper under test reads the switches that turn a
    confinement step off (DZ_TEST_SWITCHES; never in a package)."""
    return build_option("DZ_TEST_SWITCHES:BOOL=ON")


PROXY_VARS = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}


def store_env(settings):
    """test_env for a helper that reaches the parameter store's loopback
    fakes: no proxy variables, then `settings`, where None removes a
    variable."""
    env = {k: v for k, v in test_env().items() if k.lower() not in PROXY_VARS}
    for k, v in settings.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def ensure_user(name=HELPER_USER):
    """Creates the unprivileged test user when it does not exist yet."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home",
                        "--shell", "/usr/sbin/nologin", name], check=True)
        return pwd.getpwnam(name)


class HelperCopy:
    """A mode-0500 copy of the helper owned by the test user; removed on close."""

    def __init__(self, mode=0o500, user=HELPER_USER):
        self.user = ensure_user(user)
        self.dir = tempfile.mkdtemp(prefix="du-zave-test-")
        try:
            os.chmod(self.dir, 0o755)
            self.path = os.path.join(self.dir, "du-zave")
            shutil.copyfile(helper_bin(), self.path)
            os.chown(self.path, self.user.pw_uid, self.user.pw_gid)
            os.chmod(self.path, mode)
        except BaseException:
            self.close()
            raise

    def command(self, *args, caps=True):
        """The command line that starts the copy as the test user."""
        cmd = ["setpriv", f"--reuid={self.user.pw_uid}",
               f"--regid={self.user.pw_gid}", "--clear-groups"]
        if caps:
            cmd += [f"--inh-caps={CAPS}", f"--ambient-caps={CAPS}"]
        return cmd + [self.path, *args]

    def probe(self):
        """The test probe library copied beside the helper, where its user
        can read it, for LD_PRELOAD; its path."""
        path = os.path.join(self.dir, "probe.so")
        shutil.copyfile(os.environ["DU_ZAVE_PROBE"], path)
        os.chmod(path, 0o755)
        return path

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_helper(stdin_bytes, *args, copy=None, env=None, timeout=30):
    """Runs the helper as the agent does, feeding `stdin_bytes` through a pipe.
    Returns the CompletedProcess with stdout and stderr as bytes."""
    own = copy is None
    copy = copy or HelperCopy()
    try:
        return subprocess.run(copy.command(*args), input=stdin_bytes,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or test_env(), timeout=timeout)
    finally:
        if own:
            copy.close()


def status(pid):
    """The fields of /proc/PID/status, by name."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields
