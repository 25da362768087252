#!/usr/bin/env python3
"""Recorders of the Uniview LAPI family, for tests, benchmarks and the demo.

One process serves any number of recorders, each on its own loopback address (127.0.0.2,
127.0.0.3, ...), from a single event loop: an idle simulator costs next to nothing. Every
recorder answers the LAPI with HTTP Digest (MD5, qop "auth", numeric nonces) and pushes its
alarms to its subscribers from its own address. A control interface on 127.0.0.1 raises and
clears alarms, changes channels and disks, reboots recorders, makes nonces stale and switches
the quirks real recorders have. Standard output names the addresses, one line per recorder,
then the control port:

    recorder 0 api=127.0.0.2:41234
    uniview-sim control=127.0.0.1:41235 recorders=1

See README.md beside this file for the documents, the quirks and the control commands.
"""

import argparse
import asyncio
import base64
import collections
import copy
import hashlib
import ipaddress
import json
import os
import random
import sys
import time
import urllib.parse

# The shared modules lie beside this program (build/bin), in tools/sim-support (the source tree)
# or in share/zel-station-tools (installed).
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[1:1] = [os.path.join(_HERE, "..", "sim-support"),
                 os.path.join(_HERE, "..", "share", "zel-station-tools")]
import sim_http  # noqa: E402
import sim_truth  # noqa: E402
from sim_http import parse_digest, serve_http  # noqa: E402

SUBSCRIPTION_PATH = "/LAPI/V1.0/System/Event/Subscription"
ALARM_PATH = "/LAPI/V1.0/System/Event/Notification/Alarm"
DEVICE_PATH = "/LAPI/V1.0/System/DeviceInfo"
CHANNELS_PATH = "/LAPI/V1.0/Channels/System/ChannelDetailInfos"
STORAGE_PATH = "/LAPI/V1.0/Storage/Containers/DetailInfos"
OLD_STORAGE_PATH = "/LAPI/V1.0/Storage/Containers"

MAX_LOG = 1000
FIRST_SUBSCRIPTION_ID = 65280
PUSH_TIMEOUT = 5.0

# The pushed alarm types of the truth log's kinds: (kind, on) -> AlarmType and back.
ALARM_TYPES = {("motion", True): "MotionAlarmOn", ("motion", False): "MotionAlarmOff",
               ("videoloss", True): "VideoLossAlarmOn", ("videoloss", False): "VideoLossAlarmOff",
               ("tamper", True): "MaskImageAlarmOn", ("tamper", False): "MaskImageAlarmOff"}
ALARM_KINDS = {text: key for key, text in ALARM_TYPES.items()}
# OffReason of a channel whose camera sends no video.
VIDEO_LOSS_REASON = 6

CODE_TEXT = {0: "Succeed", 1: "General Error", 3: "Not Authorized", 4: "Not Supported",
             5: "Resource Not Exist", 6: "Resource Full"}

DEFAULT_OPTIONS = {
    "subscription_url_with_id": True,   # ResponseURL of a subscription ends in "/<id>"
    "malformed_subscription": False,    # comma before a closing brace, last brace missing
    "data_null": True,                  # "Data": "null" where there is nothing to say
    "push_form": "form",                # "json", "form" ("Json=...") or "urlencoded"
    "push_host_header": False,          # pushes carry a Host header
    "push_style": "recorder",           # "camera": no AlarmSrcID, TimeStamp as text
    "stale_nonce": "599",               # "599" (ResponseCode 3, no new challenge) or "401"
    "old_storage": False,               # only /Storage/Containers with LocalHDDs
    "odd_status": False,                # success with HTTP 599, refusals with 200
    "auth": "digest",                   # "digest" or "basic"
    "max_subscriptions": 16,
    "pad_bytes": 0,                     # extra bytes in every document
}

