#!/usr/bin/env python3
"""A recorder of the Raysharp web API family, for tests and the demo.

Serves the recorder's HTTP API on one port and a control interface on another (both on
127.0.0.1 by default; port 0 picks a free one). The first line on standard output names both:

    raysharp-sim api=127.0.0.1:PORT control=127.0.0.1:PORT

See README.md beside this file for the documents, the options and the control commands.
"""

import argparse
import collections
import copy
import hashlib
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_CONFIG = {
    "user": "admin",
    "password": "sim-pass-1",
    "device_type": "N8S16-P",
    "mac_addr": "00:23:63:6A:1B:2C",
    "channel_num": 8,
    "sys_channel_num": 4,
    "channels": [
        {"channel": "CH1", "channel_name": "Gate", "connect_status": "Online", "analog": True},
        {"channel": "CH2", "channel_name": "Yard", "connect_status": "Online", "analog": True},
        {"channel": "CH3", "channel_name": "Garage", "connect_status": "Sleep"},
        {"channel": "CH4", "channel_name": "", "connect_status": "NotConfigured"},
        {"channel": "IP CH1", "channel_name": "Lobby", "connect_status": "Online"},
        {"channel": "IP CH2", "channel_name": "Dock", "connect_status": "Offline",
         "videoloss": True},
        {"channel": "IP CH3", "channel_name": "", "connect_status": "NotPaired"},
        {"channel": "IP CH4", "channel_name": "", "connect_status": "NotPaired"},
    ],
    "disks": [
        {"id": 1, "serial_no": "ZDH1A2B3", "model": "ST4000VX007-2DT166      ",
         "total_size": 3815447, "free_size": 1203344, "status": "Normal"},
        {"id": 2, "serial_no": "WD-WX12A3456789", "model": "WDC WD20PURZ-85GU6Y0    ",
         "total_size": 1907729, "free_size": 907729, "status": "Normal"},
    ],
}

SESSION_PATHS_FREE = ("/API/Login/Range", "/API/Web/Login")
MAX_PENDING_PER_READER = 4096
MAX_READERS = 16
MAX_LOG = 1000
MAX_BODY = 1 << 20


def now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S")


