"""A throw-away certificate authority and a server certificate (for
127.0.0.1 and localhost unless other names are given), made with the openssl
command in a temporary directory."""

import os
import shutil
import subprocess
import tempfile


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Pki:
    """ca_cert: the CA to trust (AWS_CA_BUNDLE); server_cert/server_key:
    the loopback server's pair, signed by that CA."""

    def __init__(self, name="test", names=(), alt_names=None):
        if alt_names is None:
            alt_names = "IP:127.0.0.1,DNS:localhost" + "".join(f",DNS:{n}" for n in names)
        self.dir = tempfile.mkdtemp(prefix=f"ssm-pki-{name}-")
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", f"/CN=du-zave {name} test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                 "-subj", f"/CN={alt_names.split(',')[0].split(':')[1]}", cwd=d)
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write(f"subjectAltName={alt_names}\n"
                    "extendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2",
                 "-extfile", "server.ext", cwd=d)
        self.ca_cert = os.path.join(d, "ca.pem")
        self.server_cert = os.path.join(d, "server.pem")
        self.server_key = os.path.join(d, "server.key")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)
