#!/usr/bin/env python3
"""Recorders of the Raysharp web API family, for tests, benchmarks and the demo.

One process serves any number of recorders from a single event loop, so an idle simulator
costs next to nothing: each recorder has its own API port on its own loopback address
(127.0.0.1, 127.0.0.2, ... from --host on). A control interface on 127.0.0.1 injects alarms
and changes. Standard output names each recorder, then the first one and the control port:

    recorder 0 api=127.0.0.1:PORT
    raysharp-sim api=127.0.0.1:PORT control=127.0.0.1:PORT recorders=1

See README.md beside this file for the documents, the options and the control commands.
"""

import argparse
import asyncio
import collections
import copy
import hashlib
import ipaddress
import json
import os
import secrets
import sys
import time

# The shared modules lie beside this program (build/bin), in tools/sim-support (the source tree)
# or in share/zel-station-tools (installed).
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[1:1] = [os.path.join(_HERE, "..", "sim-support"),
                 os.path.join(_HERE, "..", "share", "zel-station-tools")]
import sim_http  # noqa: E402
import sim_truth  # noqa: E402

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

MAX_PENDING_PER_READER = 4096
MAX_READERS = 16
# Request log entries kept over all recorders; each keeps at least MIN_LOG.
MAX_LOG = 1000
MIN_LOG = 64
VERBOSE = False


def now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S")


def digest_hash(algorithm, text):
    h = hashlib.sha256() if algorithm == "SHA-256" else hashlib.md5()
    h.update(text.encode())
    return h.hexdigest()