class Recorder:
    """All state of the simulated recorder, guarded by one condition."""

    def __init__(self, config, options):
        self.cond = threading.Condition()
        self.config = config
        self.channels = [self._channel(c) for c in config["channels"]]
        self.disks = [dict(d) for d in config["disks"]]
        self.options = options
        self.sessions = {}  # csrf token -> {"cookie": id, "created": t}
        self.nonces = collections.OrderedDict()
        self.failed_logins = 0
        self.locked_until = 0.0
        self.readers = collections.OrderedDict()  # id -> deque of alarm_list entries
        self.next_reader = 3001
        self.counters = collections.Counter()
        self.log = collections.deque(maxlen=MAX_LOG)
        self.delays = {}
        self.online = True
        self.generation = 0  # bumps when going offline so held checks drop their connection

    @staticmethod
    def _channel(c):
        ch = {"channel": c["channel"], "channel_name": c.get("channel_name", ""),
              "connect_status": c.get("connect_status", "Online"),
              "videoloss": bool(c.get("videoloss", False)), "motion": False,
              "analog": bool(c.get("analog", False))}
        return ch

    # ---- documents -------------------------------------------------------------------

    def device_info(self):
        return {"result": "success", "data": {
            "device_type": self.config["device_type"], "mac_addr": self.config["mac_addr"],
            "channel_num": self.config["channel_num"],
            "sys_channel_num": self.config["sys_channel_num"],
            "dev_type": 18446744073709551615, "software_version": "V8.3.2-20240115",
            "hardware_version": "DM-473", "ie_version": "V1.2.9.20231201",
            "serial_num": "N8S16P2023120400017", "alarm_in_num": 4, "alarm_out_num": 1,
            "device_name": "NVR", "p2p_id": "RSV" + "0" * 13, "ip_channel_support": True}}

    def channel_info(self):
        items = []
        for c in self.channels:
            items.append({"channel": c["channel"], "channel_name": c["channel_name"],
                          "videoloss": c["videoloss"], "connect_status": c["connect_status"],
                          "stream_type": "MainStream", "resolution": "2560x1440",
                          "protocol": "Private", "ip_addr": "", "preview_bit": True})
        return {"result": "success", "data": {"channel_param": {"items": items,
                                                                "total": len(items)}}}

    def disk_info(self):
        disks = []
        for d in self.disks:
            disk = {"disk_type": "HDD", "smart_status": "Good", "property": "RW",
                    "group": "Group1", "disk_name": "SATA%d" % d.get("id", 0)}
            disk.update(d)
            disks.append(disk)
        return {"result": "success", "data": {"disk_info": disks, "overwrite": True,
                                              "raid_mode": "Off"}}

    def channel_alarm(self, c):
        element = {"channel": c["channel"], "time": now_text(), "videoloss": c["videoloss"],
                   "motion_alarm": c["motion"], "io_alarm": False, "pir_alarm": False,
                   "smart_alarm": {"pid": False, "lcd": False, "sod": False}}
        # Cameras on the network report how they are connected; analog inputs only their video.
        if not c["analog"]:
            element["camera_connect_status"] = {"connect_status": c["connect_status"],
                                                "reason": ""}
        return element

    def snapshot(self, extra=None):
        elements = [self.channel_alarm(c) for c in self.channels]
        if extra:
            elements.append(extra)
        return {"channel_alarm": elements, "io_alarm": [], "hdd_alarm": {"hdd_full": False},
                "int_alarm": []}

    # ---- injections (caller holds the condition) ----------------------------------------

    def find_channel(self, ref):
        if isinstance(ref, int) and not isinstance(ref, bool):
            if 1 <= ref <= len(self.channels):
                return self.channels[ref - 1]
            return None
        for c in self.channels:
            if c["channel"] == ref:
                return c
        return None

    def publish(self, extra=None):
        entry = self.snapshot(extra)
        for pending in self.readers.values():
            pending.append(entry)
        self.cond.notify_all()

    def new_reader(self):
        reader = self.next_reader
        self.next_reader += 1
        self.readers[reader] = collections.deque(maxlen=MAX_PENDING_PER_READER)
        while len(self.readers) > MAX_READERS:
            self.readers.popitem(last=False)
        return reader


class Sim:
    def __init__(self, args, config):
        self.args = args
        self.rec = Recorder(config, {
            "immediate_events": args.immediate_events,
            "hold": args.hold,
            "dead_session": args.dead_session,
            "session_cookie": not args.no_session_cookie,
            "session_lifetime": args.session_lifetime,
            "lock_after": args.lock_after,
            "lock_seconds": args.lock_seconds,
            "digest_algorithm": args.digest_algorithm,
            "csrf_header": True,
        })
        self.api = None
        self.api_port = args.port
        self.api_thread = None

    # ---- API server life --------------------------------------------------------------

    def start_api(self):
        server = ThreadingHTTPServer((self.args.host, self.api_port), make_api_handler(self))
        server.daemon_threads = True
        self.api_port = server.server_address[1]
        self.api = server
        self.api_thread = threading.Thread(target=server.serve_forever, daemon=True)
        self.api_thread.start()

    def go_offline(self):
        with self.rec.cond:
            if not self.rec.online:
                return
            self.rec.online = False
            self.rec.generation += 1
            self.rec.cond.notify_all()
        self.api.shutdown()
        self.api.server_close()
        self.api = None

    def go_online(self):
        with self.rec.cond:
            if self.rec.online:
                return
        for _ in range(50):
            try:
                self.start_api()
                break
            except OSError:
                time.sleep(0.1)
        with self.rec.cond:
            self.rec.online = True


def parse_digest(header):
    if not header or not header.startswith("Digest "):
        return None
    fields = {}
    for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', header[7:]):
        fields[m.group(1)] = m.group(2) if m.group(2) is not None else m.group(3)
    return fields


def digest_hash(algorithm, text):
    h = hashlib.sha256() if algorithm == "SHA-256" else hashlib.md5()
    h.update(text.encode())
    return h.hexdigest()


