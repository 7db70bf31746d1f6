"""Name resolution in the static helper, in a root holding nothing but the
helper, /etc/hosts and /etc/resolv.conf (and, for HTTPS, the fake's CA
certificate): the helper reads its configuration from a fake parameter
store on loopback, reached by a host name that only the root's /etc/hosts
knows. The root's resolv.conf names 127.0.0.1, where nothing answers, so
that the C library's DNS step fails on loopback and the hosts file
decides.

    python3 tests/release_resolve.py HELPER WORKDIR

Run as root (chroot). Prints one line per scheme; exits 1 on a failure.
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakes.ssm import FakeSsm  # noqa: E402
from fakes.tls import Pki  # noqa: E402

NAME = "ssm.store.test"
KEY = ("AKIDEXAMPLE", "not-a-real-secret")


def make_root(helper, root, ca=None):
    os.makedirs(os.path.join(root, "etc"))
    shutil.copy(helper, os.path.join(root, "du-zave"))
    with open(os.path.join(root, "etc/hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.1 {NAME}\n")
    with open(os.path.join(root, "etc/resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    if ca:
        shutil.copy(ca, os.path.join(root, "ca.pem"))
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, _, files in os.walk(root) for n in files)


def check(helper, work, scheme):
    pki = Pki(name="release", names=[NAME]) if scheme == "https" else None
    fake = FakeSsm(pki, {KEY[0]: (KEY[1], None)}, region="us-east-1")
    try:
        fake.hosts = {f"{NAME}:{fake.server.port}"}
        fake.put("/zr/help", "true")
        root = os.path.join(work, f"resolve-{scheme}")
        files = make_root(helper, root, pki.ca_cert if pki else None)
        env = {
            "PATH": "/",
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_ENDPOINT_URL": f"{scheme}://{NAME}:{fake.server.port}",
            "AWS_REGION": "us-east-1",
            "AWS_ACCESS_KEY_ID": KEY[0],
            "AWS_SECRET_ACCESS_KEY": KEY[1],
            "AWS_CONFIG_FILE": "/no-config",
            "AWS_SHARED_CREDENTIALS_FILE": "/no-credentials",
            "ZR_PARAMETER_STORE_PREFIX": "/zr",
        }
        if pki:
            env["AWS_CA_BUNDLE"] = "/ca.pem"
        proc = subprocess.run([shutil.which("chroot"), root, "/du-zave"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        out, err = proc.stdout.decode(), proc.stderr.decode()
        problems = []
        if proc.returncode != 0:
            problems.append(f"status {proc.returncode}")
        if "-parameter-store-prefix" not in out:
            problems.append("no help text (the store's help=true not applied)")
        if fake.paths_requested() != ["/zr/"]:
            problems.append(f"paths asked of the store: {fake.paths_requested()}")
        if fake.violations:
            problems.append(f"malformed requests: {fake.violations}")
        where = f"{scheme}://{NAME}:{fake.server.port} from a root of {', '.join(files)}"
        if problems:
            print(f"FAILED: {where}: {'; '.join(problems)}\n{err}", file=sys.stderr)
            return False
        print(f"  {where}: the store's help=true applied, {len(fake.requests)} request")
        return True
    finally:
        fake.stop()
        if pki:
            pki.close()


def main():
    helper, work = sys.argv[1], sys.argv[2]
    ok = all([check(helper, work, s) for s in ("http", "https")])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
