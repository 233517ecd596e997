#!/usr/bin/env python3
"""Runs scripts/build-windows as a vendor who signs does, with throwaway
certificates that openssl makes in a temporary folder, and checks with
osslsigncode both signatures: updater.exe's and that of the unzip.exe it
carries, read back out of updater.exe.

    signing_test.py BUILD_DIR WINE_RUN

BUILD_DIR is the build folder handed to build-windows --build-dir; kept
between runs, so that a run builds only what changed (the payload and the
link). In turn:

  1. signed with a PEM certificate and key: both signatures verify against
     that certificate and not against another one
  2. signed with a PKCS#12 file, its password in UPDATER_SIGN_PASS, and
     timestamped by a timestamp server of the test's own on 127.0.0.1
     (openssl ts): the payload was signed anew and embedded again (it
     verifies against the new certificate only), and both carry a
     timestamp that verifies against the server's certificate
  3. a wrong password, a timestamp server that does not answer, a missing
     certificate: the build fails saying why; when the signing of
     updater.exe fails, no unsigned updater.exe is left where it goes
  4. unsigned: neither has a signature, and the payload is the unsigned
     unzip.exe byte for byte

The signed unzip.exe taken out of updater.exe also extracts an archive
under Wine, as the updater has it do.
"""
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD_WINDOWS = os.path.join(ROOT, "scripts", "build-windows")
DEPS_UNZIP = os.path.join(ROOT, "build", "windows-deps", "unzip.exe")
PASSWORD = "correct horse"

failures = []


def check(condition, what):
    print(("ok:     " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, **kwargs)


def openssl(*args, cwd):
    result = run(["openssl", *args], cwd=cwd)
    if result.returncode != 0:
        sys.exit(f"signing_test: openssl {' '.join(args)} failed in {cwd}:\n{result.stdout}")


def make_certificate(folder, name, usage):
    """A self-signed certificate NAME.crt and its key NAME.key."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-subj", f"/CN=Updater test {name}",
            "-addext", f"extendedKeyUsage=critical,{usage}",
            "-addext", "keyUsage=critical,digitalSignature", cwd=folder)
    return os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")


class TimestampServer:
    """An RFC 3161 timestamp server on 127.0.0.1: each request is answered
    by openssl ts -reply with the test's own timestamping certificate."""

    def __init__(self, folder):
        self.folder = folder
        make_certificate(folder, "tsa", "timeStamping")
        with open(os.path.join(folder, "tsa.cnf"), "w") as f:
            f.write("[ tsa ]\ndefault_tsa = test_tsa\n[ test_tsa ]\n"
                    "serial = serial\ncrypto_device = builtin\n"
                    "signer_cert = tsa.crt\nsigner_key = tsa.key\nsigner_digest = sha256\n"
                    "default_policy = 1.2.3.4.1\ndigests = sha1, sha256, sha384, sha512\n"
                    "accuracy = secs:1\nordering = yes\ntsa_name = no\n"
                    "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n")
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with open(os.path.join(folder, "query.tsq"), "wb") as f:
                    f.write(query)
                result = run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                              "query.tsq", "-out", "reply.tsr"], cwd=folder)
                if result.returncode != 0:
                    print(f"signing_test: openssl ts -reply failed:\n{result.stdout}", flush=True)
                    self.send_error(500)
                    return
                with open(os.path.join(folder, "reply.tsr"), "rb") as f:
                    body = f.read()
                server.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def embedded_programs(data):
    """The Windows programs (PE files) inside DATA, apart from DATA itself:
    each from its "MZ" to the end of its last section, COFF symbol table or
    certificate table (the Authenticode signature), whichever is last."""
    found = []
    start = data.find(b"MZ", 1)
    while start != -1:
        try:
            pe = start + struct.unpack_from("<I", data, start + 0x3C)[0]
            if data[pe:pe + 4] == b"PE\0\0":
                sections, _, symbols, symbol_count, optional_size = struct.unpack_from(
                    "<HIIIH", data, pe + 6)
                optional = pe + 24
                magic = struct.unpack_from("<H", data, optional)[0]
                directories = optional + (112 if magic == 0x20B else 96)
                end = 0
                for i in range(sections):
                    size, offset = struct.unpack_from("<II", data, optional + optional_size +
                                                      40 * i + 16)
                    end = max(end, offset + size)
                if symbols:
                    strings = symbols + 18 * symbol_count
                    end = max(end, strings + struct.unpack_from("<I", data, start + strings)[0])
                certificates, certificates_size = struct.unpack_from("<II", data,
                                                                     directories + 4 * 8)
                if certificates:
                    end = max(end, certificates + certificates_size)
                found.append(data[start:start + end])
        except struct.error:
            pass
        start = data.find(b"MZ", start + 1)
    return found


