"""What the recorder simulators share for a delivery audit: the truth log (one JSON line per
alarm transition and per recorder outage, with its wall-clock time) and seeded random alarms
raised and cleared on random channels.

A recorder that takes part provides:
    index, address, online      its number, loopback address and whether it answers
    alarm_channels()            the 1-based channels random alarms may use
    active_alarm(channel)       the kind on that channel ("motion", "videoloss", "tamper") or None
    async set_alarm(channel, kind, on)   changes the state, writes the truth, tells subscribers
"""

import asyncio
import json
import random
import sys
import time

KINDS = ("motion", "videoloss", "tamper")

DEFAULT_RANDOM = {
    "rate": 0.2,           # raises per second per recorder (exponential gaps)
    "short_share": 0.3,    # share of alarms drawn from the short range
    "short": [0.2, 4.0],   # seconds an alarm lasts, short range
    "long": [10.0, 40.0],  # seconds an alarm lasts, long range
    "kinds": list(KINDS),
}


class TruthLog:
    """Appends one line per fact to a file; does nothing without one. A write that fails ends
    the log (with one line on standard error) so an audit cannot read a log with holes as whole:
    `ok` turns false."""

    def __init__(self, path=None):
        self.file = None
        self.ok = True
        if path:
            self.file = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, rec, **fields):
        if self.file is None:
            return
        line = {"ts_ms": int(time.time() * 1000), "recorder": rec.index, "address": rec.address}
        line.update(fields)
        try:
            self.file.write(json.dumps(line, separators=(",", ":")) + "\n")
        except OSError as error:
            sys.stderr.write("truth log: %s; no more lines are written\n" % error)
            self.ok = False
            self.file = None

    def transition(self, rec, channel, kind, on):
        self.write(rec, channel=channel, kind=kind, on=bool(on))

    def event(self, rec, name, **fields):
        self.write(rec, event=name, **fields)


def random_settings(args):
    """The generator's settings from a control command's arguments over the defaults;
    ValueError for a value that cannot work."""
    settings = dict(DEFAULT_RANDOM)
    for key in DEFAULT_RANDOM:
        if key in args:
            settings[key] = args[key]
    rate = float(settings["rate"])
    share = float(settings["short_share"])
    ranges = [[float(v) for v in settings[k]] for k in ("short", "long")]
    kinds = [str(k) for k in settings["kinds"]]
    if rate <= 0 or not 0 <= share <= 1:
        raise ValueError("rate must be positive and short_share from 0 to 1")
    if any(len(r) != 2 or not 0 < r[0] <= r[1] for r in ranges):
        raise ValueError("short and long are [min, max] seconds, 0 < min <= max")
    if not kinds or any(k not in KINDS for k in kinds):
        raise ValueError("kinds must be some of %s" % ", ".join(KINDS))
    return {"rate": rate, "short_share": share, "short": ranges[0], "long": ranges[1],
            "kinds": kinds}


class RandomAlarms:
    """Random alarms on one recorder. The draws come from a generator seeded with the seed and
    the recorder's index, so a run with the same seed raises the same alarms in the same order
    on every recorder, however the others are timed. A draw that finds its channel busy or the
    recorder down is skipped, not drawn again."""

    def __init__(self, rec, seed, settings):
        self.rec = rec
        self.settings = settings
        self.rng = random.Random("%s:%d" % (seed, rec.index))
        self.task = None
        self.ends = {}  # channel -> timer handle of the pending end

    def start(self):
        self.task = asyncio.get_running_loop().create_task(self.run())

    def stop(self):
        if self.task:
            self.task.cancel()
            self.task = None
        for handle in self.ends.values():
            handle.cancel()
        self.ends.clear()

    async def run(self):
        s = self.settings
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(self.rng.expovariate(s["rate"]))
            channels = self.rec.alarm_channels()
            if not channels:
                continue
            channel = channels[self.rng.randrange(len(channels))]
            kind = s["kinds"][self.rng.randrange(len(s["kinds"]))]
            low, high = s["short"] if self.rng.random() < s["short_share"] else s["long"]
            seconds = self.rng.uniform(low, high)
            if not self.rec.online or self.rec.active_alarm(channel) is not None:
                continue
            await self.rec.set_alarm(channel, kind, True)
            self.ends[channel] = loop.call_later(seconds, self.end, channel, kind)

    def end(self, channel, kind):
        self.ends.pop(channel, None)
        # Cleared meanwhile (a reboot, the clear command): that alarm has ended already.
        if self.rec.active_alarm(channel) == kind:
            asyncio.get_running_loop().create_task(self.rec.set_alarm(channel, kind, False))


async def clear_alarms(rec):
    """Ends every alarm of the recorder as its own transition."""
    for channel in range(1, 65):
        kind = rec.active_alarm(channel)
        if kind is not None:
            await rec.set_alarm(channel, kind, False)


def start_random(sim, args):
    """The control command `random`: {"on": false} stops the generator of the selected
    recorders, otherwise it (re)starts it with "seed" and the settings."""
    recorders = sim.selected(args)
    for rec in recorders:
        if rec.random_alarms:
            rec.random_alarms.stop()
            rec.random_alarms = None
    if not args.get("on", True):
        return {"running": 0}
    settings = random_settings(args)
    seed = args.get("seed", 1)
    for rec in recorders:
        rec.random_alarms = RandomAlarms(rec, seed, settings)
        rec.random_alarms.start()
    return {"running": len(recorders)}


async def clear_all(sim, args):
    """The control command `clear`: stops random alarms and ends every alarm of the selected
    recorders; says whether the truth log is whole."""
    for rec in sim.selected(args):
        if rec.random_alarms:
            rec.random_alarms.stop()
            rec.random_alarms = None
        await clear_alarms(rec)
    return {"truth_ok": sim.truth.ok}
