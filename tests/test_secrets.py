"""No secret outlives start-up, and a root-only token file is never read: after the helper has read its settings from
the parameter store and answers requests, neither the helper's memory nor
its process reader's holds any secret start-up handled, as root reads them
through /proc/PID/mem: the keys and session tokens of every credential
source (the environment, the shared files, the container endpoint and its
authorization token, assumed and web identity roles, instance metadata,
a credential process), the keys derived from the secrets for signing, and
the signatures the fakes received."""

import datetime
import hashlib
import hmac
import os
import re
import subprocess
import unittest

import harness
from fakes.container import FakeContainerCredentials
from fakes.imds import FakeImds
from fakes.sts import FakeSts
from test_parameter_store import (BOX_AUTH, BOX_KEY, BOX_SECRET, BOX_TOKEN, IMDS_KEY, IMDS_SECRET,
                                  IMDS_TOKEN, PROFILE_KEY, PROFILE_SECRET, SECRET, TEMP_KEY,
                                  TEMP_SECRET, TEMP_TOKEN, StoreFixture)
from test_privsep import reader_of
from test_service import encode

OTHER_KEY, OTHER_SECRET = "AKIAE2EOTHERKEY00007", "e2eOtherProfileSecret/bPxRfiCYEXAMPLE07"
PROC_KEY, PROC_SECRET, PROC_TOKEN = (
    "ASIAE2EPROCESSKEY008", "e2eProcessSecret/bPxRfiCYEXAMPLEKEY008",
    "IQoJb3JpZ2luX2VjEXAMPLEPROCESSTOKEN//e2e=8")
SHORT_AUTH = "e2e-tok-10"
WEB_TOKEN = "eyJhbGciOiJSUzI1NiJ9.e2e-web-identity-token-9.c2lnbmF0dXJl"
ROLE = "arn:aws:iam::123456789012:role/e2e-wipe"
REGIONS = ("eu-west-1", "us-east-1")

MAPS_RE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+)")


def signing_keys(secret):
    """Every key the signer derives from `secret` (date, region, service
    and signing key, raw) for the days around today, both services and the
    regions a request may be scoped to."""
    today = datetime.datetime.now(datetime.timezone.utc).date()
    out = []
    for day in (today - datetime.timedelta(days=1), today, today + datetime.timedelta(days=1)):
        k_date = hmac.new(("AWS4" + secret).encode(), day.strftime("%Y%m%d").encode(),
                          hashlib.sha256).digest()
        out.append(k_date)
        for region in REGIONS:
            k_region = hmac.new(k_date, region.encode(), hashlib.sha256).digest()
            out.append(k_region)
            for service in ("ssm", "sts"):
                k_service = hmac.new(k_region, service.encode(), hashlib.sha256).digest()
                out += [k_service, hmac.new(k_service, b"aws4_request", hashlib.sha256).digest()]
    return out