DEFAULT_CONFIG = {
    "user": "admin",
    "password": "sim-pass-2",
    "device": {
        "ID": 1, "DeviceType": 2, "DeviceCode": 18, "DeviceName": "NVR-Sim",
        "DeviceModel": "NVR302-16S", "SerialNumber": "210235C3EF3204000123",
        "FirmwareVersion": "NVR-B3601.16.10.240115", "HardwareID": "A",
        "UbootVersion": "U-1.1", "Manufacturer": "Sim",
        "BuildDate": {"Year": 2024, "Month": 1, "Day": 15, "Hour": "10", "Minute": "07"},
    },
    "channels": [
        {"ID": 1, "Name": "Gate", "Status": 1, "OffReason": 0},
        {"ID": 2, "Name": "Yard", "Status": 1, "OffReason": 0},
        {"ID": 3, "Name": "Dock", "Status": 0, "OffReason": 6},
        {"ID": 4, "Name": "", "Status": 2, "OffReason": 1},
    ],
    "disks": [
        {"ID": 1, "TotalCapacity": 3815447, "RemainCapacity": 1203344, "Status": 3,
         "Property": 0, "Manufacturer": "ST4000VX007"},
        {"ID": 2, "TotalCapacity": 1907729, "RemainCapacity": 907729, "Status": 4,
         "Property": 0, "Manufacturer": "WD20PURZ"},
        {"ID": 3, "TotalCapacity": 0, "RemainCapacity": 0, "Status": 0, "Property": 255},
    ],
}


def log(args, text):
    if args.verbose:
        sys.stderr.write("uniview-sim: " + text + "\n")


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


