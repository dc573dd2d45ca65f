"""The device's plain-JSON messages (no signature, no encryption) and the
trusted-time file, as a TAM operator or the normal-world client sees them:

    info_request("ta1", "sp1")          # {"GetTAInformationRequest": {...}}
    version_request()                   # {"GetTAVersonRequest": {}}
    calibrate_request(datetime(...))    # {"CalibrateSafetyTimeRequest": {...}}
    calibrate_now_request()             # the current time in the device's zone
    test_request("all")                 # {"TestRequest": {"testcase": "all"}}
    factory_reset_request()             # {"FactoryResetRequest": {}}
    answer(text, "GetTAInformationResponse")   # the inner object of an answer
    read_basetime(dev)                  # the stored calibration (Basetime)

The device keeps its calendar in UTC+8: a calibration names the local date
and time there, with months counted from 0.
"""
import datetime as _dt
import json
import os
import struct
from dataclasses import dataclass

from .sd_extra import FileStore
from .util import KitError

DEVICE_ZONE = _dt.timezone(_dt.timedelta(hours=8))
TEST_NAMES = ["jose_test", "mbedtls test", "fts_test", "heap test ", "time_unit_test",
              "dm_sd_unit_test", "reset"]


def info_request(taid, spid, ver="1.0", **members):
    """GetTAInformationRequest; None leaves a member out."""
    value = {k: v for k, v in (("ver", ver), ("taid", taid), ("spid", spid)) if v is not None}
    value.update(members)
    return {"GetTAInformationRequest": value}


def version_request(value=None):
    return {"GetTAVersonRequest": {} if value is None else value}


def calibrate_fields(when):
    """The six members for a datetime (taken in the device's zone when aware)."""
    if when.tzinfo is not None:
        when = when.astimezone(DEVICE_ZONE)
    return {"year": when.year, "month": when.month - 1, "day": when.day,
            "hour": when.hour, "minute": when.minute, "second": when.second}


def calibrate_request(when=None, **fields):
    """CalibrateSafetyTimeRequest for a datetime, or with the members given."""
    value = calibrate_fields(when) if when is not None else {}
    value.update(fields)
    return {"CalibrateSafetyTimeRequest": value}


def calibrate_now_request():
    return calibrate_request(_dt.datetime.now(DEVICE_ZONE))


def test_request(testcase):
    return {"TestRequest": {"testcase": testcase}}


def factory_reset_request():
    return {"FactoryResetRequest": {}}


def answer(text, name):
    """The member `name` of a plain answer; KitError when it is not there."""
    try:
        doc = json.loads(text)
    except ValueError:
        raise KitError("answer is not JSON: %r" % (text[:200],))
    if not isinstance(doc, dict) or name not in doc:
        raise KitError("answer has no %s: %r" % (name, text[:300]))
    return doc[name]


def device_time(year, month, day, hour=0, minute=0, second=0):
    """Seconds since 1970 UTC of a local date and time of the device (month 0-11)."""
    local = _dt.datetime(year, month + 1, day, hour, minute, second, tzinfo=DEVICE_ZONE)
    return int(local.timestamp())


@dataclass
class Basetime:
    uptime_ms: int          # the device's uptime when it was calibrated
    fields: tuple           # second, minute, hour, day, month (0-11), years since 1900
    raw: bytes

    @property
    def calibrated(self):
        """Seconds since 1970 UTC of the calibrated local date and time."""
        sec, minute, hour, day, month, year1900 = self.fields
        return device_time(year1900 + 1900, month, day, hour, minute, sec)


def read_basetime(device):
    """The stored calibration of a device ("basetime" in the data root)."""
    data = FileStore(device).read("basetime")
    if len(data) != 64:
        raise KitError("basetime holds %d bytes, not 64" % len(data))
    (uptime,) = struct.unpack_from("<Q", data, 0)
    return Basetime(uptime, struct.unpack_from("<6i", data, 8), data)


def boot_ms(device):
    """When the simulated device last started (host milliseconds since 1970)."""
    with open(os.path.join(device.dir, "boot")) as f:
        return int(f.read())