def make_api_handler(sim):
    rec = sim.rec

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "Webs"
        sys_version = ""

        def log_message(self, fmt, *a):
            if sim.args.verbose:
                sys.stderr.write("raysharp-sim: " + (fmt % a) + "\n")

        def drop(self):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def reply(self, status, body, headers=()):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json" if data[:1] == b"{" else
                             "text/html")
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.reply(405, b"Method Not Allowed")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                self.reply(413, b"Payload Too Large")
                return
            body = self.rfile.read(length) if length else b""
            path = self.path
            entry = {"t": time.monotonic(), "path": path, "body": body.decode("latin-1"),
                     "csrf": self.headers.get("X-csrftoken", ""),
                     "cookie": self.headers.get("Cookie", ""),
                     "content_length": self.headers.get("Content-Length"),
                     "content_type": self.headers.get("Content-Type", ""),
                     "connection": self.headers.get("Connection", "")}
            with rec.cond:
                if not rec.online:
                    self.drop()
                    return
                rec.counters[path] += 1
                rec.log.append(entry)
                rec.cond.notify_all()
                delay = rec.delays.get(path, rec.delays.get("*", 0))
                generation = rec.generation
            if delay:
                with rec.cond:
                    rec.cond.wait_for(lambda: rec.generation != generation, timeout=delay)
                    if rec.generation != generation:
                        self.drop()
                        return
            if path == "/API/Login/Range":
                self.reply(200, {"result": "success", "data": {
                    "login_range": {"max_session": 8}, "default_password": False}})
                return
            if path == "/API/Web/Login":
                self.login()
                return
            with rec.cond:
                session = self.session_alive()
            if not session:
                entry["status"] = "dead"
                if rec.options["dead_session"] == "failed":
                    self.reply(200, {"result": "failed", "reason": "session invalid",
                                     "error_code": "-17"})
                else:
                    self.reply(400, b"<html><body>400 Bad Request</body></html>")
                return
            handler = {
                "/API/Login/DeviceInfo/Get": lambda: rec.device_info(),
                "/API/Login/ChannelInfo/Get": lambda: rec.channel_info(),
                "/API/StorageConfig/Disk/Get": lambda: rec.disk_info(),
                "/API/Login/Heartbeat": lambda: {"result": "success",
                                                 "data": {"keep_alive": True}},
            }.get(path)
            if handler:
                with rec.cond:
                    document = handler()
                self.reply(200, document)
                return
            if path == "/API/Web/Logout":
                with rec.cond:
                    rec.sessions.pop(session, None)
                self.reply(200, {"result": "success"})
                return
            if path == "/API/Event/Check":
                self.event_check(body)
                return
            self.reply(404, {"result": "failed", "reason": "not found"})

        def session_alive(self):
            token = self.headers.get("X-csrftoken", "")
            s = rec.sessions.get(token)
            if not s:
                return None
            lifetime = rec.options["session_lifetime"]
            if lifetime and time.monotonic() - s["created"] > lifetime:
                del rec.sessions[token]
                return None
            if s["cookie"] and ("session=" + s["cookie"]) not in self.headers.get("Cookie", ""):
                return None
            return token

        def challenge(self, body=b"<html><body>401 Unauthorized</body></html>"):
            nonce = secrets.token_hex(16)
            with rec.cond:
                rec.nonces[nonce] = time.monotonic()
                while len(rec.nonces) > 256:
                    rec.nonces.popitem(last=False)
            algorithm = rec.options["digest_algorithm"]
            self.reply(401, body, [("WWW-Authenticate",
                                    'Digest realm="Recorder", qop="auth", nonce="%s", '
                                    'opaque="%s", algorithm=%s' % (nonce, secrets.token_hex(8),
                                                                   algorithm))])

        def login(self):
            fields = parse_digest(self.headers.get("Authorization"))
            if not fields:
                self.challenge()
                return
            with rec.cond:
                if time.monotonic() < rec.locked_until:
                    locked = True
                else:
                    locked = False
                    if rec.locked_until:
                        rec.locked_until = 0.0
                        rec.failed_logins = 0
            if locked:
                self.reply(401, {"result": "failed", "reason": "account locked",
                                 "error_code": "-24"})
                return
            algorithm = rec.options["digest_algorithm"]
            user, password = rec.config["user"], rec.config["password"]
            ha1 = digest_hash(algorithm, "%s:%s:%s" % (user, fields.get("realm", ""), password))
            ha2 = digest_hash(algorithm, "POST:%s" % fields.get("uri", ""))
            expected = digest_hash(algorithm, ":".join([
                ha1, fields.get("nonce", ""), fields.get("nc", ""), fields.get("cnonce", ""),
                fields.get("qop", ""), ha2]))
            with rec.cond:
                nonce_ok = fields.get("nonce") in rec.nonces
                good = (nonce_ok and fields.get("username") == user and
                        fields.get("qop") == "auth" and fields.get("response") == expected)
                if not good:
                    rec.failed_logins += 1
                    rec.counters["login-failed"] += 1
                    if rec.failed_logins >= rec.options["lock_after"]:
                        rec.locked_until = time.monotonic() + rec.options["lock_seconds"]
                    rec.cond.notify_all()
                else:
                    rec.failed_logins = 0
                    token = secrets.token_hex(16)
                    cookie = secrets.token_hex(12) if rec.options["session_cookie"] else ""
                    rec.sessions[token] = {"cookie": cookie, "created": time.monotonic()}
                    rec.counters["login-ok"] += 1
                    rec.cond.notify_all()
            if not good:
                self.challenge()
                return
            headers = [("X-csrftoken", token)] if rec.options["csrf_header"] else []
            if cookie:
                headers.append(("Set-Cookie", "session=%s; path=/; HttpOnly" % cookie))
            self.reply(200, {"result": "success", "data": {
                "session_timeout": 300, "default_password": False,
                "password_expired": False}}, headers)

        def event_check(self, body):
            reader = None
            if body:
                try:
                    request = json.loads(body)
                    reader = int(request["data"]["reader_id"])
                except (ValueError, KeyError, TypeError):
                    self.reply(200, {"result": "failed", "reason": "bad request"})
                    return
            with rec.cond:
                if reader is None or reader not in rec.readers:
                    reader = rec.new_reader()
                    self.reply(200, {"result": "success", "data": {
                        "reader_id": reader, "sequence": 0, "lost_event": False}})
                    return
                generation = rec.generation
                pending = rec.readers[reader]
                if not rec.options["immediate_events"]:
                    rec.cond.wait_for(lambda: pending or rec.generation != generation or
                                      reader not in rec.readers, timeout=rec.options["hold"])
                if rec.generation != generation:
                    self.drop()
                    return
                if pending:
                    entry = pending.popleft()
                elif rec.options["immediate_events"]:
                    entry = rec.snapshot()
                else:
                    entry = None
            data = {"reader_id": reader, "sequence": 0, "lost_event": False}
            if entry is not None:
                data["alarm_list"] = [entry]
            self.reply(200, {"result": "success", "data": data})

    return Handler


