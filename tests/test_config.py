"""End-to-end tests of the helper's configuration: the printing switches,
ZR_ environment variables, configuration files and the parameter store, on
the real binary.

The printing switches end the process before the start-up guards run, so
these tests run the binary directly. Runs that get past the configuration
stop at the guards (the tests run as root), which is how the tests tell
"configuration accepted" from "printed and left"."""

import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness

FATAL_LINE = re.compile(
    r"^\[du-zave\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (.*)\n$")

# The -help text with nothing set, as du-zave/testdata/help.txt holds it;
# the unit test of the helper's configuration checks that file against the
# options, these tests only that the binary prints it.
HELP_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "du-zave", "testdata",
                         "help.txt")


def help_text(config_file="", prefix=""):
    """The -help text with the current values of -config-file and
    -parameter-store-prefix in place of the empty ones."""
    with open(HELP_FILE, encoding="utf-8") as f:
        text = f.read()
    for name, value in (("config-file", config_file), ("parameter-store-prefix", prefix)):
        line = re.compile(rf'^(  -{name} +)""$', re.M)
        text, n = line.subn(lambda m: m.group(1) + json.dumps(value), text)
        assert n == 1, f"{HELP_FILE} shows no current value of -{name}"
    return text


def run(*args, **env):
    """Runs the helper with `args` and extra environment variables."""
    return subprocess.run([harness.helper_bin(), *args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=harness.test_env(**env), timeout=60)


def fatal_message(test, proc):
    """Checks for exactly one FATAL line, status 1 and nothing on standard
    output; returns the line's message."""
    test.assertEqual(proc.returncode, 1, proc.stderr)
    test.assertEqual(proc.stdout, b"")
    m = FATAL_LINE.match(proc.stderr.decode())
    test.assertIsNotNone(m, proc.stderr)
    return m.group(1)


class PrintingSwitches(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stamp = run("-build-version").stdout.decode().rstrip("\n")

    def assertPrinted(self, proc, out):
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(), out)
        self.assertEqual(proc.stderr, b"")

    def help_json(self):
        """The -help-json text: the options and synopsis of help.txt, so a
        new option changes that file alone."""
        with open(HELP_FILE, encoding="utf-8") as f:
            text = f.read()
        synopsis = re.match(r"du-zave is (.*)\n", text).group(1)
        table = text.split("\n\n")[1]
        options = [{"name": m[0], "description": m[2], "default": m[1]}
                   for m in re.findall(r'^  -(\S+)="(.*?)" +(.*)$', table, re.M)]
        self.assertTrue(options, HELP_FILE)
        return json.dumps({
            "name": "du-zave", "version": harness.release(), "synopsis": synopsis,
            "buildVersion": self.stamp, "options": options},
            separators=(",", ":"), ensure_ascii=False) + "\n"

    def test_build_stamp(self):
        self.assertRegex(self.stamp, r"^# Built \S+ \S+ \S+$")
        self.assertNotIn("\n", self.stamp)

    def test_switches(self):
        version = f"du-zave version {harness.release()}\n"
        cases = [
            (["-version"], {}, version),
            (["--version"], {}, version),
            (["-version", "-build-version"], {}, version),
            (["-build-version"], {}, self.stamp + "\n"),
            (["-help"], {}, help_text()),
            (["--help"], {}, help_text()),
            (["-h"], {}, help_text()),
            (["-help", "false"], {}, help_text()),
            (["-help-json"], {}, self.help_json()),
            (["-help-json", "-help"], {}, self.help_json()),
            (["-license", "-version"], {}, version),
            (["-license", "-help"], {}, help_text()),
            ([], {"ZR_VERSION": "true"}, version),
            ([], {"ZR_BUILD_VERSION": "1"}, self.stamp + "\n"),
            ([], {"ZR_HELP_JSON": "1"}, self.help_json()),
            ([], {"ZR_Help": "1"}, help_text()),
            # zr_ in lower case is not the prefix: no version line.
            ([], {"zr_version": "true", "ZR_HELP": "1"}, help_text()),
            ([], {"ZR_NO_SUCH_OPTION": "1", "ZR_HELP": "1"}, help_text()),
            # The command line wins over the environment.
            (["-version=false"], {"ZR_VERSION": "true", "ZR_HELP": "t"}, help_text()),
            (["-help"], {"ZR_CONFIG_FILE": ""}, help_text()),
        ]
        for args, env, out in cases:
            with self.subTest(args=args, env=env):
                self.assertPrinted(run(*args, **env), out)

    def test_arguments_without_proc(self):
        # In a mount namespace of its own with an empty /proc, the helper
        # still reads its own arguments, the blank in one of them included.
        with harness.HelperCopy() as copy:
            path = os.path.join(copy.dir, "my config.json")
            with open(path, "w") as f:
                f.write("{}")
            for args, out in [(["-version"], f"du-zave version {harness.release()}\n"),
                              (["-help", "-config-file", path], help_text(config_file=path))]:
                with self.subTest(args=args):
                    cmd = ["unshare", "--mount", "sh", "-c",
                           'mount -t tmpfs none /proc && test ! -e /proc/self && exec "$@"',
                           "sh", *copy.command(*args)]
                    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=harness.test_env(),
                                          timeout=60)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(proc.stdout.decode(), out)
                    # Nothing logged; a sanitizer's runtime may warn of its
                    # own missing /proc.
                    self.assertNotIn(b"[du-zave]", proc.stderr)

    def test_license(self):
        for args, env in [(["-license"], {}), ([], {"ZR_LICENSE": "true"}),
                          (["--license=1"], {})]:
            with self.subTest(args=args, env=env):
                proc = run(*args, **env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stderr, b"")
                out = proc.stdout.decode()
                self.assertTrue(out.startswith("du-zave, Tarnwick's Process Helper.\n"), out)
                self.assertIn("Copyright (c) Tarnwick.", out)
                self.assertTrue(out.endswith(".\n") and not out.endswith("\n\n"), out)

    def test_license_false_is_like_no_option(self):
        plain = run()
        off = run("-license=false")
        self.assertEqual(off.returncode, plain.returncode)
        self.assertEqual(off.stdout, b"")
        self.assertEqual(FATAL_LINE.sub(r"\1", off.stderr.decode()),
                         FATAL_LINE.sub(r"\1", plain.stderr.decode()))
        self.assertNotIn("flag", off.stderr.decode())

    def test_bad_options(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["-help", "-x"], "flag provided but not defined: -x"),
            (["---help"], "bad flag syntax: ---help"),
            (["-config-file"], "flag needs an argument: -config-file"),
            (["-version=maybe"], 'invalid boolean value "maybe" for -version: parse error'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(fatal_message(self, run(*args)), message)


class ConfigurationFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="du-zave-cfg-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        return path

    def test_help_from_a_file(self):
        # Members that name no option are skipped, one holding a lone
        # escaped surrogate (another program's setting) too.
        for content in ['{"help": true, "no-such-option": 1}',
                        '{"other-program": "\\ud800", "help": true}']:
            with self.subTest(content=content):
                path = self.file("help.json", content)
                proc = run("-config-file", path)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout.decode(), help_text(config_file=path))

    def test_first_file_wins(self):
        a = self.file("a.json", '{"help": true, "help-json": false}')
        b = self.file("b.json", '{"help-json": true}')
        usage = run("-config-file", a + "," + b)
        self.assertEqual(usage.stdout.decode(), help_text(config_file=a + "," + b))
        described = run("-config-file", b + "," + a)
        self.assertEqual(described.returncode, 0)
        self.assertEqual(json.loads(described.stdout)["name"], "du-zave")

    def test_missing_file(self):
        missing = os.path.join(self.dir, "missing.json")
        want = f"open {missing}: no such file or directory"
        self.assertEqual(fatal_message(self, run("-config-file", missing)), want)
        self.assertEqual(fatal_message(self, run(ZR_CONFIG_FILE=missing)), want)
        # Only the main pass reports it, after the version exit.
        for args, env in [(["-version", "-config-file", missing], {}),
                          (["-version"], {"ZR_CONFIG_FILE": missing})]:
            with self.subTest(args=args, env=env):
                proc = run(*args, **env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, f"du-zave version {harness.release()}\n".encode())

    def test_invalid_json(self):
        # A NUL byte after a complete object is no JSON either.
        for content, byte in [('{"help": SECRET-CONTENT}', 10),
                              ('{"help": true}\0SECRET-CONTENT', 15)]:
            path = self.file("bad.json", content)
            for args in [["-config-file", path], ["-version", "-config-file", path]]:
                with self.subTest(content=content, args=args):
                    message = fatal_message(self, run(*args))
                    self.assertEqual(message, f"invalid JSON: syntax error at byte {byte}")
                    self.assertNotIn("SECRET", message)

    def test_rejected_member_value(self):
        path = self.file("yes.json", '{"help": "yes"}')
        self.assertEqual(fatal_message(self, run("-config-file", path)), "parse error")

    def test_not_a_regular_file(self):
        # A FIFO without a writer once blocked start-up for ever, and a
        # directory was skipped silently; both end it at once (run's time
        # limit catches a hang). The version exit comes first, as for a
        # missing file.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo, 0o600)
        for path in [fifo, self.dir]:
            want = f"{path} is not a regular file"
            for args, env in [(["-help", "-config-file", path], {}),
                              (["-help"], {"ZR_CONFIG_FILE": path})]:
                with self.subTest(args=args, env=env):
                    self.assertEqual(fatal_message(self, run(*args, **env)), want)
            proc = run("-version", "-config-file", path)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(proc.stdout, f"du-zave version {harness.release()}\n".encode())