class Recorder:
    """One simulated recorder: its documents, sessions, subscriptions and counters."""

    def __init__(self, sim, index, address, port, config):
        self.sim = sim
        self.index = index
        self.address = address
        self.port = port
        self.config = copy.deepcopy(config)
        self.options = dict(sim.options)
        self.server = None
        self.online = False
        self.generation = 0
        self.connections = set()
        self.nonces = collections.OrderedDict()  # nonce -> stale
        self.subscriptions = {}  # id -> {"ip", "port", "type", "duration", "expires"}
        self.next_id = sim.args.first_subscription_id
        self.counters = collections.Counter()
        self.requests = collections.deque(maxlen=MAX_LOG)
        self.pushes = collections.deque(maxlen=MAX_LOG)
        self.request_count = 0
        self.push_count = 0
        self.delays = {}
        self.refusals = {}  # path -> [requests still to refuse, ResponseCode]
        self.changed = asyncio.Event()
        self.push_seq = 0
        self.reboot_task = None
        self.accepted = 0
        self.alarms = set()  # (channel, kind) of the alarms that are on
        self.random_alarms = None
        self.tls = None  # the server TLS context with --tls
        self.tls_key = None  # the SHA-256 of its certificate's public key

    # ---- life ------------------------------------------------------------------------

    async def open(self):
        self.server = await asyncio.start_server(self.serve, self.address, self.port,
                                                 limit=sim_http.MAX_HEAD, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        self.online = True

    def go_down(self):
        self.online = False
        self.generation += 1
        sim_http.drop_listener(self)
        self.subscriptions.clear()
        self.nonces.clear()
        self.bump("reboot")
        self.sim.truth.event(self, "down", why="reboot")
        # Motion and tamper end with the reboot, and nothing reports it; video loss stays.
        for channel, kind in sorted(self.alarms):
            if kind != "videoloss":
                self.note_alarm(channel, kind, False)

    async def come_back(self, seconds):
        await asyncio.sleep(seconds)
        if await sim_http.reopen_listener(self):
            self.bump("online")
            self.sim.truth.event(self, "up")

    def bump(self, counter):
        self.counters[counter] += 1
        self.changed.set()
        self.changed = asyncio.Event()

    # ---- documents -------------------------------------------------------------------

    def padded(self, data):
        pad = self.options["pad_bytes"]
        if pad and isinstance(data, dict):
            data = dict(data)
            data["Padding"] = "x" * pad
        return data

    def device_data(self):
        return self.padded(self.config["device"])

    def channels_data(self):
        channels = self.config["channels"]
        return self.padded({"Nums": len(channels), "DetailInfos": channels})

    def storage_data(self, old):
        disks = self.config["disks"]
        data = {"SDNum": 0, "SDList": [], "ArrayNum": 0, "ArrayList": [],
                "ExtendCabinet1HDDNum": 0, "ExtendCabinet1HDDList": [],
                "ExtendCabinet2HDDNum": 0, "ExtendCabinet2HDDList": [],
                "NASNum": 0, "NASList": [], "eSATANum": 0, "eSATAList": []}
        if old:
            data = {"LocalHDDNums": len(disks), "LocalHDDs": disks}
        else:
            data["LocalHDDNum"] = len(disks)
            data["LocalHDDList"] = disks
        return self.padded(data)

    def live_subscriptions(self):
        now = time.monotonic()
        for sid in [s for s, sub in self.subscriptions.items() if sub["expires"] <= now]:
            del self.subscriptions[sid]
        return self.subscriptions

    # ---- HTTP ------------------------------------------------------------------------

    async def serve(self, reader, writer):
        self.connections.add(writer)
        self.accepted += 1
        generation = self.generation
        if self.tls is not None:
            if not await sim_http.accept_tls(writer, self.tls):
                # The client refused the certificate (or broke off): not a byte of HTTP came.
                self.connections.discard(writer)
                writer.close()
                self.bump("tls-refused")
                return
            self.bump("tls-accepted")

        async def respond(request):
            if not self.online or generation != self.generation:
                return None
            return await self.answer(request, generation)
        try:
            await serve_http(reader, writer, respond)
        finally:
            self.connections.discard(writer)

    async def answer(self, request, generation):
        method, target, headers, body = request
        path = target.split("?", 1)[0]
        keep = headers.get("connection", "").lower() != "close"
        entry = {"t": time.monotonic(), "method": method, "path": path,
                 "body": body.decode("latin-1"),
                 "content_type": headers.get("content-type"),
                 "expect": headers.get("expect"), "user_agent": headers.get("user-agent"),
                 "cookie": headers.get("cookie"), "authorization": None,
                 "nonce": None}
        self.request_count += 1
        self.requests.append(entry)
        self.bump(method + " " + path)

        auth = self.check_auth(method, target, headers.get("authorization"), entry)
        if auth == "challenge":
            entry["auth"] = "challenge"
            self.bump("challenge")
            return (401, self.challenge_headers(stale=False),
                    b"<html><body>401 Unauthorized</body></html>", keep)
        if auth == "stale":
            entry["auth"] = "stale"
            self.bump("stale")
            if self.options["stale_nonce"] == "401":
                return (401, self.challenge_headers(stale=True),
                        b"<html><body>401 Unauthorized</body></html>", keep)
            return self.lapi(path, 3, None, entry) + (keep,)
        entry["auth"] = "ok"

        delay = self.delays.get(path, self.delays.get("*", 0))
        if delay:
            await asyncio.sleep(delay)
            if generation != self.generation:
                return None, None, None, False

        refusal = self.refusals.get(path)
        if refusal and refusal[0] > 0:
            refusal[0] -= 1
            self.bump("refused")
            return self.lapi(path, refusal[1], None, entry) + (keep,)

        status, hdrs, payload = self.route(method, path, body, entry)
        return status, hdrs, payload, keep

    def check_auth(self, method, target, header, entry):
        if self.options["auth"] == "basic":
            expected = "Basic " + base64.b64encode(
                ("%s:%s" % (self.config["user"], self.config["password"])).encode()).decode()
            entry["authorization"] = "basic" if header else None
            return "ok" if header == expected else "challenge"
        fields = parse_digest(header)
        if not fields:
            return "challenge"
        entry["authorization"] = "digest"
        nonce = fields.get("nonce", "")
        entry["nonce"] = nonce
        entry["nc"] = fields.get("nc")
        if nonce not in self.nonces:
            return "challenge"
        user, password = self.config["user"], self.config["password"]
        ha1 = md5("%s:%s:%s" % (user, fields.get("realm", ""), password))
        ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
        expected = md5(":".join([ha1, nonce, fields.get("nc", ""), fields.get("cnonce", ""),
                                 fields.get("qop", ""), ha2]))
        good = (fields.get("username") == user and fields.get("qop") == "auth" and
                fields.get("uri") == target and fields.get("response") == expected)
        if not good:
            return "challenge"
        if self.nonces[nonce]:
            return "stale"
        return "ok"

    def challenge_headers(self, stale):
        if self.options["auth"] == "basic":
            return [("WWW-Authenticate", 'Basic realm="NVR"')]
        nonce = str(random.randrange(10 ** 9, 10 ** 10))
        self.nonces[nonce] = False
        while len(self.nonces) > 64:
            self.nonces.popitem(last=False)
        value = 'Digest realm="NVR", qop="auth", nonce="%s", algorithm=MD5' % nonce
        if stale:
            value += ", stale=true"
        return [("WWW-Authenticate", value)]

    def lapi(self, url, code, data, entry, malformed=False):
        """An answer envelope: (HTTP status, headers, body)."""
        response = {"ResponseURL": url, "CreatedID": -1, "ResponseCode": code,
                    "SubResponseCode": 0, "ResponseString": CODE_TEXT.get(code, "Error"),
                    "StatusCode": code, "StatusString": CODE_TEXT.get(code, "Error")}
        if data is None:
            response["Data"] = "null" if self.options["data_null"] else {}
        else:
            response["Data"] = data
        text = json.dumps({"Response": response}, separators=(",", ":"))
        if malformed and text.endswith("}}}"):
            text = text[:-3] + ",}}"
        if code == 0:
            status = 599 if self.options["odd_status"] else 200
        elif code == 3:
            status = 599
        else:
            status = 200 if self.options["odd_status"] else 400
        entry["status"] = status
        entry["response_code"] = code
        return status, [("Content-Type", "application/json")], text.encode()

    def route(self, method, path, body, entry):
        if method == "GET" and path == DEVICE_PATH:
            self.bump("device")
            return self.lapi(path, 0, self.device_data(), entry)
        if method == "GET" and path == CHANNELS_PATH:
            self.bump("channels")
            return self.lapi(path, 0, self.channels_data(), entry)
        if method == "GET" and path == STORAGE_PATH:
            self.bump("storage")
            if self.options["old_storage"]:
                return self.lapi(path, 4, None, entry)
            return self.lapi(path, 0, self.storage_data(False), entry)
        if method == "GET" and path == OLD_STORAGE_PATH:
            self.bump("old-storage")
            if not self.options["old_storage"]:
                return self.lapi(path, 4, None, entry)
            return self.lapi(path, 0, self.storage_data(True), entry)
        if method == "POST" and path == SUBSCRIPTION_PATH:
            return self.subscribe(path, body, entry)
        if path.startswith(SUBSCRIPTION_PATH + "/") and method in ("PUT", "DELETE"):
            return self.renew_or_end(method, path, body, entry)
        self.bump("unknown")
        return self.lapi(path, 4, None, entry)

    def subscribe(self, path, body, entry):
        self.bump("subscribe")
        try:
            request = json.loads(body)
            ip = str(request["IPAddress"])
            port = int(request["Port"])
            duration = int(request["Duration"])
            kind = int(request.get("Type", 0))
        except (ValueError, KeyError, TypeError):
            return self.lapi(path, 1, None, entry)
        if duration <= 0 or not 0 < port < 65536:
            return self.lapi(path, 1, None, entry)
        if len(self.live_subscriptions()) >= self.options["max_subscriptions"]:
            return self.lapi(path, 6, None, entry)
        sid = self.next_id
        self.next_id += 1
        # A recorder sends a subscriber's next push only once the previous one was answered.
        self.subscriptions[sid] = {"ip": ip, "port": port, "type": kind, "duration": duration,
                                   "expires": time.monotonic() + duration, "turn": asyncio.Lock()}
        self.sim.truth.event(self, "subscribed", id=sid, ip=ip, port=port)
        url = "%s/%d" % (path, sid) if self.options["subscription_url_with_id"] else path
        now = int(time.time())
        data = {"ID": sid, "Reference": "%s/%d" % (path, sid), "CurrentTime": now,
                "TerminationTime": now + duration}
        return self.lapi(url, 0, data, entry, malformed=self.options["malformed_subscription"])

    def renew_or_end(self, method, path, body, entry):
        tail = path[len(SUBSCRIPTION_PATH) + 1:]
        sid = int(tail) if tail.isdigit() else -1
        subscription = self.live_subscriptions().get(sid)
        if method == "DELETE":
            self.bump("unsubscribe")
            if subscription is None:
                return self.lapi(path, 5, None, entry)
            del self.subscriptions[sid]
            return self.lapi(path, 0, None, entry)
        self.bump("renew")
        if subscription is None:
            return self.lapi(path, 5, None, entry)
        try:
            duration = int(json.loads(body)["Duration"])
        except (ValueError, KeyError, TypeError):
            return self.lapi(path, 1, None, entry)
        subscription["duration"] = duration
        subscription["expires"] = time.monotonic() + duration
        return self.lapi(path, 0, None if self.options["data_null"] else
                         {"ID": sid, "Duration": duration}, entry)

    # ---- pushes ----------------------------------------------------------------------

    def push_body(self, alarm_type, source, objects, raw):
        if raw is not None:
            return raw.encode("latin-1")
        self.push_seq += 1
        now = int(time.time())
        if self.options["push_style"] == "camera":
            document = {"Reference": SUBSCRIPTION_PATH + "/Subscribers/0",
                        "AlarmInfo": {"AlarmType": alarm_type, "TimeStamp": str(now),
                                      "AlarmSeq": self.push_seq}}
        else:
            info = {"AlarmType": alarm_type, "TimeStamp": now, "AlarmSrcType": 1,
                    "DeviceID": self.config["device"].get("SerialNumber", ""),
                    "RelatedID": "%d" % self.push_seq}
            if source is not None:
                info["AlarmSrcID"] = source
            document = {"Reference": SUBSCRIPTION_PATH + "/Subscribers/0",
                        "Seq": self.push_seq, "AlarmInfo": info,
                        "RelatedObjects": {"ObjectNum": len(objects), "ObjectList": objects}}
        text = json.dumps(document, separators=(",", ":"))
        form = self.options["push_form"]
        if form == "form":
            text = "Json=" + text
        elif form == "urlencoded":
            text = "Json=" + urllib.parse.quote(text, safe="")
        return text.encode("latin-1")

    def push(self, alarm_type, source=None, objects=(), raw=None):
        targets = list(self.live_subscriptions().items())
        if not self.online:
            return 0
        body = self.push_body(alarm_type, source, list(objects), raw)
        for sid, sub in targets:
            asyncio.get_running_loop().create_task(self.send_push(sid, sub, body, self.generation))
        return len(targets)

    async def send_push(self, sid, sub, body, generation):
        async with sub["turn"]:
            # Pushes still waiting when the recorder rebooted, or for a subscription that ended
            # meanwhile (deleted, expired, forgotten), are never sent.
            if generation == self.generation and sid in self.live_subscriptions():
                await self.send_push_now(sid, sub, body)

    async def send_push_now(self, sid, sub, body):
        head = "POST %s HTTP/1.1\r\n" % ALARM_PATH
        if self.options["push_host_header"]:
            head += "Host: %s:%d\r\n" % (sub["ip"], sub["port"])
        head += ("Content-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % len(body))
        record = {"t": time.monotonic(), "subscription": sid, "ip": sub["ip"],
                  "port": sub["port"], "body": body.decode("latin-1"), "status": None}
        self.push_count += 1
        self.pushes.append(record)
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                sub["ip"], sub["port"], local_addr=(self.address, 0)), PUSH_TIMEOUT)
            writer.write(head.encode("latin-1") + body)
            await writer.drain()
            writer.write_eof()  # devices half-close after sending
            answer = await asyncio.wait_for(reader.read(4096), PUSH_TIMEOUT)
            line = answer.split(b"\r\n", 1)[0].split()
            record["status"] = int(line[1]) if len(line) > 1 and line[1].isdigit() else None
            self.bump("push-sent")
        except (OSError, asyncio.TimeoutError, ValueError, UnicodeEncodeError):
            self.bump("push-failed")
        finally:
            if writer is not None:
                writer.close()


    # ---- alarms of the truth log (sim_truth) -------------------------------------------

    def channel_doc(self, channel):
        channels = self.config["channels"]
        return channels[channel - 1] if 1 <= channel <= len(channels) else None

    def alarm_channels(self):
        """Channels whose camera is online."""
        return [n for n, c in enumerate(self.config["channels"], 1) if c.get("Status") == 1]

    def active_alarm(self, channel):
        for kind in sim_truth.KINDS:
            if (channel, kind) in self.alarms:
                return kind
        return None

    def note_alarm(self, channel, kind, on):
        """Sets one alarm of a channel; the truth log learns a change. Video loss shows in the
        channel list too, as the reason the channel has no video."""
        if ((channel, kind) in self.alarms) == on:
            return False
        if on:
            self.alarms.add((channel, kind))
        else:
            self.alarms.discard((channel, kind))
        self.sim.truth.transition(self, channel, kind, on)
        doc = self.channel_doc(channel)
        if kind == "videoloss" and doc is not None:
            doc["OffReason"] = VIDEO_LOSS_REASON if on else 0
        return True

    async def set_alarm(self, channel, kind, on):
        if self.note_alarm(channel, kind, on):
            self.push(ALARM_TYPES[(kind, on)], channel)