def make_control_handler(sim):
    rec = sim.rec

    class Control(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            if sim.args.verbose:
                sys.stderr.write("raysharp-sim control: " + (fmt % a) + "\n")

        def answer(self, status, document):
            data = json.dumps(document).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.dispatch({})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            try:
                args = json.loads(self.rfile.read(length) or b"{}") if length <= MAX_BODY else None
            except ValueError:
                args = None
            if not isinstance(args, dict):
                self.answer(400, {"ok": False, "error": "body must be a JSON object"})
                return
            self.dispatch(args)

        def dispatch(self, args):
            name = self.path.rstrip("/").rsplit("/", 1)[-1]
            command = COMMANDS.get(name)
            if not command:
                self.answer(404, {"ok": False, "error": "unknown command " + name})
                return
            try:
                result = command(sim, args)
            except (KeyError, ValueError, TypeError) as e:
                self.answer(400, {"ok": False, "error": repr(e)})
                return
            result.setdefault("ok", True)
            self.answer(200, result)

    return Control


def channel_of(rec, args):
    c = rec.find_channel(args["channel"])
    if c is None:
        raise ValueError("no channel %r" % (args["channel"],))
    return c


def cmd_motion(sim, args):
    with sim.rec.cond:
        channel_of(sim.rec, args)["motion"] = bool(args.get("on", True))
        sim.rec.publish()
    return {}


def cmd_videoloss(sim, args):
    with sim.rec.cond:
        channel_of(sim.rec, args)["videoloss"] = bool(args.get("on", True))
        sim.rec.publish()
    return {}


def cmd_connect(sim, args):
    with sim.rec.cond:
        channel_of(sim.rec, args)["connect_status"] = str(args["status"])
        sim.rec.publish()
    return {}


def cmd_tamper(sim, args):
    with sim.rec.cond:
        c = channel_of(sim.rec, args)
        sim.rec.publish({"channel": c["channel"], "time": now_text(),
                         "int_alarm": {"int_subtype": args.get("subtype", "Video_Tamper"),
                                       "alarm_val": bool(args.get("on", True))}})
    return {}


def cmd_channels(sim, args):
    with sim.rec.cond:
        sim.rec.channels = [Recorder._channel(c) for c in args["channels"]]
        for key in ("channel_num", "sys_channel_num"):
            if key in args:
                sim.rec.config[key] = int(args[key])
    return {}


def cmd_disks(sim, args):
    with sim.rec.cond:
        sim.rec.disks = [dict(d) for d in args["disks"]]
    return {}


def cmd_disk(sim, args):
    with sim.rec.cond:
        for d in sim.rec.disks:
            if d.get("id") == args["id"]:
                d.update({k: v for k, v in args.items() if k != "id"})
                return {}
    raise ValueError("no disk %r" % (args["id"],))


def cmd_offline(sim, args):
    sim.go_offline()
    return {}


def cmd_online(sim, args):
    sim.go_online()
    return {"port": sim.api_port}


def cmd_delay(sim, args):
    with sim.rec.cond:
        seconds = float(args.get("seconds", 0))
        if seconds:
            sim.rec.delays[args.get("path", "*")] = seconds
        else:
            sim.rec.delays.pop(args.get("path", "*"), None)
    return {}


def cmd_expire(sim, args):
    with sim.rec.cond:
        sim.rec.sessions.clear()
    return {}


def cmd_set(sim, args):
    with sim.rec.cond:
        for key, value in args.items():
            if key not in sim.rec.options:
                raise KeyError(key)
            sim.rec.options[key] = type(sim.rec.options[key])(value)
        sim.rec.cond.notify_all()
    return {}


def cmd_password(sim, args):
    with sim.rec.cond:
        sim.rec.config["password"] = str(args["password"])
        sim.rec.failed_logins = 0
        sim.rec.locked_until = 0.0
    return {}


def stats(rec, since=0):
    return {"counters": dict(rec.counters), "failed_logins": rec.failed_logins,
            "locked": time.monotonic() < rec.locked_until, "sessions": len(rec.sessions),
            "readers": list(rec.readers.keys()), "online": rec.online,
            "now": time.monotonic(),
            "requests": [e for e in rec.log][since:] if since >= 0 else []}


def cmd_stats(sim, args):
    with sim.rec.cond:
        return stats(sim.rec, int(args.get("since", 0)))


def cmd_wait(sim, args):
    """Waits until the counter `path` reaches `count`, at most `timeout` seconds."""
    rec = sim.rec
    path, count = args["path"], int(args["count"])
    with rec.cond:
        reached = rec.cond.wait_for(lambda: rec.counters[path] >= count,
                                    timeout=float(args.get("timeout", 10)))
        return {"ok": bool(reached), "count": rec.counters[path]}


def cmd_quit(sim, args):
    threading.Timer(0.05, lambda: os._exit(0)).start()
    return {}


COMMANDS = {
    "motion": cmd_motion, "videoloss": cmd_videoloss, "connect": cmd_connect,
    "tamper": cmd_tamper, "channels": cmd_channels, "disks": cmd_disks, "disk": cmd_disk,
    "offline": cmd_offline, "online": cmd_online, "delay": cmd_delay, "expire": cmd_expire,
    "set": cmd_set, "password": cmd_password, "stats": cmd_stats, "wait": cmd_wait,
    "quit": cmd_quit,
}


def watch_parent(parent):
    while True:
        time.sleep(1)
        if os.getppid() != parent:
            os._exit(0)


# The build writes the project's version here; a copy run from the source tree has none.
VERSION = "@PROJECT_VERSION@"
CONFIG_TYPES = {"user": str, "password": str, "device_type": str, "mac_addr": str,
                "channel_num": int, "sys_channel_num": int, "channels": list, "disks": list}


def port_number(text):
    """A TCP port, 0 for any free one."""
    try:
        value = int(text, 10)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("'%s' is not a number from 0 to 65535" % text)
    return value


def at_least(minimum, kind):
    def check(text):
        try:
            value = kind(text)
        except ValueError:
            value = None
        if value is None or value != value or value < minimum or value == float("inf"):
            raise argparse.ArgumentTypeError("'%s' is not a number of at least %s" % (text, minimum))
        return value
    return check


def load_config(path):
    """The device file as a dict, or ValueError saying what is wrong with it."""
    try:
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
    except OSError as error:
        raise ValueError("cannot read %s: %s" % (path, error.strerror or error)) from None
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise ValueError("%s is not JSON: %s" % (path, error)) from None
    if not isinstance(config, dict):
        raise ValueError("%s must hold one JSON object" % path)
    for name, kind in CONFIG_TYPES.items():
        if name in config and (not isinstance(config[name], kind) or isinstance(config[name], bool)):
            raise ValueError("%s: \"%s\" must be %s" % (path, name, {str: "a text", int: "a number",
                                                                      list: "a list"}[kind]))
    for channel in config.get("channels", []):
        if not isinstance(channel, dict) or not isinstance(channel.get("channel"), str):
            raise ValueError("%s: every channel must be an object with a \"channel\" text" % path)
    for disk in config.get("disks", []):
        if not isinstance(disk, dict):
            raise ValueError("%s: every disk must be an object" % path)
    return config


def main():
    p = argparse.ArgumentParser(
        prog="raysharp-sim", description=__doc__.splitlines()[0],
        epilog="Exit status: 0 after quit or SIGTERM, 1 when a port cannot be opened, "
               "2 for a wrong command line or device file. See tools/raysharp-sim/README.md.")
    p.add_argument("--version", action="version", version="raysharp-sim " + VERSION)
    p.add_argument("--host", default="127.0.0.1", help="address of both ports (127.0.0.1)")
    p.add_argument("--port", type=port_number, default=0, help="API port (0: any free port)")
    p.add_argument("--control-port", type=port_number, default=0,
                   help="control port (0: any free port)")
    p.add_argument("--config", help="JSON file: device, channels, disks, user, password")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--hold", type=at_least(0.0, float), default=14.0,
                   help="seconds an event check is held open without events")
    p.add_argument("--immediate-events", action="store_true",
                   help="answer every event check at once with a full snapshot")
    p.add_argument("--session-lifetime", type=at_least(0.0, float), default=0.0,
                   help="seconds after login when a session dies (0: never; 300 is common)")
    p.add_argument("--dead-session", choices=["400", "failed"], default="400",
                   help="answer to a dead session: HTTP 400, or 200 with result failed")
    p.add_argument("--no-session-cookie", action="store_true",
                   help="answer the login with the csrf token but without a session cookie")
    p.add_argument("--lock-after", type=at_least(1, int), default=5,
                   help="wrong passwords before a lock")
    p.add_argument("--lock-seconds", type=at_least(0.0, float), default=300.0)
    p.add_argument("--digest-algorithm", choices=["MD5", "SHA-256"], default="MD5")
    p.add_argument("--verbose", action="store_true", help="log requests to standard error")
    args = p.parse_args()

    config = copy.deepcopy(DEFAULT_CONFIG)
    if args.config:
        try:
            config.update(load_config(args.config))
        except ValueError as error:
            p.error(str(error))
    if args.user is not None:
        config["user"] = args.user
    if args.password is not None:
        config["password"] = args.password

    sim = Sim(args, config)
    try:
        sim.start_api()
        control = ThreadingHTTPServer((args.host, args.control_port), make_control_handler(sim))
    except (OSError, OverflowError) as error:
        print("raysharp-sim: cannot listen on %s: %s" % (args.host, error), file=sys.stderr)
        sys.exit(1)
    control.daemon_threads = True
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print("raysharp-sim api=%s:%d control=%s:%d" % (args.host, sim.api_port, args.host,
                                                    control.server_address[1]), flush=True)
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
