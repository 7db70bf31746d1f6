"""Signature Version 4 checks shared by the service fakes: the request's
date, its Authorization header against the key pairs a fake knows, and the
signature itself, computed independently with botocore."""

import datetime
import re

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class Signed:
    """What a well-formed Authorization header named."""

    def __init__(self, key, secret, token, headers, sig):
        self.key, self.secret, self.token = key, secret, token
        self.headers = headers  # the signed header names, as listed
        self.sig = sig


def request_time(h):
    """(X-Amz-Date text, its time, None) or (None, None, problem)."""
    amz_date = h.get("X-Amz-Date") or ""
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        return None, None, "bad X-Amz-Date"
    return amz_date, when, None


def check_authorization(h, amz_date, keys, service, region, required):
    """(Signed, None) or (None, problem). keys: {access key id: (secret,
    session token or None)}; required: header names that must be signed."""
    m = re.match(
        r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/"
        + re.escape(service) + r"/aws4_request, "
        r"SignedHeaders=(?P<signed>[a-z0-9;-]+), Signature=(?P<sig>[0-9a-f]{64})$",
        h.get("Authorization") or "")
    if not m:
        return None, "malformed Authorization"
    key = m.group("key")
    if key not in keys:
        return None, "unknown access key"
    if m.group("date") != amz_date[:8] or m.group("region") != region:
        return None, "wrong credential scope"
    secret, token = keys[key]
    signed = m.group("signed").split(";")
    if signed != sorted(signed) or not set(required) <= set(signed):
        return None, "signed headers incomplete or unsorted"
    if token is not None:
        if "x-amz-security-token" not in signed or h.get("X-Amz-Security-Token") != token:
            return None, "session token missing or not signed"
    elif h.get("X-Amz-Security-Token") is not None:
        return None, "unexpected session token"
    return Signed(key, secret, token, signed, m.group("sig")), None


def signature_matches(signed, h, body, amz_date, service, region, port, path="/"):
    """Whether the signature is the one botocore computes for the request,
    its path and query included."""
    req = AWSRequest(method="POST", url=f"https://127.0.0.1:{port}{path}", data=body,
                     headers={n: h.get(n) for n in signed.headers})
    req.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(signed.key, signed.secret, signed.token), service, region)
    return auth.signature(auth.string_to_sign(req, auth.canonical_request(req)), req) == signed.sig