class Sim(sim_http.RecorderSet):
    def __init__(self, args, config, options, truth):
        super().__init__()
        self.args = args
        self.config = config
        self.options = options
        self.truth = truth

    async def start(self):
        context, key = sim_http.tls_of(self.args, self.args.first_address)

        def make(index, address, port):
            rec = Recorder(self, index, address, port, self.config)
            rec.tls, rec.tls_key = context, key
            return rec
        await self.open_recorders(self.args.first_address, self.args.port, self.args.recorders,
                                  make)
        if self.args.random_alarms is not None:
            sim_truth.start_random(self, {"recorder": "all", "seed": self.args.random_alarms})


# ---- control ---------------------------------------------------------------------------

def cmd_push(sim, args):
    sent = 0
    raised_at = time.monotonic()
    alarm_type = str(args["type"])
    source = args.get("source")
    for rec in sim.selected(args):
        if alarm_type in ALARM_KINDS and isinstance(source, int) and args.get("raw") is None:
            kind, on = ALARM_KINDS[alarm_type]
            rec.note_alarm(source, kind, on)
        sent += rec.push(alarm_type, source, args.get("objects", []), args.get("raw"))
    # When the push left, on the monotonic clock other processes share.
    return {"subscribers": sent, "raised_at": raised_at}