def memory_hits(pid, secrets):
    """The secrets (texts or raw bytes) found in the readable mappings of
    process `pid`, as texts (raw bytes in hex)."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            m = MAPS_RE.match(line)
            start, end, perms = int(m[1], 16), int(m[2], 16), m[3]
            if "r" not in perms or line.rstrip().endswith("[vvar]"):
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue
            for s in secrets:
                raw = s.encode() if isinstance(s, str) else s
                if raw in data:
                    found.add(s if isinstance(s, str) else "raw " + s.hex())
    return found


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds stay one process")
class SecretsAfterStartUp(StoreFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.ssm.put("/zr/config-file", "/nonexistent/du-zave.json")
        self.ssm.keys[PROC_KEY] = (PROC_SECRET, PROC_TOKEN)
        os.chmod(self.home, 0o755)
        os.chmod(self.pki.dir, 0o755)
        os.chmod(self.pki.ca_cert, 0o644)

    def write(self, name, content, mode=0o644):
        path = super().write(name, content)
        os.chmod(os.path.dirname(path), 0o755)
        os.chmod(path, mode)
        return path

    def handled(self, texts, signers=()):
        """`texts`, the keys derived from the secrets of `signers` and the
        signatures the store received, hex and raw."""
        out = list(texts)
        for secret in signers:
            out += signing_keys(secret)
        for sig in (r["sig"] for r in self.ssm.requests):
            out += [sig, bytes.fromhex(sig)]
        return out

    def serve(self, env, secrets):
        """Runs the helper until it answers a request; then the secrets
        (`secrets()` is called once the fakes have seen start-up) found in
        the memory of each of its two processes."""
        with harness.HelperCopy() as copy:
            p = subprocess.Popen(copy.command("-parameter-store-prefix=/zr"),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env)
            try:
                p.stdin.write(encode("version"))
                p.stdin.flush()
                reply = os.read(p.stdout.fileno(), 4096)
                pids = [p.pid, reader_of(p.pid)]
                wanted = secrets()
                hits = {pid: memory_hits(pid, wanted) for pid in pids}
            finally:
                p.stdin.close()
                err = p.stderr.read().decode(errors="replace")
                p.wait(timeout=30)
                p.stdout.close()
                p.stderr.close()
        self.assertTrue(reply, err)
        self.assertEqual(self.ssm.paths_requested(), ["/zr/"])
        self.assertNotIn(None, pids)
        return hits

    def assert_clean(self, env, texts, signers):
        hits = self.serve(env, lambda: self.handled(texts, signers))
        self.assertEqual(hits, {pid: set() for pid in hits})

    def test_keys_from_the_environment(self):
        self.assert_clean(self.env(), [SECRET], [SECRET])
        self.ssm.requests.clear()
        with self.subTest("with a session token"):
            self.assert_clean(self.env(AWS_ACCESS_KEY_ID=TEMP_KEY, AWS_SECRET_ACCESS_KEY=TEMP_SECRET,
                                       AWS_SESSION_TOKEN=TEMP_TOKEN),
                              [TEMP_SECRET, TEMP_TOKEN], [TEMP_SECRET])

    def test_container_credentials(self):
        """A long authorization token, and one short enough to sit inside a
        text of its own (on the stack as often as not)."""
        box = FakeContainerCredentials(BOX_KEY, BOX_SECRET, BOX_TOKEN)
        self.fakes.append(box)
        for auth in (BOX_AUTH, SHORT_AUTH):
            box.authorization = auth
            token_file = self.write("container-token", auth + "\n")
            for name, how in (("token in the environment",
                               {"AWS_CONTAINER_AUTHORIZATION_TOKEN": auth}),
                              ("token file", {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": token_file})):
                with self.subTest(name, token=auth):
                    self.ssm.requests.clear()
                    env = self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                                   AWS_CONTAINER_CREDENTIALS_FULL_URI=box.url, **how)
                    self.assert_clean(env, [BOX_SECRET, BOX_TOKEN, auth], [BOX_SECRET])
                    self.assertEqual(box.log[-1], ("/v1/credentials", auth))

    def test_assumed_and_web_identity_roles(self):
        sts = FakeSts(self.pki, {PROFILE_KEY: (PROFILE_SECRET, None)})
        self.fakes.append(sts)
        sts.role(ROLE, TEMP_KEY, TEMP_SECRET, TEMP_TOKEN)
        sts.web_tokens.add(WEB_TOKEN)
        self.write(".aws/credentials", f"[base]\naws_access_key_id = {PROFILE_KEY}\n"
                                       f"aws_secret_access_key = {PROFILE_SECRET}\n")
        self.write(".aws/config", f"[profile app]\nrole_arn = {ROLE}\nsource_profile = base\n")
        web_file = self.write("web-token", WEB_TOKEN)
        base = dict(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                    AWS_ENDPOINT_URL_STS=sts.url)
        for name, env, action in (
                ("assumed role", dict(AWS_PROFILE="app"), "AssumeRole"),
                ("web identity", dict(AWS_WEB_IDENTITY_TOKEN_FILE=web_file, AWS_ROLE_ARN=ROLE),
                 "AssumeRoleWithWebIdentity")):
            with self.subTest(name):
                self.ssm.requests.clear()
                sts.requests.clear()
                self.assert_clean(
                    self.env(**base, **env),
                    [PROFILE_SECRET, TEMP_SECRET, TEMP_TOKEN, WEB_TOKEN] +
                    [b for r in sts.requests if r["sig"] for b in (r["sig"],
                                                                   bytes.fromhex(r["sig"]))],
                    [PROFILE_SECRET, TEMP_SECRET])
                self.assertEqual([r["action"] for r in sts.requests], [action])
        self.assertEqual(sts.violations, [])

    def test_instance_metadata(self):
        imds = FakeImds(IMDS_KEY, IMDS_SECRET, IMDS_TOKEN)
        self.fakes.append(imds)
        env = self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                       AWS_EC2_METADATA_DISABLED=None, AWS_EC2_METADATA_SERVICE_ENDPOINT=imds.url)
        hits = self.serve(env, lambda: self.handled([IMDS_SECRET, IMDS_TOKEN, *imds.tokens],
                                                    [IMDS_SECRET]))
        self.assertEqual(hits, {pid: set() for pid in hits})
        self.assertTrue(imds.tokens)
        self.assertEqual([r["key"] for r in self.ssm.requests], [IMDS_KEY])

    def test_credential_process(self):
        script = self.write("creds.sh", "#!/bin/sh\ncat <<'EOF'\n"
                            '{"Version": 1, "AccessKeyId": "%s", "SecretAccessKey": "%s", '
                            '"SessionToken": "%s", "Expiration": "2099-01-01T00:00:00Z"}\nEOF\n'
                            % (PROC_KEY, PROC_SECRET, PROC_TOKEN), mode=0o755)
        self.write(".aws/config", f"[default]\ncredential_process = {script}\n")
        self.assert_clean(self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None),
                          [PROC_SECRET, PROC_TOKEN], [PROC_SECRET])
        self.assertEqual([r["key"] for r in self.ssm.requests], [PROC_KEY])

    def test_keys_from_the_shared_credentials_file(self):
        self.write(".aws/credentials",
                   f"[default]\naws_access_key_id = {PROFILE_KEY}\n"
                   f"aws_secret_access_key = {PROFILE_SECRET}\n\n"
                   f"[other]\naws_access_key_id = {OTHER_KEY}\n"
                   f"aws_secret_access_key = {OTHER_SECRET}\n")
        self.assert_clean(self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None),
                          [PROFILE_SECRET, OTHER_SECRET], [PROFILE_SECRET])


@unittest.skipIf(harness.sanitizer_build(), "sanitizer builds keep the capabilities")
class RootOnlyTokenFile(StoreFixture, unittest.TestCase):
    def test_is_refused_and_never_sent(self):
        box = FakeContainerCredentials(BOX_KEY, BOX_SECRET, BOX_TOKEN, authorization=BOX_AUTH)
        self.fakes.append(box)
        token = self.write("root-only-token", BOX_AUTH)
        os.chmod(token, 0o600)
        os.chmod(self.home, 0o755)
        os.chmod(self.pki.dir, 0o755)
        os.chmod(self.pki.ca_cert, 0o644)
        env = self.env(AWS_ACCESS_KEY_ID=None, AWS_SECRET_ACCESS_KEY=None,
                       AWS_CONTAINER_CREDENTIALS_FULL_URI=box.url,
                       AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=token)
        with harness.HelperCopy() as copy:
            r = harness.run_helper(encode("version"), "-parameter-store-prefix=/zr", copy=copy,
                                   env=env)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", err)
        self.assertNotIn(BOX_AUTH, err)
        self.assertEqual(box.log, [])
        self.assertEqual(self.ssm.requests, [])


if __name__ == "__main__":
    unittest.main()