class Vendor:
    def __init__(self, build, work, wine_run):
        self.build = build
        self.work = work
        self.wine_run = wine_run
        self.updater = os.path.join(build, "dist", "bin", "updater.exe")
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy",
                                         "no_proxy", "updater_sign_pass")}

    def build_windows(self, *options, password=None):
        env = dict(self.env)
        if password is not None:
            env["UPDATER_SIGN_PASS"] = password
        command = [BUILD_WINDOWS, "--build-dir", self.build, *options]
        print("$ " + " ".join(command), flush=True)
        result = run(command, env=env)
        print("\n".join("  | " + line for line in result.stdout.splitlines()[-12:]), flush=True)
        return result

    def payload(self, name):
        """The unzip.exe that updater.exe carries, written to WORK/NAME."""
        with open(self.updater, "rb") as f:
            programs = embedded_programs(f.read())
        if not check(len(programs) == 1,
                     f"updater.exe carries one program (found {len(programs)})"):
            return None
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(programs[0])
        return path

    @staticmethod
    def verify(path, ca, tsa_ca=None):
        command = ["osslsigncode", "verify", "-CAfile", ca]
        if tsa_ca:
            command += ["-TSA-CAfile", tsa_ca]
        return run(command + ["-in", path])

    def signed_by(self, path, what, ca, other_ca, tsa_ca=None):
        result = self.verify(path, ca, tsa_ca)
        if not check(result.returncode == 0 and "Signature verification: ok" in result.stdout,
                     f"{what} verifies against {os.path.basename(ca)}"):
            print(result.stdout)
        result = self.verify(path, other_ca, tsa_ca)
        check(result.returncode != 0,
              f"{what} does not verify against {os.path.basename(other_ca)}")
        return result

    def unsigned(self, path, what, ca):
        result = self.verify(path, ca)
        if not check(result.returncode != 0 and "No signature found" in result.stdout,
                     f"{what} has no signature"):
            print(result.stdout)

    def runs_under_wine(self, unzip):
        """Extracts an archive with UNZIP as the updater does."""
        folder = tempfile.mkdtemp(prefix="extract-", dir=self.work)
        shutil.copy(unzip, os.path.join(folder, "unzip.exe"))
        with zipfile.ZipFile(os.path.join(folder, "release.zip"), "w") as z:
            z.writestr("app/readme.txt", "signed payload\n")
        result = run([self.wine_run, "unzip.exe", "-o", "-qq", "release.zip", "-d", "out"],
                     cwd=folder, timeout=300)
        extracted = os.path.join(folder, "out", "app", "readme.txt")
        ok = result.returncode == 0 and os.path.isfile(extracted)
        if ok:
            with open(extracted) as f:
                ok = f.read() == "signed payload\n"
        if not check(ok, "the signed unzip.exe extracts an archive under Wine"):
            print(result.stdout)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: signing_test.py BUILD_DIR WINE_RUN")
    build, wine_run = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="signing-test-")
    tsa = None
    try:
        a_crt, a_key = make_certificate(work, "signer-a", "codeSigning")
        b_crt, b_key = make_certificate(work, "signer-b", "codeSigning")
        openssl("pkcs12", "-export", "-in", b_crt, "-inkey", b_key, "-out", "signer-b.p12",
                "-passout", f"pass:{PASSWORD}", cwd=work)
        b_p12 = os.path.join(work, "signer-b.p12")
        os.mkdir(os.path.join(work, "tsa"))
        tsa = TimestampServer(os.path.join(work, "tsa"))
        tsa_crt = os.path.join(tsa.folder, "tsa.crt")
        vendor = Vendor(build, work, wine_run)

        print("-- 1. a PEM certificate and key", flush=True)
        result = vendor.build_windows("--sign-cert", a_crt, "--sign-key", a_key)
        if not check(result.returncode == 0, "build-windows signs with a PEM certificate"):
            print(result.stdout)
            return 1
        vendor.signed_by(vendor.updater, "updater.exe", a_crt, b_crt)
        unzip_a = vendor.payload("unzip-a.exe")
        if unzip_a:
            check(os.path.getsize(unzip_a) > os.path.getsize(DEPS_UNZIP),
                  "the payload is longer than the unsigned unzip.exe")
            result = vendor.signed_by(unzip_a, "the embedded unzip.exe", a_crt, b_crt)
            vendor.runs_under_wine(unzip_a)

        print("-- 2. a PKCS#12 file with a password, and a timestamp", flush=True)
        result = vendor.build_windows("--sign-pkcs12", b_p12, "--timestamp", tsa.url,
                                      password=PASSWORD)
        if not check(result.returncode == 0, "build-windows signs with a PKCS#12 file"):
            print(result.stdout)
            return 1
        check(tsa.requests == 2, f"the timestamp server was asked twice ({tsa.requests})")
        for path, what in ((vendor.updater, "updater.exe"),
                           (vendor.payload("unzip-b.exe"), "the embedded unzip.exe")):
            if not path:
                continue
            result = vendor.signed_by(path, what, b_crt, a_crt, tsa_crt)
            check("Timestamp Server Signature verification: ok" in
                  vendor.verify(path, b_crt, tsa_crt).stdout,
                  f"{what} carries a timestamp that verifies against the server's certificate")

        print("-- 3. signing that fails", flush=True)
        result = vendor.build_windows("--sign-pkcs12", b_p12, "--timestamp", tsa.url,
                                      password="wrong")
        check(result.returncode != 0 and "Wrong password" in result.stdout and
              "signer-b.p12" in result.stdout,
              "a wrong password fails the build, naming the PKCS#12 file")
        check(not os.path.exists(vendor.updater), "and leaves no unsigned updater.exe")
        dead = f"http://127.0.0.1:{closed_port()}/"
        result = vendor.build_windows("--sign-cert", a_crt, "--sign-key", a_key,
                                      "--timestamp", dead)
        check(result.returncode != 0 and dead in result.stdout and
              "could not sign" in result.stdout,
              "a timestamp server that does not answer fails the build, naming it")
        result = vendor.build_windows("--sign-cert", os.path.join(work, "missing.crt"),
                                      "--sign-key", a_key)
        check(result.returncode != 0 and "missing.crt: No such file" in result.stdout,
              "a missing certificate fails the build, naming it")

        print("-- 4. unsigned", flush=True)
        result = vendor.build_windows()
        if not check(result.returncode == 0, "build-windows builds unsigned"):
            print(result.stdout)
            return 1
        vendor.unsigned(vendor.updater, "updater.exe", a_crt)
        unzip = vendor.payload("unzip.exe")
        if unzip:
            vendor.unsigned(unzip, "the embedded unzip.exe", a_crt)
            with open(unzip, "rb") as f, open(DEPS_UNZIP, "rb") as g:
                check(f.read() == g.read(),
                      "the embedded unzip.exe is scripts/windows-deps' own, byte for byte")
    finally:
        if tsa:
            tsa.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"signing_test: {len(failures)} checks failed:\n  " + "\n  ".join(failures))
        return 1
    print("signing_test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