def cmd_channels(sim, args):
    for rec in sim.selected(args):
        rec.config["channels"] = list(args["channels"])
    return {}


def cmd_disks(sim, args):
    for rec in sim.selected(args):
        rec.config["disks"] = list(args["disks"])
    return {}


def cmd_disk(sim, args):
    for rec in sim.selected(args):
        for disk in rec.config["disks"]:
            if disk.get("ID") == args["ID"]:
                disk.update({k: v for k, v in args.items() if k not in ("ID", "recorder")})
                break
        else:
            raise ValueError("no disk %r" % (args["ID"],))
    return {}


def cmd_device(sim, args):
    for rec in sim.selected(args):
        rec.config["device"].update({k: v for k, v in args.items() if k != "recorder"})
    return {}


def cmd_reboot(sim, args):
    seconds = float(args.get("seconds", 1.0))
    for rec in sim.selected(args):
        if rec.reboot_task and not rec.reboot_task.done():
            rec.reboot_task.cancel()
        rec.go_down()
        rec.reboot_task = asyncio.get_running_loop().create_task(rec.come_back(seconds))
    return {}


def cmd_stale(sim, args):
    for rec in sim.selected(args):
        for nonce in rec.nonces:
            rec.nonces[nonce] = True
    return {}


def cmd_forget(sim, args):
    for rec in sim.selected(args):
        rec.subscriptions.clear()
        if args.get("nonces"):
            rec.nonces.clear()
    return {}


