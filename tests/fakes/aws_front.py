"""One HTTPS fake for every AWS host name a client may pick: the parameter
store's GetParametersByPath and the security token service's AssumeRole and
AssumeRoleWithWebIdentity, told apart by the request (X-Amz-Target or the
form's Action), whatever the Host header says. It listens on 127.0.0.1:443
inside a fakes.netns.HostsNamespace whose hosts file maps the names to it.

It records what a client sent rather than insisting on one shape: the Host
header and path, the key id, region and service of the signature's scope,
whether the signature matches the secret it knows for that key, and the
session token. Keys it does not know, and signatures that do not match or
are scoped to another service, are refused as the services refuse them.
The store answers every request with `error` when one is set (status,
code), otherwise with one parameter.
"""

import email.utils
import json
import re
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

from fakes import sigv4
from fakes.server import QuietHandler, Server

SSM_TARGET = "AmazonSSM.GetParametersByPath"
SCOPE_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/"
    r"(?P<service>[^/]+)/aws4_request, ?SignedHeaders=(?P<signed>[a-z0-9;-]+), ?"
    r"Signature=(?P<sig>[0-9a-f]{64})$")


class FakeAwsFront:
    def __init__(self, pki, namespace, keys):
        """keys: {access key id: (secret, session token or None)}."""
        self.keys = dict(keys)
        self.parameter = ("/zr/config-file", "reached")
        self.error = None       # (status, code) for every store request
        self.roles = {}         # role ARN -> (key, secret, token)
        self.web_tokens = set()
        # Seconds the services' clock is ahead of the real one: a store
        # request dated more than 5 minutes off it is refused with
        # InvalidSignatureException, and every reply's Date shows it.
        self.clock_offset = 0
        self.requests = []      # one dict per request, in order
        self.lock = threading.Lock()
        self.server = Server(_Handler, self, tls=pki, port=443, namespace=namespace)

    def role(self, arn, key, secret, token):
        self.roles[arn] = (key, secret, token)

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.error = None
            self.clock_offset = 0

    def stop(self):
        self.server.stop()

    def record(self, handler, body):
        """The request as seen: a dict with its kind ("ssm", an STS action
        or "other"), host, path, key, region, service, token, signature
        verdict and time."""
        h = handler.headers
        req = {"host": h.get("Host"), "path": handler.path, "time": time.monotonic(),
               "key": None, "region": None, "service": None,
               "token": h.get("X-Amz-Security-Token"), "date": h.get("X-Amz-Date"),
               "signed": False, "fields": {}}
        if h.get("X-Amz-Target") == SSM_TARGET:
            req["kind"] = "ssm"
        else:
            try:
                req["fields"] = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
            except UnicodeDecodeError:
                pass
            req["kind"] = req["fields"].get("Action") or "other"
        m = SCOPE_RE.match(h.get("Authorization") or "")
        if m:
            req.update(key=m.group("key"), region=m.group("region"), service=m.group("service"))
            known = self.keys.get(req["key"])
            amz_date = h.get("X-Amz-Date") or ""
            if known is not None:
                auth = sigv4.Signed(req["key"], known[0], known[1], m.group("signed").split(";"),
                                    m.group("sig"))
                req["signed"] = sigv4.signature_matches(auth, h, body, amz_date, req["service"],
                                                        req["region"], self.server.port,
                                                        handler.path)
        return req

    def answer(self, req):
        """(status, content type, body)."""
        if req["kind"] == "ssm":
            return self.answer_ssm(req)
        if req["kind"] in ("AssumeRole", "AssumeRoleWithWebIdentity"):
            return self.answer_sts(req)
        return _json_error(400, "UnknownOperationException", "not a request this fake knows")

    def answer_ssm(self, req):
        if req["key"] not in self.keys:
            return _json_error(400, "UnrecognizedClientException",
                               "The security token included in the request is invalid.")
        if not req["signed"] or req["service"] != "ssm":
            return _json_error(400, "InvalidSignatureException", "signature does not match")
        _, when, _ = sigv4.request_time({"X-Amz-Date": req["date"]})
        if when is None or abs(when.timestamp() - (time.time() + self.clock_offset)) > 300:
            return _json_error(400, "InvalidSignatureException",
                               "Signature expired: the request time is too far from now")
        if self.error:
            return _json_error(self.error[0], self.error[1], "the fake fails here")
        name, value = self.parameter
        doc = {"Parameters": [{"Name": name, "Value": value, "Type": "String", "Version": 1}]}
        return 200, "application/x-amz-json-1.1", json.dumps(doc)

    def answer_sts(self, req):
        action, fields = req["kind"], req["fields"]
        if action == "AssumeRole":
            if req["key"] not in self.keys:
                return _xml_error(403, "InvalidClientTokenId", "The security token is invalid.")
            if not req["signed"] or req["service"] != "sts":
                return _xml_error(403, "SignatureDoesNotMatch", "signature does not match")
        elif fields.get("WebIdentityToken") not in self.web_tokens:
            return _xml_error(400, "InvalidIdentityToken", "unknown web identity token")
        arn = fields.get("RoleArn")
        if arn not in self.roles:
            return _xml_error(403, "AccessDenied", f"Not authorized to assume {arn}")
        key, secret, token = self.roles[arn]
        self.keys[key] = (secret, token)
        return 200, "text/xml", (
            f'<{action}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
            f"<{action}Result><Credentials><AccessKeyId>{escape(key)}</AccessKeyId>"
            f"<SecretAccessKey>{escape(secret)}</SecretAccessKey>"
            f"<SessionToken>{escape(token)}</SessionToken>"
            f"<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
            f"<AssumedRoleUser><AssumedRoleId>AROAFAKE:s</AssumedRoleId>"
            f"<Arn>{escape(arn)}/session</Arn></AssumedRoleUser>"
            f"</{action}Result><ResponseMetadata><RequestId>fake-sts-1</RequestId>"
            f"</ResponseMetadata></{action}Response>")


def _json_error(status, code, message):
    return status, "application/x-amz-json-1.1", json.dumps(
        {"__type": f"com.amazonaws.ssm#{code}", "message": message})


def _xml_error(status, code, message):
    return status, "text/xml", (
        f'<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
        f"<Error><Type>Sender</Type><Code>{code}</Code><Message>{escape(message)}</Message>"
        f"</Error><RequestId>fake-sts-2</RequestId></ErrorResponse>")


class _Handler(QuietHandler):
    def do_POST(self):
        fake = self.server.fake
        body = self.read_body()
        with fake.lock:
            req = fake.record(self, body)
            fake.requests.append(req)
            status, content_type, reply = fake.answer(req)
        self.reply(status, reply, {"Content-Type": content_type,
                                   "x-amzn-RequestId": "fake-request-1"})

    def date_time_string(self, timestamp=None):
        return email.utils.formatdate(time.time() + self.server.fake.clock_offset, usegmt=True)

    def do_GET(self):
        with self.server.fake.lock:
            self.server.fake.requests.append({"kind": "GET", "host": self.headers.get("Host"),
                                              "path": self.path, "time": time.monotonic()})
        self.reply(405)

    do_PUT = do_GET
