"""End-to-end: the helper gets parameter store credentials from assumed
roles, web identity and credential processes.

As in test_parameter_store, every AWS setting points at loopback fakes:
the store and the security token service over HTTPS with a CA made for the
run, a container credentials endpoint and an instance metadata service.
The store's fake accepts only the credentials a test expects to end up
with, so a request that reached it signed proves the whole chain.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from fakes.container import FakeContainerCredentials
from fakes.imds import FakeImds
from fakes.ssm import FakeSsm
from fakes.sts import FakeSts
from fakes.tls import Pki

BASE_KEY, BASE_SECRET = "AKIAE2EBASEPROFILE01", "e2eBaseSecret/K7MDENG+bPxRfiCYEXAMPLE01"
MID = ("ASIAE2EMIDDLEROLE002", "e2eMiddleSecret/MDENG+bPxRfiCYEXAMPLE02",
       "IQoJb3JpZ2luX2VjEXAMPLEMIDDLETOKEN//e2e=2")
APP = ("ASIAE2EAPPROLEKEY003", "e2eAppSecret/MDENG+bPxRfiCYEXAMPLEKEY03",
       "IQoJb3JpZ2luX2VjEXAMPLEAPPTOKEN//e2e+token=3")
BOX = ("ASIAE2ECONTAINERK004", "e2eContainerSecret/bPxRfiCYEXAMPLEKEY4",
       "IQoJb3JpZ2luX2VjEXAMPLECONTAINERTOKEN//e2e=4")
PROC = ("ASIAE2EPROCESSKEY005", "e2eProcessSecret/bPxRfiCYEXAMPLEKEY005",
        "IQoJb3JpZ2luX2VjEXAMPLEPROCESSTOKEN//e2e=5")
WEB_TOKEN = "eyJhbGciOiJSUzI1NiJ9.e2e-web-identity-token.c2lnbmF0dXJl"
ROLE = "arn:aws:iam::123456789012:role/"
SECRETS = [BASE_SECRET, MID[1], MID[2], APP[1], APP[2], BOX[1], BOX[2], PROC[1], PROC[2],
           WEB_TOKEN]


def process_output(creds, expiration="2099-01-01T00:00:00Z"):
    key, secret, token = creds
    return ('{"Version": 1, "AccessKeyId": "%s", "SecretAccessKey": "%s", '
            '"SessionToken": "%s", "Expiration": "%s"}' % (key, secret, token, expiration))


class AwsCredentialsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki("sts")
        os.chmod(cls.pki.dir, 0o755)  # the capability test runs the helper as another user

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def setUp(self):
        # The store accepts only the credentials each test should end with.
        self.ssm = FakeSsm(self.pki, {})
        self.ssm.put("/zr/config-file", "from-the-store")
        self.sts = FakeSts(self.pki, {BASE_KEY: (BASE_SECRET, None)})
        self.sts.role(ROLE + "mid", *MID)
        self.sts.role(ROLE + "app", *APP)
        self.home = tempfile.mkdtemp(prefix="sts-e2e-home-")
        os.chmod(self.home, 0o755)
        self.fakes = [self.ssm, self.sts]

    def tearDown(self):
        for fake in self.fakes:
            fake.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        self.assertEqual(self.ssm.violations, [])
        self.assertEqual(self.sts.violations, [])

    def accept(self, creds):
        key, secret, token = creds
        self.ssm.keys[key] = (secret, token)

    def env(self, **overrides):
        return harness.store_env(dict(
            HOME=self.home, AWS_ENDPOINT_URL=self.ssm.url, AWS_ENDPOINT_URL_STS=self.sts.url,
            AWS_CA_BUNDLE=self.pki.ca_cert, AWS_REGION="eu-west-1") | overrides)

    def run_helper(self, env=None, command=None, timeout=90):
        cmd = command or [harness.helper_bin()]
        proc = subprocess.run(cmd + ["-help", "-parameter-store-prefix=/zr"],
                              env=env or self.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        for secret in SECRETS + self.sts.secrets() + [r["sig"] for r in self.ssm.requests]:
            self.assertNotIn(secret, proc.stdout)
            self.assertNotIn(secret, proc.stderr)
        return proc

    def assert_served(self, proc, key):
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stdout, re.compile(r'^  -config-file\s+"from-the-store"$', re.M))
        self.assertEqual([r["key"] for r in self.ssm.requests], [key])

    def assert_fatal(self, proc, *wants):
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout, "")
        fatal = [l for l in proc.stderr.splitlines() if "[FATAL]" in l]
        self.assertEqual(len(fatal), 1, proc.stderr)
        for want in wants:
            self.assertIn(want, proc.stderr)
        self.assertEqual(self.ssm.requests, [])

    def write(self, name, content, mode=0o644):
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(os.path.dirname(path), 0o755)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def script(self, name, body):
        return self.write(name, "#!/bin/sh\n" + body, mode=0o755)

    # -- assumed roles ------------------------------------------------------

    def test_role_chain_of_two_profiles(self):
        self.accept(APP)
        self.write(".aws/config",
                   f"[profile app]\nrole_arn = {ROLE}app\nsource_profile = mid\n"
                   "external_id = e2e-external\nduration_seconds = 1800\n"
                   "role_session_name = e2e-app\n"
                   f"[profile mid]\nrole_arn = {ROLE}mid\nsource_profile = base\n")
        self.write(".aws/credentials", f"[base]\naws_access_key_id = {BASE_KEY}\n"
                                       f"aws_secret_access_key = {BASE_SECRET}\n")
        proc = self.run_helper(self.env(AWS_PROFILE="app"))
        self.assert_served(proc, APP[0])
        self.assertEqual([(r["fields"]["RoleArn"], r["key"]) for r in self.sts.requests],
                         [(ROLE + "mid", BASE_KEY), (ROLE + "app", MID[0])])
        app = self.sts.requests[1]["fields"]
        self.assertEqual((app["ExternalId"], app["DurationSeconds"], app["RoleSessionName"]),
                         ("e2e-external", "1800", "e2e-app"))
        self.assertRegex(self.sts.requests[0]["fields"]["RoleSessionName"],
                         r"^du-zave-session-\d+$")
        self.assertNotIn("ExternalId", self.sts.requests[0]["fields"])

    def test_refusals(self):
        self.write(".aws/config",
                   "[profile a]\nrole_arn = arn:a\nsource_profile = b\n"
                   "[profile b]\nrole_arn = arn:b\nsource_profile = a\n"
                   "[profile env]\nrole_arn = arn:e\ncredential_source = Environment\n"
                   f"[profile denied]\nrole_arn = {ROLE}other\nsource_profile = base\n"
                   f"[profile base]\naws_access_key_id = {BASE_KEY}\n"
                   f"aws_secret_access_key = {BASE_SECRET}\n"
                   "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
                   "sso_role_name = ReadOnly\n")
        cases = [
            ("loop", "a", ['the source_profile settings form a loop: "a" -> "b" -> "a"']),
            ("environment without keys", "env",
             ['credential_source Environment gave no credentials']),
            ("role refused", "denied",
             [f'profile "denied": role {ROLE}other: AssumeRole: AccessDenied: Not authorized']),
            ("single sign-on", "sso", ['profile "sso" signs in through SSO',
                                       "it needs an interactive login"]),
        ]
        for name, profile, wants in cases:
            with self.subTest(name):
                self.assert_fatal(self.run_helper(self.env(AWS_PROFILE=profile)), *wants)

    def test_credential_sources(self):
        box = FakeContainerCredentials(*BOX)
        imds = FakeImds(*BOX)
        self.fakes += [box, imds]
        self.accept(APP)
        self.sts.keys[BOX[0]] = (BOX[1], BOX[2])
        for source, env in (("EcsContainer", {"AWS_CONTAINER_CREDENTIALS_FULL_URI": box.url}),
                            ("Ec2InstanceMetadata", {"AWS_EC2_METADATA_DISABLED": None,
                                                     "AWS_EC2_METADATA_SERVICE_ENDPOINT":
                                                         imds.url})):
            with self.subTest(source):
                self.ssm.requests.clear()
                self.sts.requests.clear()
                self.write(".aws/config", f"[default]\nrole_arn = {ROLE}app\n"
                                          f"credential_source = {source}\n")
                self.assert_served(self.run_helper(self.env(**env)), APP[0])
                self.assertEqual([r["key"] for r in self.sts.requests], [BOX[0]])
        self.assertEqual(len(box.log), 1)
        self.assertTrue(any(path.endswith("/" + imds.role) for _, path, _ in imds.log))

    def test_web_identity(self):
        self.accept(APP)
        self.sts.web_tokens.add(WEB_TOKEN)
        token = self.write("token", WEB_TOKEN)
        proc = self.run_helper(self.env(AWS_WEB_IDENTITY_TOKEN_FILE=token,
                                        AWS_ROLE_ARN=ROLE + "app",
                                        AWS_ROLE_SESSION_NAME="e2e-pod"))
        self.assert_served(proc, APP[0])
        self.assertEqual(self.sts.requests[0]["fields"], {
            "Action": "AssumeRoleWithWebIdentity", "Version": "2011-06-15",
            "RoleArn": ROLE + "app", "RoleSessionName": "e2e-pod",
            "WebIdentityToken": WEB_TOKEN})

    # -- credential processes -------------------------------------------------

    def process_profile(self, body):
        script = self.script("creds.sh", body)
        self.write(".aws/config", f"[default]\ncredential_process = {script} --flag 'a b'\n")

    def test_credential_process(self):
        self.accept(PROC)
        self.process_profile('[ "$2" = "a b" ] || exit 9\n'
                             f"cat <<'EOF'\n{process_output(PROC)}\nEOF\n")
        self.assert_served(self.run_helper(), PROC[0])
        self.assertEqual(self.sts.requests, [])

    def test_credential_process_failures(self):
        leak = f"cat <<'EOF'\n{process_output(PROC)}\nEOF\n"
        cases = [
            ("failing", leak + "echo 'please log in first' >&2\nexit 4\n",
             ["exited with status 4: please log in first"]),
            ("huge output", "head -c 2000000 /dev/zero | tr '\\0' 'x'\n",
             ["wrote more than 1048576 bytes"]),
            ("not version 1", leak.replace('"Version": 1', '"Version": 2'),
             ["its output is not of Version 1"]),
            ("expired", f"cat <<'EOF'\n{process_output(PROC, '2020-01-01T00:00:00Z')}\nEOF\n",
             ["have already expired"]),
        ]
        for name, body, wants in cases:
            with self.subTest(name):
                self.process_profile(body)
                self.assert_fatal(self.run_helper(), *wants)

    def test_credential_process_deadline(self):
        self.process_profile("sleep 600\n")
        start = time.monotonic()
        proc = self.run_helper(timeout=120)
        self.assertLess(time.monotonic() - start, 90)
        self.assert_fatal(proc, "did not finish within 60 s")

    def test_credential_process_gets_no_capabilities(self):
        self.accept(PROC)
        report_dir = os.path.join(self.home, "report")
        os.makedirs(report_dir)
        os.chmod(report_dir, 0o777)
        self.process_profile(
            f"grep ^Cap /proc/self/status > {report_dir}/child\n"
            f"grep ^Cap /proc/$PPID/status > {report_dir}/helper\n"
            f"cat <<'EOF'\n{process_output(PROC)}\nEOF\n")
        with harness.HelperCopy() as copy:
            proc = self.run_helper(command=copy.command())
        self.assert_served(proc, PROC[0])

        def sets(name):
            with open(os.path.join(report_dir, name)) as f:
                return dict(line.split(":\t") for line in f.read().splitlines())
        child, helper = sets("child"), sets("helper")
        # The helper dropped its capabilities before start-up (its process
        # reader keeps them); none reaches the command either.
        for name in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
            self.assertEqual(int(child[name], 16), 0, (name, child))
            if not harness.sanitizer_build():
                self.assertEqual(int(helper[name], 16), 0, (name, helper))


if __name__ == "__main__":
    unittest.main()