def cmd_set(sim, args):
    for rec in sim.selected(args):
        for key, value in args.items():
            if key == "recorder":
                continue
            if key not in rec.options:
                raise KeyError(key)
            rec.options[key] = type(rec.options[key])(value)
    return {}


def cmd_credentials(sim, args):
    for rec in sim.selected(args):
        if "user" in args:
            rec.config["user"] = str(args["user"])
        if "password" in args:
            rec.config["password"] = str(args["password"])
    return {}


def cmd_delay(sim, args):
    seconds = float(args.get("seconds", 0))
    for rec in sim.selected(args):
        if seconds:
            rec.delays[args.get("path", "*")] = seconds
        else:
            rec.delays.pop(args.get("path", "*"), None)
    return {}


def cmd_refuse(sim, args):
    count = int(args.get("count", 1))
    code = int(args.get("code", 1))
    for rec in sim.selected(args):
        rec.refusals[str(args["path"])] = [count, code]
    return {}


def cmd_stats(sim, args):
    if args.get("recorder") == "all":
        counters = collections.Counter()
        for r in sim.recorders:
            counters.update(r.counters)
        return {"counters": dict(counters), "recorders": len(sim.recorders),
                "online": sum(1 for r in sim.recorders if r.online),
                "subscriptions": sum(len(r.live_subscriptions()) for r in sim.recorders),
                "connections": sum(r.accepted for r in sim.recorders), "now": time.monotonic()}
    rec = sim.recorder(args)
    now = time.monotonic()
    since = int(args.get("since", 0))
    push_since = int(args.get("push_since", 0))
    requests = list(rec.requests)
    first = rec.request_count - len(requests)
    pushes = list(rec.pushes)
    first_push = rec.push_count - len(pushes)
    return {"address": rec.address, "port": rec.port, "online": rec.online,
            "counters": dict(rec.counters), "request_count": rec.request_count,
            "push_count": rec.push_count, "tls_key": rec.tls_key,
            "subscriptions": [{"id": sid, "ip": s["ip"], "port": s["port"], "type": s["type"],
                               "duration": s["duration"], "remaining": s["expires"] - now}
                              for sid, s in rec.live_subscriptions().items()],
            "requests": requests[max(0, since - first):] if since >= 0 else [],
            "pushes": pushes[max(0, push_since - first_push):] if push_since >= 0 else []}


