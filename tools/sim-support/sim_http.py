"""What the recorder simulators share: HTTP/1.1 on asyncio streams, HTTPS (--tls), digest
header fields, the control interface, the file limit and the watch on the parent process.

The simulators run from build/bin, where CMake puts this module beside them.
"""

import asyncio
import base64
import gc
import hashlib
import ipaddress
import json
import os
import resource
import shutil
import ssl
import subprocess
import tempfile

MAX_HEAD = 64 * 1024
MAX_BODY = 1 << 20

REASONS = {100: "Continue", 200: "OK", 400: "Bad Request", 401: "Unauthorized",
           404: "Not Found", 405: "Method Not Allowed", 413: "Payload Too Large",
           599: "Unknown"}


class BodyTooLarge(ValueError):
    pass


async def read_request(reader, writer=None):
    """One request: (method, target, headers, body); None at the end of the connection.
    With a writer, an "Expect: 100-continue" is answered before the body is read."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError:
        return None
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split()
    if len(parts) != 3:
        raise ValueError("bad request line")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length") or 0)
    if length < 0:
        raise ValueError("negative body length")
    if length > MAX_BODY:
        raise BodyTooLarge()
    if writer is not None and length and headers.get("expect", "").lower() == "100-continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
    body = await reader.readexactly(length) if length else b""
    return parts[0], parts[1], headers, body


def http_response(status, headers, body, keep):
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Unknown"))]
    for name, value in headers:
        lines.append("%s: %s" % (name, value))
    lines.append("Content-Length: %d" % len(body))
    lines.append("Connection: %s" % ("keep-alive" if keep else "close"))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


async def serve_http(reader, writer, respond, answer_continue=False):
    """Answers the requests of one connection with respond(request) ->
    (status, headers, body, keep), or None to drop the connection."""
    try:
        while True:
            try:
                request = await read_request(reader, writer if answer_continue else None)
            except BodyTooLarge:
                writer.write(http_response(413, [], b"Payload Too Large", False))
                await writer.drain()
                break
            if request is None:
                break
            answer = await respond(request)
            if answer is None or answer[0] is None:
                break
            status, headers, body, keep = answer
            writer.write(http_response(status, headers, body, keep))
            await writer.drain()
            if not keep:
                break
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
            ValueError):
        pass
    finally:
        writer.close()


# ---- HTTPS ---------------------------------------------------------------------------------

TLS_HANDSHAKE_TIMEOUT = 10.0


def add_tls_arguments(parser):
    parser.add_argument("--tls", action="store_true",
                        help="serve HTTPS: a self-signed certificate made at start, or --cert/--key")
    parser.add_argument("--cert", help="certificate chain (PEM) for --tls")
    parser.add_argument("--key", help="its private key (PEM)")


def check_tls_arguments(parser, args):
    if (args.cert is None) != (args.key is None):
        parser.error("--cert and --key go together")
    if args.cert and not args.tls:
        parser.error("--cert and --key need --tls")


def self_signed(name):
    """A fresh key and a self-signed certificate for name, as PEM files in a new folder:
    (folder, cert, key). Made by the openssl command line (a P-256 key: quick to make)."""
    folder = tempfile.mkdtemp(prefix="sim-tls-")
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subject_alt = ("IP:" + name) if _is_address(name) else ("DNS:" + name)
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
                        "-subj", "/CN=" + name, "-addext", "subjectAltName=" + subject_alt,
                        "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except (OSError, subprocess.CalledProcessError) as error:
        shutil.rmtree(folder, ignore_errors=True)
        detail = getattr(error, "stderr", b"") or b""
        raise OSError("cannot make a certificate with openssl: %s %s" % (
            error, detail.decode("latin-1").strip()))
    return folder, cert, key


def _is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def server_context(cert=None, key=None, name="127.0.0.1"):
    """A server-side TLS context with the given certificate, or a fresh self-signed one for
    name. The files of a made certificate are removed once loaded."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    load_certificate(context, cert, key, name)
    return context


def load_certificate(context, cert=None, key=None, name="127.0.0.1"):
    """Loads a certificate into the context (later handshakes use it): the files given, or a
    fresh self-signed one for name. Returns the SHA-256 of its public key (base64, as the
    bridge prints pins without the "SHA256:" and the padding)."""
    folder = None
    if cert is None:
        folder, cert, key = self_signed(name)
    try:
        context.load_cert_chain(cert, key)
        der = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"],
                             check=True, capture_output=True).stdout
        spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=der,
                              check=True, capture_output=True).stdout
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    return base64.b64encode(hashlib.sha256(spki).digest()).decode().rstrip("=")


def tls_of(args, name):
    """(context, key fingerprint) for the recorders of a simulator started with --tls;
    (None, None) without it."""
    if not args.tls:
        return None, None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    return context, load_certificate(context, args.cert, args.key, name)


