"""A fake of the security token service's AssumeRole and
AssumeRoleWithWebIdentity over HTTPS (query protocol, XML replies).

AssumeRole requests must be signed for the service "sts": the signature is
verified independently with botocore against the key pairs the fake knows,
and the credentials it issues are known to it from then on, so that a role
can be assumed with another role's credentials. AssumeRoleWithWebIdentity
requests must be unsigned and carry the expected web identity token. A
request that fails a check gets an "InvalidRequest" reply and is listed in
`violations`, which a test asserts to be empty.
"""

import datetime
import threading
import urllib.parse
from xml.sax.saxutils import escape

from fakes import sigv4
from fakes.server import QuietHandler, Server

CONTENT_TYPE = "application/x-www-form-urlencoded; charset=utf-8"
ASSUME_ROLE_FIELDS = {"Action", "Version", "RoleArn", "RoleSessionName", "ExternalId",
                      "DurationSeconds"}
WEB_IDENTITY_FIELDS = {"Action", "Version", "RoleArn", "RoleSessionName", "WebIdentityToken"}


class FakeSts:
    def __init__(self, pki, keys, region="eu-west-1"):
        """keys: {access_key_id: (secret_access_key, session_token or None)}
        that may sign AssumeRole."""
        self.keys = dict(keys)
        self.region = region
        self.roles = {}        # role ARN -> (key, secret, token) it hands out
        self.web_tokens = set()  # web identity tokens it accepts
        self.expiration = "2099-01-01T00:00:00Z"
        self.requests = []     # one dict per well-formed request
        self.violations = []
        self.lock = threading.Lock()
        self.server = Server(_Handler, self, tls=pki)

    @property
    def url(self):
        return self.server.url

    def role(self, arn, key, secret, token):
        self.roles[arn] = (key, secret, token)

    def secrets(self):
        out = [s for s, _ in self.keys.values()] + [t for _, t in self.keys.values() if t]
        for _, secret, token in self.roles.values():
            out += [secret, token]
        return out + list(self.web_tokens) + [r["sig"] for r in self.requests if r["sig"]]

    def stop(self):
        self.server.stop()

    def check(self, handler, body):
        h = handler.headers
        if handler.command != "POST" or handler.path != "/":
            return None, f"expected POST /, got {handler.command} {handler.path}"
        if h.get("Content-Type") != CONTENT_TYPE:
            return None, "wrong Content-Type"
        if h.get("Host") != f"127.0.0.1:{self.server.port}":
            return None, "wrong Host"
        try:
            pairs = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True,
                                           strict_parsing=True)
        except (UnicodeDecodeError, ValueError):
            return None, "body is not a form"
        fields = dict(pairs)
        if len(fields) != len(pairs):
            return None, "repeated field"
        action = fields.get("Action")
        if fields.get("Version") != "2011-06-15":
            return None, "wrong Version"
        if not fields.get("RoleArn") or not fields.get("RoleSessionName"):
            return None, "RoleArn or RoleSessionName missing"
        req = {"action": action, "fields": fields, "key": None, "sig": None}
        if action == "AssumeRoleWithWebIdentity":
            if not fields.keys() <= WEB_IDENTITY_FIELDS:
                return None, f"unexpected fields {sorted(fields)}"
            if h.get("Authorization") is not None or h.get("X-Amz-Security-Token") is not None:
                return None, "web identity request is signed"
            if fields.get("WebIdentityToken") not in self.web_tokens:
                return None, "unknown web identity token"
            return req, None
        if action != "AssumeRole":
            return None, f"unexpected Action {action}"
        if not fields.keys() <= ASSUME_ROLE_FIELDS:
            return None, f"unexpected fields {sorted(fields)}"
        amz_date, when, problem = sigv4.request_time(h)
        if problem:
            return None, problem
        if abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) > 300:
            return None, "X-Amz-Date too far from now"
        auth, problem = sigv4.check_authorization(h, amz_date, self.keys, "sts", self.region,
                                                  {"content-type", "host", "x-amz-date"})
        if problem:
            return None, problem
        if not sigv4.signature_matches(auth, h, body, amz_date, "sts", self.region,
                                       self.server.port):
            return None, "signature does not match"
        req["key"], req["sig"] = auth.key, auth.sig
        return req, None

    def answer(self, req):
        arn = req["fields"]["RoleArn"]
        if arn not in self.roles:
            return 403, "AccessDenied", f"Not authorized to perform sts:AssumeRole on {arn}"
        key, secret, token = self.roles[arn]
        self.keys[key] = (secret, token)  # the issued credentials may sign from now on
        action = req["action"]
        return 200, (
            f'<{action}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
            f"<{action}Result><Credentials><AccessKeyId>{escape(key)}</AccessKeyId>"
            f"<SecretAccessKey>{escape(secret)}</SecretAccessKey>"
            f"<SessionToken>{escape(token)}</SessionToken>"
            f"<Expiration>{self.expiration}</Expiration></Credentials>"
            f"<AssumedRoleUser><Arn>{escape(arn)}/session</Arn></AssumedRoleUser>"
            f"</{action}Result><ResponseMetadata><RequestId>fake-sts-1</RequestId>"
            f"</ResponseMetadata></{action}Response>")


class _Handler(QuietHandler):
    def do_POST(self):
        fake = self.server.fake
        body = self.read_body()
        with fake.lock:
            req, problem = fake.check(self, body)
            if problem:
                fake.violations.append(problem)
                result = (400, "InvalidRequest", problem)
            else:
                fake.requests.append(req)
                result = fake.answer(req)
        if result[0] == 200:
            self.reply(200, result[1], {"Content-Type": "text/xml"})
            return
        status, code, message = result
        self.reply(status, f'<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
                           f"<Error><Type>Sender</Type><Code>{code}</Code>"
                           f"<Message>{escape(message)}</Message></Error>"
                           f"<RequestId>fake-sts-2</RequestId></ErrorResponse>",
                   {"Content-Type": "text/xml"})

    def do_GET(self):
        self.server.fake.violations.append("GET request")
        self.reply(405)

    do_PUT = do_GET