class Recorder:
    """One simulated recorder: its documents, sessions, event readers and counters. Everything
    runs on the event loop; `cond` wakes the held event checks and the waits of the control."""

    def __init__(self, index, address, port, config, options, log_size, truth=None):
        self.index = index
        self.address = address
        self.port = port
        self.config = copy.deepcopy(config)
        self.channels = [self._channel(c) for c in self.config["channels"]]
        self.disks = [dict(d) for d in self.config["disks"]]
        self.options = dict(options)
        self.cond = asyncio.Condition()
        self.sessions = {}  # csrf token -> {"cookie": id, "created": t}
        self.nonces = collections.OrderedDict()
        self.failed_logins = 0
        self.locked_until = 0.0
        self.readers = collections.OrderedDict()  # id -> deque of alarm_list entries
        self.next_reader = 3001
        self.counters = collections.Counter()
        self.log = collections.deque(maxlen=log_size)
        self.logged = 0
        self.delays = {}
        self.online = False
        self.generation = 0  # bumps when going offline so held checks drop their connection
        self.server = None
        self.connections = set()
        self.accepted = 0
        self.truth = truth or sim_truth.TruthLog()
        self.random_alarms = None
        self.reboot_task = None
        self.poll_after_outage = False  # the first event check after an outage goes to the truth log
        self.tls = None  # the server TLS context with --tls
        self.tls_key = None  # the SHA-256 of its certificate's public key

    @staticmethod
    def _channel(c):
        return {"channel": c["channel"], "channel_name": c.get("channel_name", ""),
                "connect_status": c.get("connect_status", "Online"),
                "videoloss": bool(c.get("videoloss", False)), "motion": False,
                "tamper": False, "analog": bool(c.get("analog", False))}

    # ---- life -----------------------------------------------------------------------

    async def open(self):
        self.server = await asyncio.start_server(self.serve, self.address, self.port,
                                                 limit=sim_http.MAX_HEAD, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        self.online = True

    async def go_offline(self):
        if not self.online:
            return
        self.online = False
        self.generation += 1
        sim_http.drop_listener(self)
        await self.notify()

    async def go_online(self):
        if self.online:
            return
        if await sim_http.reopen_listener(self):
            self.truth.event(self, "up")
            self.poll_after_outage = True

    async def reboot(self, seconds):
        """Goes away, forgets its sessions, event readers and nonces, and comes back after that
        long. Motion and tamper end with it (nothing reports their end); video loss stays."""
        if self.reboot_task and not self.reboot_task.done():
            self.reboot_task.cancel()
        await self.go_offline()
        self.sessions.clear()
        self.readers.clear()
        self.nonces.clear()
        self.truth.event(self, "down", why="reboot")
        for position, c in enumerate(self.channels, 1):
            for kind in ("motion", "tamper"):
                if c[kind]:
                    c[kind] = False
                    self.truth.transition(self, position, kind, False)
        self.reboot_task = asyncio.get_running_loop().create_task(self.come_back(seconds))

    async def come_back(self, seconds):
        await asyncio.sleep(seconds)
        await self.go_online()

    async def notify(self):
        async with self.cond:
            self.cond.notify_all()

    async def wait_until(self, predicate, timeout):
        """Waits until predicate() holds, at most timeout seconds; its last value."""
        async with self.cond:
            try:
                await asyncio.wait_for(self.cond.wait_for(predicate), timeout)
            except asyncio.TimeoutError:
                pass
            return predicate()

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

    # ---- injections ------------------------------------------------------------------

    def find_channel(self, ref):
        if isinstance(ref, int) and not isinstance(ref, bool):
            if 1 <= ref <= len(self.channels):
                return self.channels[ref - 1]
            return None
        for c in self.channels:
            if c["channel"] == ref:
                return c
        return None

    async def publish(self, extra=None):
        entry = self.snapshot(extra)
        for pending in self.readers.values():
            pending.append(entry)
        await self.notify()

    def new_reader(self):
        reader = self.next_reader
        self.next_reader += 1
        self.readers[reader] = collections.deque(maxlen=MAX_PENDING_PER_READER)
        while len(self.readers) > MAX_READERS:
            self.readers.popitem(last=False)
        self.truth.event(self, "reader", id=reader)
        return reader

    # ---- alarms of the truth log (sim_truth) -------------------------------------------

    def channel_at(self, position):
        return self.channels[position - 1] if 1 <= position <= len(self.channels) else None

    def alarm_channels(self):
        """Channels that show video: analog inputs and network cameras that are online."""
        return [p for p, c in enumerate(self.channels, 1)
                if c["analog"] or c["connect_status"] == "Online"]

    def active_alarm(self, position):
        c = self.channel_at(position)
        if c is None:
            return None
        for kind in sim_truth.KINDS:
            if c[kind]:
                return kind
        return None

    def note_alarm(self, c, kind, on):
        """Sets one alarm of a channel; the truth log learns a change. A network camera without
        video is one the recorder no longer reaches: its connect status says so."""
        if c[kind] == on:
            return False
        c[kind] = on
        if kind == "videoloss" and not c["analog"]:
            c["connect_status"] = "Offline" if on else "Online"
        self.truth.transition(self, self.channels.index(c) + 1, kind, on)
        return True

    def tamper_element(self, c, on):
        return {"channel": c["channel"], "time": now_text(),
                "int_alarm": {"int_subtype": "Video_Tamper", "alarm_val": on}}

    async def set_alarm(self, position, kind, on):
        c = self.channel_at(position)
        if c is None or not self.note_alarm(c, kind, on):
            return
        await self.publish(self.tamper_element(c, on) if kind == "tamper" else None)

    # ---- HTTP ------------------------------------------------------------------------

    async def serve(self, reader, writer):
        self.connections.add(writer)
        self.accepted += 1
        generation = self.generation
        if self.tls is not None:
            if not await sim_http.accept_tls(writer, self.tls):
                # The client refused the certificate (or broke off): not a byte of HTTP came.
                self.counters["tls-refused"] += 1
                self.connections.discard(writer)
                writer.close()
                await self.notify()
                return
            self.counters["tls-accepted"] += 1

        async def respond(request):
            if not self.online or generation != self.generation:
                return None
            return await self.answer(request)
        try:
            await sim_http.serve_http(reader, writer, respond, answer_continue=True)
        finally:
            self.connections.discard(writer)

    def reply(self, status, body, headers=(), keep=True):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        all_headers = [("Server", "Webs"),
                       ("Content-Type", "application/json" if data[:1] == b"{" else "text/html")]
        all_headers.extend(headers)
        return status, all_headers, data, keep

    async def answer(self, request):
        method, path, headers, body = request
        keep = headers.get("connection", "").lower() != "close"
        if VERBOSE:
            sys.stderr.write("raysharp-sim %s: %s %s\n" % (self.address, method, path))
        if method != "POST":
            return self.reply(405, b"Method Not Allowed", keep=keep)
        entry = {"t": time.monotonic(), "path": path, "body": body.decode("latin-1"),
                 "authorization": sim_http.authorization_scheme(headers.get("authorization")),
                 "csrf": headers.get("x-csrftoken", ""), "cookie": headers.get("cookie", ""),
                 "content_length": headers.get("content-length"),
                 "content_type": headers.get("content-type", ""),
                 "connection": headers.get("connection", "")}
        self.counters[path] += 1
        self.log.append(entry)
        self.logged += 1
        await self.notify()
        generation = self.generation
        delay = self.delays.get(path, self.delays.get("*", 0))
        if delay and await self.wait_until(lambda: self.generation != generation, delay):
            return None
        if path == "/API/Login/Range":
            return self.reply(200, {"result": "success", "data": {
                "login_range": {"max_session": 8}, "default_password": False}}, keep=keep)
        if path == "/API/Web/Login":
            return await self.login(headers, keep)
        session = self.session_alive(headers)
        if not session:
            entry["status"] = "dead"
            if self.options["dead_session"] == "failed":
                return self.reply(200, {"result": "failed", "reason": "session invalid",
                                        "error_code": "-17"}, keep=keep)
            return self.reply(400, b"<html><body>400 Bad Request</body></html>", keep=keep)
        documents = {
            "/API/Login/DeviceInfo/Get": self.device_info,
            "/API/Login/ChannelInfo/Get": self.channel_info,
            "/API/StorageConfig/Disk/Get": self.disk_info,
            "/API/Login/Heartbeat": lambda: {"result": "success", "data": {"keep_alive": True}},
        }
        if path in documents:
            return self.reply(200, documents[path](), keep=keep)
        if path == "/API/Web/Logout":
            self.sessions.pop(session, None)
            return self.reply(200, {"result": "success"}, keep=keep)
        if path == "/API/Event/Check":
            return await self.event_check(body, keep)
        return self.reply(404, {"result": "failed", "reason": "not found"}, keep=keep)

    def session_alive(self, headers):
        token = headers.get("x-csrftoken", "")
        s = self.sessions.get(token)
        if not s:
            return None
        lifetime = self.options["session_lifetime"]
        if lifetime and time.monotonic() - s["created"] > lifetime:
            del self.sessions[token]
            return None
        if s["cookie"] and ("session=" + s["cookie"]) not in headers.get("cookie", ""):
            return None
        return token

    def challenge(self, keep):
        nonce = secrets.token_hex(16)
        self.nonces[nonce] = time.monotonic()
        while len(self.nonces) > 256:
            self.nonces.popitem(last=False)
        value = 'Digest realm="Recorder", qop="auth", nonce="%s", opaque="%s", algorithm=%s' % (
            nonce, secrets.token_hex(8), self.options["digest_algorithm"])
        return self.reply(401, b"<html><body>401 Unauthorized</body></html>",
                          [("WWW-Authenticate", value)], keep)

    async def login(self, headers, keep):
        fields = sim_http.parse_digest(headers.get("authorization"))
        if not fields:
            return self.challenge(keep)
        if time.monotonic() < self.locked_until:
            return self.reply(401, {"result": "failed", "reason": "account locked",
                                    "error_code": "-24"}, keep=keep)
        if self.locked_until:
            self.locked_until = 0.0
            self.failed_logins = 0
        algorithm = self.options["digest_algorithm"]
        user, password = self.config["user"], self.config["password"]
        ha1 = digest_hash(algorithm, "%s:%s:%s" % (user, fields.get("realm", ""), password))
        ha2 = digest_hash(algorithm, "POST:%s" % fields.get("uri", ""))
        expected = digest_hash(algorithm, ":".join([
            ha1, fields.get("nonce", ""), fields.get("nc", ""), fields.get("cnonce", ""),
            fields.get("qop", ""), ha2]))
        good = (fields.get("nonce") in self.nonces and fields.get("username") == user and
                fields.get("qop") == "auth" and fields.get("response") == expected)
        if not good:
            self.failed_logins += 1
            self.counters["login-failed"] += 1
            if self.failed_logins >= self.options["lock_after"]:
                self.locked_until = time.monotonic() + self.options["lock_seconds"]
            await self.notify()
            return self.challenge(keep)
        self.failed_logins = 0
        token = secrets.token_hex(16)
        cookie = secrets.token_hex(12) if self.options["session_cookie"] else ""
        self.sessions[token] = {"cookie": cookie, "created": time.monotonic()}
        self.counters["login-ok"] += 1
        await self.notify()
        extra = [("X-csrftoken", token)] if self.options["csrf_header"] else []
        if cookie:
            extra.append(("Set-Cookie", "session=%s; path=/; HttpOnly" % cookie))
        return self.reply(200, {"result": "success", "data": {
            "session_timeout": 300, "default_password": False,
            "password_expired": False}}, extra, keep)

    async def event_check(self, body, keep):
        reader = None
        if body:
            try:
                reader = int(json.loads(body)["data"]["reader_id"])
            except (ValueError, KeyError, TypeError):
                return self.reply(200, {"result": "failed", "reason": "bad request"}, keep=keep)
        if reader is None or reader not in self.readers:
            self.poll_after_outage = False
            reader = self.new_reader()
            return self.reply(200, {"result": "success", "data": {
                "reader_id": reader, "sequence": 0, "lost_event": False}}, keep=keep)
        if self.poll_after_outage:
            self.poll_after_outage = False
            self.truth.event(self, "polled", reader=reader)
        generation = self.generation
        pending = self.readers[reader]
        if not self.options["immediate_events"]:
            await self.wait_until(lambda: bool(pending) or self.generation != generation or
                                  reader not in self.readers, self.options["hold"])
        if self.generation != generation:
            return None
        if pending:
            entry = pending.popleft()
        elif self.options["immediate_events"]:
            entry = self.snapshot()
        else:
            entry = None
        data = {"reader_id": reader, "sequence": 0, "lost_event": False}
        if entry is not None:
            data["alarm_list"] = [entry]
        return self.reply(200, {"result": "success", "data": data}, keep=keep)

    def stats(self, since):
        first = self.logged - len(self.log)
        return {"address": self.address, "port": self.port, "counters": dict(self.counters),
                "failed_logins": self.failed_logins,
                "locked": time.monotonic() < self.locked_until, "sessions": len(self.sessions),
                "readers": list(self.readers.keys()), "online": self.online,
                "connections": self.accepted, "now": time.monotonic(), "tls_key": self.tls_key,
                "requests": list(self.log)[max(0, since - first):] if since >= 0 else []}


class Sim(sim_http.RecorderSet):
    def __init__(self, args, config, options, truth):
        super().__init__()
        self.args = args
        self.config = config
        self.options = options
        self.truth = truth

    async def start(self):
        log_size = max(MIN_LOG, MAX_LOG // self.args.recorders)
        context, key = sim_http.tls_of(self.args, self.args.host)

        def make(index, address, port):
            rec = Recorder(index, address, port, self.config, self.options, log_size, self.truth)
            rec.tls, rec.tls_key = context, key
            return rec
        await self.open_recorders(self.args.host, self.args.port, self.args.recorders, make)
        if self.args.random_alarms is not None:
            sim_truth.start_random(self, {"recorder": "all", "seed": self.args.random_alarms})


# ---- control ---------------------------------------------------------------------------

def channel_of(rec, args):
    c = rec.find_channel(args["channel"])
    if c is None:
        raise ValueError("no channel %r" % (args["channel"],))
    return c


async def set_channel(sim, args, key, value):
    # When the first recorder raised the change, on the monotonic clock other processes share:
    # a bench measures from here, not from its own control request.
    raised_at = None
    for rec in sim.selected(args):
        c = channel_of(rec, args)
        if key in sim_truth.KINDS:
            rec.note_alarm(c, key, value)
        else:
            c[key] = value
        if raised_at is None:
            raised_at = time.monotonic()
        await rec.publish()
    return {"raised_at": raised_at} if raised_at is not None else {}


def cmd_motion(sim, args):
    return set_channel(sim, args, "motion", bool(args.get("on", True)))


def cmd_videoloss(sim, args):
    return set_channel(sim, args, "videoloss", bool(args.get("on", True)))


def cmd_connect(sim, args):
    return set_channel(sim, args, "connect_status", str(args["status"]))


async def cmd_tamper(sim, args):
    on = bool(args.get("on", True))
    for rec in sim.selected(args):
        c = channel_of(rec, args)
        if args.get("subtype", "Video_Tamper") == "Video_Tamper":
            rec.note_alarm(c, "tamper", on)
        await rec.publish({"channel": c["channel"], "time": now_text(),
                           "int_alarm": {"int_subtype": args.get("subtype", "Video_Tamper"),
                                         "alarm_val": on}})
    return {}


def cmd_channels(sim, args):
    for rec in sim.selected(args):
        rec.channels = [Recorder._channel(c) for c in args["channels"]]
        for key in ("channel_num", "sys_channel_num"):
            if key in args:
                rec.config[key] = int(args[key])
    return {}


def cmd_disks(sim, args):
    for rec in sim.selected(args):
        rec.disks = [dict(d) for d in args["disks"]]
    return {}


def cmd_disk(sim, args):
    for rec in sim.selected(args):
        for d in rec.disks:
            if d.get("id") == args["id"]:
                d.update({k: v for k, v in args.items() if k not in ("id", "recorder")})
                break
        else:
            raise ValueError("no disk %r" % (args["id"],))
    return {}


async def cmd_offline(sim, args):
    for rec in sim.selected(args):
        if rec.online:
            sim.truth.event(rec, "down", why="offline")
        await rec.go_offline()
    return {}


async def cmd_online(sim, args):
    for rec in sim.selected(args):
        await rec.go_online()
    return {"port": sim.selected(args)[0].port}


async def cmd_reboot(sim, args):
    seconds = float(args.get("seconds", 1.0))
    if seconds < 0:
        raise ValueError("seconds must not be negative")
    for rec in sim.selected(args):
        await rec.reboot(seconds)
    return {}


def cmd_delay(sim, args):
    seconds = float(args.get("seconds", 0))
    for rec in sim.selected(args):
        if seconds:
            rec.delays[args.get("path", "*")] = seconds
        else:
            rec.delays.pop(args.get("path", "*"), None)
    return {}


def cmd_expire(sim, args):
    for rec in sim.selected(args):
        rec.sessions.clear()
    return {}


async def cmd_set(sim, args):
    for rec in sim.selected(args):
        for key, value in args.items():
            if key == "recorder":
                continue
            if key not in rec.options:
                raise KeyError(key)
            rec.options[key] = type(rec.options[key])(value)
        await rec.notify()
    return {}


def cmd_password(sim, args):
    for rec in sim.selected(args):
        rec.config["password"] = str(args["password"])
        rec.failed_logins = 0
        rec.locked_until = 0.0
    return {}


def cmd_stats(sim, args):
    since = int(args.get("since", 0))
    if args.get("recorder") != "all":
        return sim.recorder(args).stats(since)
    counters = collections.Counter()
    for rec in sim.recorders:
        counters.update(rec.counters)
    return {"counters": dict(counters), "recorders": len(sim.recorders),
            "sessions": sum(len(r.sessions) for r in sim.recorders),
            "online": sum(1 for r in sim.recorders if r.online),
            "connections": sum(r.accepted for r in sim.recorders), "now": time.monotonic()}


async def cmd_wait(sim, args):
    """Waits until the counter `path` of the recorder reaches `count`, at most `timeout` s."""
    rec = sim.recorder(args)
    path, count = args["path"], int(args["count"])
    reached = await rec.wait_until(lambda: rec.counters[path] >= count,
                                   float(args.get("timeout", 10)))
    return {"ok": bool(reached), "count": rec.counters[path]}


def cmd_certificate(sim, args):
    return sim_http.change_certificates(sim.selected(args), args)


def cmd_quit(sim, args):
    asyncio.get_running_loop().call_later(0.05, os._exit, 0)
    return {}


COMMANDS = {
    "motion": cmd_motion, "videoloss": cmd_videoloss, "connect": cmd_connect,
    "tamper": cmd_tamper, "channels": cmd_channels, "disks": cmd_disks, "disk": cmd_disk,
    "offline": cmd_offline, "online": cmd_online, "reboot": cmd_reboot, "delay": cmd_delay,
    "expire": cmd_expire, "set": cmd_set, "password": cmd_password, "stats": cmd_stats,
    "wait": cmd_wait, "random": sim_truth.start_random, "clear": sim_truth.clear_all,
    "certificate": cmd_certificate, "quit": cmd_quit,
}


async def main_async(args, config, options, truth):
    sim = Sim(args, config, options, truth)
    await sim.start()
    control = await asyncio.start_server(sim_http.control_server(COMMANDS, sim), "127.0.0.1",
                                         args.control_port, limit=sim_http.MAX_HEAD)
    lines = ["recorder %d api=%s:%d%s" % (r.index, r.address, r.port,
                                           " key=SHA256:" + r.tls_key if r.tls_key else "")
             for r in sim.recorders]
    first = sim.recorders[0]
    lines.append("raysharp-sim api=%s:%d control=127.0.0.1:%d recorders=%d" % (
        first.address, first.port, control.sockets[0].getsockname()[1], len(sim.recorders)))
    print("\n".join(lines), flush=True)
    asyncio.get_running_loop().create_task(sim_http.watch_parent(os.getppid()))
    async with control:
        await control.serve_forever()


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
    p.add_argument("--recorders", type=at_least(1, int), default=1,
                   help="how many recorders (default 1)")
    p.add_argument("--host", default="127.0.0.1",
                   help="loopback address of the first recorder; the others follow it (127.0.0.1)")
    p.add_argument("--port", type=port_number, default=0,
                   help="API port of every recorder (0: a free one, shared where possible)")
    p.add_argument("--control-port", type=port_number, default=0,
                   help="control port on 127.0.0.1 (0: any free port)")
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
    p.add_argument("--truth-log", metavar="FILE",
                   help="append every alarm transition and outage to FILE (JSON lines)")
    p.add_argument("--random-alarms", metavar="SEED",
                   help="raise and clear random alarms on every recorder from the start")
    p.add_argument("--verbose", action="store_true", help="log requests to standard error")
    sim_http.add_tls_arguments(p)
    args = p.parse_args()
    sim_http.check_tls_arguments(p, args)
    try:
        host = ipaddress.IPv4Address(args.host)
    except ValueError:
        p.error("--host '%s' is not an IPv4 address" % args.host)
    if args.recorders > 1 and not host.is_loopback:
        p.error("several recorders need a loopback --host")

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
    options = {
        "immediate_events": args.immediate_events,
        "hold": args.hold,
        "dead_session": args.dead_session,
        "session_cookie": not args.no_session_cookie,
        "session_lifetime": args.session_lifetime,
        "lock_after": args.lock_after,
        "lock_seconds": args.lock_seconds,
        "digest_algorithm": args.digest_algorithm,
        "csrf_header": True,
    }
    global VERBOSE
    VERBOSE = args.verbose
    try:
        truth = sim_truth.TruthLog(args.truth_log)
    except OSError as error:
        p.error("cannot open the truth log %s: %s" % (args.truth_log, error.strerror or error))
    sim_http.raise_file_limit()
    try:
        asyncio.run(main_async(args, config, options, truth))
    except (OSError, OverflowError) as error:
        print("raysharp-sim: cannot listen on %s: %s" % (args.host, error), file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