def change_certificates(recorders, args):
    """The control command "certificate": the recorders answer later handshakes with the
    certificate in args ("cert", "key") or a fresh self-signed one. Each gets a context of its
    own, so the others keep theirs."""
    keys = {}
    for rec in recorders:
        if rec.tls is None:
            raise ValueError("recorder %s serves no HTTPS" % rec.address)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        rec.tls_key = load_certificate(context, args.get("cert"), args.get("key"), rec.address)
        rec.tls = context
        keys[rec.address] = rec.tls_key
    return {"keys": keys}


async def accept_tls(writer, context):
    """The server side of a TLS handshake on a fresh connection; False when the client ended
    it (a certificate it does not trust) or it failed otherwise."""
    try:
        await writer.start_tls(context, ssl_handshake_timeout=TLS_HANDSHAKE_TIMEOUT)
        return True
    except (ssl.SSLError, ConnectionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        return False


def authorization_scheme(header):
    """The scheme word of an Authorization header ("digest", "basic"), never its credentials;
    None without one."""
    if not header:
        return None
    return header.split(" ", 1)[0].lower()


def parse_digest(header):
    """The fields of an "Authorization: Digest ..." value, or None for any other scheme."""
    if not header or not header.startswith("Digest "):
        return None
    fields = {}
    rest = header[7:]
    i = 0
    while i < len(rest):
        while i < len(rest) and rest[i] in " ,":
            i += 1
        eq = rest.find("=", i)
        if eq < 0:
            break
        key = rest[i:eq].strip()
        i = eq + 1
        if i < len(rest) and rest[i] == '"':
            end = rest.find('"', i + 1)
            if end < 0:
                break
            fields[key] = rest[i + 1:end]
            i = end + 1
        else:
            end = rest.find(",", i)
            end = len(rest) if end < 0 else end
            fields[key] = rest[i:end].strip()
            i = end
    return fields


def control_server(commands, context):
    """A connection handler for the control port: POST /control/NAME with a JSON object runs
    commands[NAME](context, args), which returns a dict (or a coroutine giving one)."""
    async def respond(request):
        method, target, headers, body = request
        name = target.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
        status, result = 200, None
        try:
            args = json.loads(body or b"{}")
            if not isinstance(args, dict):
                raise TypeError("body must be a JSON object")
            command = commands.get(name)
            if command is None:
                status, result = 404, {"ok": False, "error": "unknown command " + name}
            else:
                result = command(context, args)
                if asyncio.iscoroutine(result):
                    result = await result
                result.setdefault("ok", True)
        except (KeyError, ValueError, TypeError) as e:
            status, result = 400, {"ok": False, "error": repr(e)}
        keep = headers.get("connection", "").lower() != "close"
        return status, [("Content-Type", "application/json")], json.dumps(result).encode(), keep

    async def control(reader, writer):
        await serve_http(reader, writer, respond)
    return control


def raise_file_limit():
    """A thousand recorders need a thousand listening sockets and more."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def watch_parent(parent):
    """Ends the process when the one that started it has ended."""
    while True:
        await asyncio.sleep(1)
        if os.getppid() != parent:
            os._exit(0)


class RecorderSet:
    """The recorders of one simulator process: picked by a control command's "recorder"
    member (index, address or "all"), opened on consecutive loopback addresses."""

    def __init__(self):
        self.recorders = []

    def recorder(self, args):
        ref = args.get("recorder", 0)
        if isinstance(ref, int) and not isinstance(ref, bool):
            if 0 <= ref < len(self.recorders):
                return self.recorders[ref]
        for r in self.recorders:
            if r.address == ref:
                return r
        raise ValueError("no recorder %r" % (ref,))

    def selected(self, args):
        if args.get("recorder") == "all":
            return list(self.recorders)
        return [self.recorder(args)]

    async def open_recorders(self, first_address, wanted_port, count, make):
        """Opens count recorders made by make(index, address, port) from first_address on,
        skipping addresses ending in .0 and .255. With port 0 the first takes a free port and
        the others try the same one on their address."""
        first = ipaddress.IPv4Address(first_address)
        port = wanted_port
        offset = 0
        while len(self.recorders) < count:
            address = first + offset
            offset += 1
            if str(address).endswith((".0", ".255")):
                continue
            rec = make(len(self.recorders), str(address), port)
            try:
                await rec.open()
            except OSError:
                if port == 0 or wanted_port != 0:
                    raise
                rec.port = 0  # the shared port is taken on this address: any free one
                await rec.open()
            if port == 0 and wanted_port == 0 and not self.recorders:
                port = rec.port  # the others try the first one's port
            self.recorders.append(rec)
        # What exists now lives as long as the recorders: keep the collector's full passes off
        # it, or a thousand recorders' state stalls every request for up to a tenth of a second.
        gc.collect()
        gc.freeze()


def drop_listener(rec):
    """A recorder goes off the network: its listening socket closes and its connections drop.
    rec has .server (an asyncio server or None) and .connections (a set of writers)."""
    if rec.server:
        rec.server.close()
        rec.server = None
    for writer in list(rec.connections):
        writer.transport.abort()
    rec.connections.clear()


async def reopen_listener(rec, tries=50, pause=0.1):
    """rec.open() until its address is free again; False when it never was."""
    for _ in range(tries):
        try:
            await rec.open()
            return True
        except OSError:
            await asyncio.sleep(pause)
    return False