async def cmd_wait(sim, args):
    """Waits until the recorder's counter reaches count, at most timeout seconds."""
    rec = sim.recorder(args)
    counter, count = str(args["counter"]), int(args["count"])
    deadline = time.monotonic() + float(args.get("timeout", 10))
    while rec.counters[counter] < count:
        left = deadline - time.monotonic()
        if left <= 0:
            return {"ok": False, "count": rec.counters[counter]}
        try:
            await asyncio.wait_for(rec.changed.wait(), left)
        except asyncio.TimeoutError:
            pass
    return {"ok": True, "count": rec.counters[counter]}


def cmd_certificate(sim, args):
    return sim_http.change_certificates(sim.selected(args), args)


def cmd_quit(sim, args):
    asyncio.get_running_loop().call_later(0.05, os._exit, 0)
    return {}


COMMANDS = {
    "push": cmd_push, "channels": cmd_channels, "disks": cmd_disks, "disk": cmd_disk,
    "device": cmd_device, "reboot": cmd_reboot, "forget": cmd_forget, "stale": cmd_stale, "set": cmd_set,
    "credentials": cmd_credentials, "delay": cmd_delay, "refuse": cmd_refuse, "stats": cmd_stats,
    "wait": cmd_wait, "random": sim_truth.start_random, "clear": sim_truth.clear_all,
    "certificate": cmd_certificate,
    "quit": cmd_quit,
}