class FakeParameterStore:
    """A loopback endpoint answering GetParametersByPath from a table of
    path -> parameters, recording the paths asked for. `before_reply`, when
    given, is called once a request has come and before it is answered,
    while the helper waits for it."""

    def __init__(self, params, before_reply=None):
        self.paths = []
        store = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                path = body.get("Path")
                store.paths.append((self.headers.get("X-Amz-Target"), path,
                                    body.get("WithDecryption")))
                if before_reply is not None:
                    before_reply()
                reply = json.dumps({"Parameters": [
                    {"Name": n, "Value": v} for n, v in params.get(path, [])]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-amz-json-1.1")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def env(self, tmp):
        return {
            "AWS_ENDPOINT_URL": f"http://127.0.0.1:{self.server.server_port}",
            "AWS_REGION": "us-east-1",
            "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
            "AWS_SECRET_ACCESS_KEY": "not-a-real-secret",
            "AWS_CONFIG_FILE": os.path.join(tmp, "no-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(tmp, "no-credentials"),
        }

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ParameterStore(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="du-zave-ps-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def store(self, params):
        fake = FakeParameterStore(params)
        self.addCleanup(fake.close)
        return fake

    def test_values_and_precedence(self):
        fake = self.store({
            "/zr/prod/": [("/zr/prod/help", "true"), ("/zr/prod/Help-Json", "true"),
                          ("/zr/prod/config-file", "/from/store")],
            "/zr/other/": [("/zr/other/help-json", "true")],
        })
        cfg = os.path.join(self.dir, "c.json")
        with open(cfg, "w") as f:
            f.write("{}")
        proc = run("-config-file", cfg, ZR_PARAMETER_STORE_PREFIX="/zr/prod",
                   **fake.env(self.dir))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # help came from the store; Help-Json names no option; config-file
        # was already set on the command line.
        self.assertEqual(proc.stdout.decode(), help_text(config_file=cfg, prefix="/zr/prod"))
        self.assertEqual(fake.paths, [("AmazonSSM.GetParametersByPath", "/zr/prod/", True)])

    def test_number_from_a_file_is_a_text(self):
        # The command line's file is read in the main pass only, so the
        # client is made there: 1000000 becomes the path "1e+06/".
        fake = self.store({"1e+06/": [("1e+06/help", "true")]})
        empty = os.path.join(self.dir, "empty.json")
        num = os.path.join(self.dir, "num.json")
        with open(empty, "w") as f:
            f.write("{}")
        with open(num, "w") as f:
            f.write('{"parameter-store-prefix": 1000000}')
        proc = run("-config-file", num, ZR_CONFIG_FILE=empty, **fake.env(self.dir))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.decode(), help_text(config_file=num, prefix="1e+06"))
        self.assertEqual([p for _, p, _ in fake.paths], ["1e+06/"])

    def test_failures(self):
        # Nothing listens on port 9: the read fails and so does Parse.
        proc = run("-help", "-parameter-store-prefix", "/zr", AWS_REGION="us-east-1",
                   AWS_ACCESS_KEY_ID="AKIDEXAMPLE", AWS_SECRET_ACCESS_KEY="not-a-real-secret",
                   AWS_CONFIG_FILE=os.path.join(self.dir, "none"),
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(self.dir, "none"))
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertIn("[FATAL]", proc.stderr.decode())
        self.assertNotIn("not-a-real-secret", proc.stderr.decode())


if __name__ == "__main__":
    unittest.main()
