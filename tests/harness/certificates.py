# A certificate authority made for one test run, and the balancer's
# certificates signed by it, made with openssl in a folder of the run: the
# TLS front then has a chain that clients can be told to trust, and nothing
# of it outlives the run.
import base64
import hashlib
import os
import subprocess

# The name the tests' clients ask for; only this run's clients know where it is.
FRONT_NAME = "mud-battle.test"


def _openssl(*arguments, data=None):
    return subprocess.run(["openssl", *arguments], input=data, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


class Authority:
    """The run's CA: `ca` is its certificate, to trust; issue() signs more."""

    def __init__(self, folder):
        self.folder = folder
        self.ca_key = os.path.join(folder, "ca-key.pem")
        self.ca = os.path.join(folder, "ca.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-days", "2", "-subj", "/CN=mud-battle test CA",
                 "-keyout", self.ca_key, "-out", self.ca)
        self.issued = 0

    def issue(self, addresses, name=FRONT_NAME):
        """A new key and certificate for `name` and the IP `addresses`, each
        issue with a serial of its own: (certificate chain, key) paths, as
        certbot keeps them."""
        self.issued += 1
        stem = os.path.join(self.folder, f"front{self.issued}")
        key, request, chain = f"{stem}-privkey.pem", f"{stem}.csr", f"{stem}-fullchain.pem"
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-subj", f"/CN={name}", "-keyout", key, "-out", request)
        names = ",".join([f"DNS:{name}", *(f"IP:{address}" for address in addresses)])
        extensions = os.path.join(self.folder, f"front{self.issued}.ext")
        with open(extensions, "w", encoding="ascii") as text:
            text.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
        certificate = _openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self.ca_key,
                               "-set_serial", str(1000 + self.issued), "-days", "2",
                               "-extfile", extensions)
        with open(self.ca, "rb") as ca:
            authority = ca.read()
        with open(chain, "wb") as out:
            out.write(certificate + authority)
        return chain, key

    def front_pem(self, addresses, path):
        """One PEM with the chain and the key, as HAProxy takes it."""
        chain, key = self.issue(addresses)
        with open(path, "wb") as out, open(chain, "rb") as first, open(key, "rb") as second:
            out.write(first.read() + second.read())
        os.chmod(path, 0o600)
        return path


def serial_of(pem_bytes):
    """The serial of the first certificate in `pem_bytes`, as openssl shows it."""
    return _openssl("x509", "-noout", "-serial", data=pem_bytes).decode().strip()


def spki_hash(pem_path):
    """Base64 of the SHA-256 of the first certificate's public key, as
    Chromium's --ignore-certificate-errors-spki-list takes it."""
    with open(pem_path, "rb") as pem:
        public = _openssl("x509", "-noout", "-pubkey", data=pem.read())
    der = _openssl("pkey", "-pubin", "-outform", "DER", data=public)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()