async def main_async(args, config, options, truth):
    sim = Sim(args, config, options, truth)
    await sim.start()
    control = await asyncio.start_server(sim_http.control_server(COMMANDS, sim), "127.0.0.1",
                                         args.control_port, limit=sim_http.MAX_HEAD)
    for rec in sim.recorders:
        print("recorder %d api=%s:%d%s" % (rec.index, rec.address, rec.port,
                                           " key=SHA256:" + rec.tls_key if rec.tls_key else ""))
    print("uniview-sim control=127.0.0.1:%d recorders=%d" % (
        control.sockets[0].getsockname()[1], len(sim.recorders)), flush=True)
    parent = os.getppid()
    asyncio.get_running_loop().create_task(sim_http.watch_parent(parent))
    async with control:
        await control.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--recorders", type=int, default=1, help="how many recorders (default 1)")
    p.add_argument("--first-address", default="127.0.0.2",
                   help="loopback address of the first recorder; the others follow it")
    p.add_argument("--port", type=int, default=0,
                   help="API port of every recorder (0: a free one, shared where possible)")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--first-subscription-id", type=int, default=FIRST_SUBSCRIPTION_ID,
                   help="id of a recorder's first subscription (default %d)" % FIRST_SUBSCRIPTION_ID)
    p.add_argument("--config", help="JSON file: user, password, device, channels, disks")
    p.add_argument("--user")
    p.add_argument("--password")
    for key, value in DEFAULT_OPTIONS.items():
        flag = "--" + key.replace("_", "-")
        if isinstance(value, bool):
            p.add_argument(flag, type=lambda v: v.lower() in ("1", "true", "on", "yes"),
                           default=value, metavar="on|off")
        else:
            p.add_argument(flag, type=type(value), default=value)
    p.add_argument("--truth-log", metavar="FILE",
                   help="append every alarm transition and outage to FILE (JSON lines)")
    p.add_argument("--random-alarms", metavar="SEED",
                   help="raise and clear random alarms on every recorder from the start")
    p.add_argument("--verbose", action="store_true")
    sim_http.add_tls_arguments(p)
    args = p.parse_args()
    sim_http.check_tls_arguments(p, args)
    if args.recorders < 1:
        p.error("--recorders must be at least 1")
    if not ipaddress.IPv4Address(args.first_address).is_loopback:
        p.error("--first-address must be a loopback address")

    config = copy.deepcopy(DEFAULT_CONFIG)
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config.update(json.load(f))
    if args.user is not None:
        config["user"] = args.user
    if args.password is not None:
        config["password"] = args.password
    options = {key: getattr(args, key) for key in DEFAULT_OPTIONS}

    try:
        truth = sim_truth.TruthLog(args.truth_log)
    except OSError as error:
        p.error("cannot open the truth log %s: %s" % (args.truth_log, error.strerror or error))
    sim_http.raise_file_limit()
    try:
        asyncio.run(main_async(args, config, options, truth))
    except OSError as error:
        print("uniview-sim: cannot start: %s" % error, file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
