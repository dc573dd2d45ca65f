"""Command-line face of the TAM kit.

    python3 -m tam provision --device DIR [--host PATH] [--dev]
    python3 -m tam state     --device DIR [--host PATH] [--tamid NAME]
    python3 -m tam demo      --device DIR [--host PATH]
    python3 -m tam create-sd --device DIR --spid SP --sdid SD [--spcert PEM]
    python3 -m tam update-sd --device DIR --spid SP --sdid SD [--newsdid N]
                             [--spcert FILE] [--deloldspcert NAME]
    python3 -m tam delete-sd --device DIR --sdid SD [--keep-tas]
    python3 -m tam install-ta --device DIR --spid SP --sdid SD --taid TA [--nested]
                             [--image FILE | --size BYTES] [--taver N] [--signer NAME]
    python3 -m tam update-ta  (as install-ta)
    python3 -m tam delete-ta --device DIR --spid SP --sdid SD --taid TA
    python3 -m tam verify-token --device DIR [--key PEM] [--cpuid HEX] [--claim N=V]
    python3 -m tam serve     --listen HOST:PORT --plan PLAN --pki DIR [--records DIR]
                             [--sessions N] [--idle-timeout S] [--quiet]
    python3 -m tam info      --device DIR --taid TA --spid SP [--ver V]
    python3 -m tam version   --device DIR
    python3 -m tam calibrate --device DIR (--now | --at "YYYY-MM-DD HH:MM:SS")
    python3 -m tam selftest  --device DIR [NAME]
    python3 -m tam update-root-ca --device DIR [--rootca PEM]

The kit keeps its PKI (CA, TAM, TEE and SP keys) in DIR/tamkit/ unless
--pki says otherwise. `provision` creates the device first when DIR holds
none yet. The SD commands first ask for the device state and take it as
the TAM's picture of the device, as an operator picking up a device would.
"""
import argparse
import datetime
import hashlib
import json
import os
import signal
import sys

from .device import Device, DeviceError
from .factory import Factory, ProvisioningError, dev_tamid
from . import sp as sp_kit
from .pki import Pki
from . import queries
from .progress import Progress
from .tam import ResponseError, Tam, spcert_name
from .tokens import TokenIssuer, check_token_response, token_request
from .util import KitError, b64u_decode, to_text

DEFAULT_TAMID = "tam1.orvane.example"


def _short(value, keep=2):
    """A copy of a JSON value with PEM texts cut to their first lines."""
    if isinstance(value, dict):
        return {k: _short(v, keep) for k, v in value.items()}
    if isinstance(value, list):
        return [_short(v, keep) for v in value]
    if isinstance(value, str) and "-----BEGIN" in value:
        lines = value.splitlines()
        return "\n".join(lines[:keep] + ["... (%d lines)" % len(lines)])
    return value


def _show(title, value, short=True):
    print("%s:" % title)
    text = json.dumps(_short(value) if short else value, indent=2, ensure_ascii=False)
    for line in text.splitlines():
        print("    " + line.replace("\\n", "\n    "))


def _device(args, must_exist=True):
    dev = Device(args.device, host=args.host)
    if must_exist and not dev.exists():
        raise KitError("%s holds no device (run `quorlan-host init` or `provision`)" % dev.dir)
    return dev


def _pki(args):
    return Pki(args.pki or os.path.join(os.path.abspath(args.device), "tamkit"))


def _provision(dev, pki, send, is_dev=False, verbose=True):
    f = Factory(send, dev.root_pubkey(), pki, dev=is_dev)
    prep = f.prepare()
    if verbose:
        print("== factory: TEEKeyPrepareRequest")
        shown = dict(prep.payload)
        if prep.publickey_pem:
            shown["publickey"] = "base64url of the session public key:\n" + prep.publickey_pem
        _show("  prepare response payload (root signature verified with root-pubkey)",
              _short(shown, keep=3), short=False)
    receipt = f.insert(prep.publickey_pem)
    if verbose:
        print("== factory: InsertTEEKeyRequest (TEE key, TEE certificate, TAM root CA %r)"
              % pki.root_ca(dev=is_dev).cert.subject.rfc4514_string())
        _show("  receipt (root signature verified)", receipt.receipt)
    if receipt.status != "pass":
        raise ProvisioningError("key insert failed: %s" % (receipt.err_log or receipt.receipt))
    status = f.check()
    if verbose:
        print("== factory: CheckTEEKeyRequest")
        _show("  answer", {"key_status": status})
    if status != 1:
        raise ProvisioningError("key check answered %r" % status)
    return status


def cmd_provision(args):
    dev = Device(args.device, host=args.host)
    if not dev.exists():
        dev.init(serial=args.serial)
        print("created device %s" % dev.dir)
    with dev.session() as s:
        _provision(dev, _pki(args), s.send, is_dev=args.dev)
    print("device %s is provisioned" % dev.dir)
    return 0


def cmd_state(args):
    dev = _device(args)
    pki = _pki(args)
    tamid = args.tamid or (dev_tamid() if args.dev else DEFAULT_TAMID)
    tam = Tam(pki, tamid, dev=args.dev)
    r = tam.get_state(dev.run_one)
    if not r.signed:
        _show("device answered an error", r.raw)
        return 1
    _show("GetDeviceTEEStateResponse (signature verified, content decrypted)", r.content,
          short=not args.full)
    return 0


def _echoed_nonce(request):
    """The "nonce" member of a request built by the kit, or None."""
    value = next(iter(request.values()))
    doc = json.loads(b64u_decode(value["payload"]))
    tbs = next(iter(doc.values())) if doc else {}
    return tbs.get("nonce")


def _step(tam, send, title, fn):
    r = fn()
    print()
    print("== TAM %s: %s" % (tam.tamid, title))
    echoed = _echoed_nonce(tam.last_request)
    if echoed is not None:
        print("  request echoed nonce %s" % echoed)
    if not r.signed:
        _show("  device answered an error", r.raw)
        raise KitError("%s failed: %s" % (title, r.reason))
    print("  response signed by the TEE: verified; status %s%s" % (
        r.status, "" if r.status == "pass" else " (%s)" % r.reason))
    return r


def _show_state(tam, r, label="device state"):
    dsi = r.dsi
    if dsi is None:
        return
    _show("  %s" % label, dsi)
    diffs = tam.check_dsi(dsi)
    if diffs:
        print("  !! differs from the TAM's own computation:")
        for d in diffs:
            print("     " + d)
        raise KitError("device state differs from the TAM's computation")
    print("  matches the TAM's own computation (dsihash %s)" % tam.expected_dsihash())
    print("  next nonce %s" % r.nextnonce)


def _calibrate(send, request):
    fields = request["CalibrateSafetyTimeRequest"]
    print("== CalibrateSafetyTimeRequest: %04d-%02d-%02d %02d:%02d:%02d (UTC+8, month %d counted from 0)"
          % (fields["year"], fields["month"] + 1, fields["day"], fields["hour"], fields["minute"],
             fields["second"], fields["month"]))
    status = queries.answer(send(request), "CalibrateSafetyTimeResponse")
    _show("  answer", status)
    if status.get("status") != "pass":
        raise KitError("the device refused the calibration")
    print()
    return status


def cmd_info(args):
    dev = _device(args)
    text = dev.run_one(queries.info_request(args.taid, args.spid, args.ver))
    inner = queries.answer(text, "GetTAInformationResponse")
    _show("GetTAInformationResponse", inner)
    print("  %s" % ("held by SD %s" % inner["sdid"] if "sdid" in inner else
                    "no SD of SP %s holds TA %s" % (args.spid, args.taid)))
    return 0


def cmd_version(args):
    _show("GetTAVersionResponse", queries.answer(_device(args).run_one(queries.version_request()),
                                                 "GetTAVersionResponse"))
    return 0


def cmd_calibrate(args):
    dev = _device(args)
    if args.now:
        request = queries.calibrate_now_request()
    else:
        try:
            when = datetime.datetime.strptime(args.at, "%Y-%m-%d %H:%M:%S")
        except ValueError:
            raise KitError("--at wants \"YYYY-MM-DD HH:MM:SS\" (the device's UTC+8): %r" % args.at)
        request = queries.calibrate_request(when)
    _calibrate(dev.run_one, request)
    return 0


def cmd_selftest(args):
    dev = _device(args)
    doc = queries.answer(dev.run_one(queries.test_request(args.name)), "TestResponse")
    _show("TestResponse", doc)
    return 0 if doc.get("status") == "pass" else 1


def cmd_update_root_ca(args):
    def act(tam, send):
        rootca = open(args.rootca).read() if args.rootca else None
        return tam.update_root_ca(send, rootca)
    dev, tam = _operator(args)
    with dev.session() as s:
        r = tam.get_state(s.send)
        if not r.signed:
            _show("device answered an error", r.raw)
            return 1
        r = act(tam, s.send)
        print("== UpdateRootCaRequest")
        if not r.signed:
            _show("device answered an error", r.raw)
            return 1
        _show("UpdateRootCATBSResponse (signature verified)", r.tbs)
        print("  the device keeps its TAM root CA: only factory provisioning replaces it")
        return 0


def cmd_demo(args):
    dev = Device(args.device, host=args.host)
    if dev.exists():
        raise KitError("the demo wants a fresh device: %s already holds one" % dev.dir)
    dev.init(serial=args.serial)
    print("== new device %s" % dev.dir)
    pki = _pki(args)
    with dev.session() as s:
        send = s.send
        _calibrate(send, queries.calibrate_now_request())
        _provision(dev, pki, send)
        tam = Tam(pki, args.tamid or DEFAULT_TAMID)
        print()
        print("== TAM certificate: %s, issued by %s" % (
            tam.cred.cert.subject.rfc4514_string(), tam.cred.cert.issuer.rfc4514_string()))

        r = _step(tam, send, "GetDeviceTEEStateRequest", lambda: tam.get_state(send))
        _show("  device state", r.content["dsi"])
        diffs = tam.check_dsi(r.content["dsi"])
        print("  %s" % ("matches the TAM's own computation" if not diffs else
                        "DIFFERS: %s" % diffs))
        print("  nonce %s" % r.nextnonce)
        if diffs:
            raise KitError("device state differs from the TAM's computation")

        spid, sd1, sd2 = "sp.orvane.pay", "sd.wallet", "sd.tickets"
        sp = pki.sp("sp-demo", spid)
        r = _step(tam, send, "CreateSDRequest %s for SP %s (nextdsi true)" % (sd1, spid),
                  lambda: tam.create_sd(send, spid, sd1, spcert=sp, nextdsi=True))
        spaik = r.content.get("spaik")
        print("  sdid %s" % r.content.get("sdid"))
        print("  spaik (the SP's attestation key the device made):")
        for line in (spaik or "").splitlines():
            print("    " + line)
        _show_state(tam, r)
        if not r.ok:
            raise KitError("create failed")

        r = _step(tam, send, "CreateSDRequest %s for the same SP" % sd2,
                  lambda: tam.create_sd(send, spid, sd2, spcert=sp))
        print("  sdid %s; spaik %s" % (r.content.get("sdid"),
                                       "the same as before" if r.content.get("spaik") == spaik
                                       else "DIFFERENT"))
        _show_state(tam, r)
        if not r.ok or r.content.get("spaik") != spaik:
            raise KitError("second create failed or made another AIK")

        extra = pki.sp("sp-demo-2", spid + ".2")
        renamed = sd1 + ".main"
        r = _step(tam, send, "UpdateeSDRequest: rename %s to %s, add a certificate"
                  % (sd1, renamed),
                  lambda: tam.update_sd(send, spid, sd1, newsdid=renamed, spcert=extra))
        print("  certificate %s added to %s" % (spcert_name(extra), renamed))
        _show_state(tam, r)
        if not r.ok:
            raise KitError("update failed")

        r = _step(tam, send, "DeleteSDRequest %s" % sd2, lambda: tam.delete_sd(send, sd2))
        _show_state(tam, r)
        if not r.ok:
            raise KitError("delete failed")

        r = _step(tam, send, "GetDeviceTEEStateRequest", lambda: tam.get_state(send))
        _show_state(tam, r, "final device state")
    print()
    print("== demo finished: every response verified, every state as the TAM computed")
    return 0


def _operator(args):
    """A TAM that picks the device up where it is: state first, model adopted."""
    dev = _device(args)
    tam = Tam(_pki(args), args.tamid or (dev_tamid() if args.dev else DEFAULT_TAMID),
              dev=args.dev)
    return dev, tam


def _run_sd(args, title, act):
    dev, tam = _operator(args)
    with dev.session() as s:
        r = tam.get_state(s.send)
        if not r.signed:
            _show("device answered an error", r.raw)
            return 1
        tam.adopt_dsi(r.dsi)
        r = act(tam, s.send)
        print("== %s" % title)
        if not r.signed:
            _show("device answered an error", r.raw)
            return 1
        _show("%s (signature verified, content decrypted)" % r.name, r.content)
        if r.dsi is not None:
            for e in r.dsi.get("tee", {}).get("sdlist", []):
                tas = ", ".join("%s version %s" % (t["taid"], t["taver"]) for t in e["talist"])
                print("   device state: SD %s of SP %s holds %s" % (e["sdid"], e["spid"],
                                                                    tas or "no TA"))
        if r.ok and r.dsi is not None and tam.check_dsi(r.dsi):
            print("!! device state differs from the TAM's computation")
            return 1
        return 0 if r.ok else 1


def cmd_create_sd(args):
    def act(tam, send):
        cert = (open(args.spcert).read() if args.spcert
                else tam.pki.sp("sp-" + _safe(args.spid), args.spid))
        return tam.create_sd(send, args.spid, args.sdid, spcert=cert, nextdsi=True)
    return _run_sd(args, "CreateSDRequest %s for SP %s" % (args.sdid, args.spid), act)


def cmd_update_sd(args):
    def act(tam, send):
        cert = open(args.spcert, "rb").read() if args.spcert else None
        if cert is not None and cert.startswith(b"-----BEGIN"):
            cert += b"\0"
        return tam.update_sd(send, args.spid, args.sdid, newsdid=args.newsdid, spcert=cert,
                             deloldspcert=args.deloldspcert, nextdsi=True)
    return _run_sd(args, "UpdateeSDRequest %s of SP %s" % (args.sdid, args.spid), act)


def cmd_delete_sd(args):
    def act(tam, send):
        return tam.delete_sd(send, args.sdid, deletetas=not args.keep_tas, nextdsi=True)
    return _run_sd(args, "DeleteSDRequest %s" % args.sdid, act)


def _image(args, tam):
    """The image to send: --image FILE as it stands, or a signed test image
    of --size bytes from the SP credential --signer of the kit's PKI."""
    if args.image:
        with open(args.image, "rb") as f:
            image = f.read()
    else:
        signer = tam.pki.sp(args.signer or "sp-" + _safe(args.spid), args.spid)
        image = sp_kit.make_image(signer, bits=args.bits, little=not args.big_endian,
                                  size=args.size, seed=args.taver)
    if args.save_image:
        with open(args.save_image, "wb") as f:
            f.write(image)
    return image


def _ta_title(what, args, image=None):
    mode = "nested" if getattr(args, "nested", False) else "standard"
    if image is None:
        return "%s %s of SD %s (SP %s)" % (what, args.taid, args.sdid, args.spid)
    return "%s %s version %d (%d bytes, %s mode) into SD %s of SP %s" % (
        what, args.taid, args.taver, len(image), mode, args.sdid, args.spid)


def cmd_install_ta(args):
    def act(tam, send):
        progress = Progress(quiet=args.quiet)
        image = _image(args, tam)
        progress.step("image ready: %d bytes" % len(image))
        print("== image: %d bytes, SHA-256 %s" % (len(image), hashlib.sha256(image).hexdigest()))

        def timed_send(request):
            progress.step("request signed, the image encrypted to the SP's AIK: %d bytes"
                          % len(to_text(request)))
            text = send(request)
            progress.step("the device answered: %d bytes" % len(text))
            return text

        fn = tam.update_ta if args.update else tam.install_ta
        r = fn(timed_send, args.spid, args.sdid, args.taid, image, taver=args.taver,
               nested=args.nested, image_alg=args.alg, nextdsi=True)
        progress.step("answer checked: %s" % (r.status if r.signed else "unsigned error"))
        return r
    what = "UpdateTARequest" if args.update else "InstallTARequest"
    return _run_sd(args, _ta_title(what, args) + (" in nested mode" if args.nested else
                                                  " in standard mode"), act)


def cmd_delete_ta(args):
    def act(tam, send):
        return tam.delete_ta(send, args.spid, args.sdid, args.taid, nextdsi=True)
    return _run_sd(args, "DeleteTARequest " + _ta_title("TA", args), act)


def cmd_verify_token(args):
    dev = _device(args)
    issuer = TokenIssuer(args.key)
    extra = {}
    for c in args.claim or []:
        name, sep, value = c.partition("=")
        if not sep:
            raise KitError("--claim wants NAME=VALUE, not %r" % c)
        extra[name] = value
    cpuid = args.cpuid or dev.cpuid()
    token = issuer.issue(cpuid, **extra)
    print("== VerifyAuthTokenRequest: token for cpuid %s" % cpuid)
    print("   %s" % token)
    r = check_token_response(dev.run_one(token_request(token)))
    if r.ok:
        print("== the device accepted the token; claims it returned:")
        _show("  payload", r.claims)
        return 0
    _show("== the device refused the token", r.raw)
    return 1


def cmd_serve(args):
    from .server import serve
    signal.signal(signal.SIGTERM, _stop)
    return serve(args)


def _stop(signum, frame):
    raise KeyboardInterrupt()


def _safe(name):
    return "".join(c if c.isalnum() or c in "._-" else "_" for c in name)


def main(argv=None, prog="python3 -m tam"):
    p = argparse.ArgumentParser(prog=prog, description="quorlan TAM kit")
    sub = p.add_subparsers(dest="cmd", required=True)

    def common(sp):
        sp.add_argument("--device", required=True, help="device directory")
        sp.add_argument("--host", help="quorlan-host (default $QUORLAN_HOST)")
        sp.add_argument("--pki", help="the kit's PKI directory (default DEVICE/tamkit)")

    sp = sub.add_parser("provision", help="factory provisioning of a device")
    common(sp)
    sp.add_argument("--dev", action="store_true", help="development environment")
    sp.add_argument("--serial", help="serial (16 hex digits) when the device is created")
    sp.set_defaults(fn=cmd_provision)

    sp = sub.add_parser("state", help="GetDeviceTEEStateRequest and its decrypted answer")
    common(sp)
    sp.add_argument("--tamid", help="TAM identifier (default %s)" % DEFAULT_TAMID)
    sp.add_argument("--dev", action="store_true", help="TAM of the development environment")
    sp.add_argument("--full", action="store_true", help="print PEM texts whole")
    sp.set_defaults(fn=cmd_state)

    sp = sub.add_parser("demo", help="a whole first session on a fresh device")
    common(sp)
    sp.add_argument("--tamid", help="TAM identifier (default %s)" % DEFAULT_TAMID)
    sp.add_argument("--serial", help="serial (16 hex digits) of the new device")
    sp.set_defaults(fn=cmd_demo)

    def operator(sp, what):
        common(sp)
        sp.add_argument("--tamid", help="TAM identifier (default %s)" % DEFAULT_TAMID)
        sp.add_argument("--dev", action="store_true", help="TAM of the development environment")
        sp.add_argument("--sdid", required=True, help="SD identifier")
        if what != "delete":
            sp.add_argument("--spid", required=True, help="SP identifier")

    sp = sub.add_parser("create-sd", help="CreateSDRequest")
    operator(sp, "create")
    sp.add_argument("--spcert", help="SP certificate PEM file (default: one from the PKI)")
    sp.set_defaults(fn=cmd_create_sd)

    sp = sub.add_parser("update-sd", help="UpdateeSDRequest")
    operator(sp, "update")
    sp.add_argument("--newsdid", help="new SD identifier")
    sp.add_argument("--spcert", help="certificate file (PEM or DER) to add")
    sp.add_argument("--deloldspcert", help="name (SHA-256 hex) of a certificate to remove")
    sp.set_defaults(fn=cmd_update_sd)

    sp = sub.add_parser("delete-sd", help="DeleteSDRequest")
    operator(sp, "delete")
    sp.add_argument("--keep-tas", action="store_true",
                    help='"deletetas" false: refuse when the SD holds TAs')
    sp.set_defaults(fn=cmd_delete_sd)

    def ta_args(sp, install):
        operator(sp, "ta")
        sp.add_argument("--taid", required=True, help="TA identifier")
        if not install:
            return
        sp.add_argument("--taver", type=int, default=1, help="TA version (default 1)")
        sp.add_argument("--nested", action="store_true",
                        help="nested mode: the image beside the signature, its digest signed")
        src = sp.add_mutually_exclusive_group()
        src.add_argument("--image", help="a signed TA image file to send as it stands")
        src.add_argument("--size", type=int, default=64 << 10,
                         help="bytes of the generated test image (default 65536)")
        sp.add_argument("--signer", help="SP credential of the kit's PKI that signs the "
                        "generated image (default sp-SPID, the create-sd default)")
        sp.add_argument("--bits", type=int, choices=(32, 64), default=64,
                        help="ELF class of the generated image")
        sp.add_argument("--big-endian", action="store_true", help="big-endian generated image")
        sp.add_argument("--alg", choices=("RSA-OAEP-256", "RSA1_5"), default="RSA-OAEP-256",
                        help="key wrapping of the image to the SP's AIK")
        sp.add_argument("--save-image", help="also write the image sent to this file")
        sp.add_argument("--quiet", action="store_true", help="no progress lines on a terminal")

    sp = sub.add_parser("install-ta", help="InstallTARequest")
    ta_args(sp, True)
    sp.set_defaults(fn=cmd_install_ta, update=False)

    sp = sub.add_parser("update-ta", help="UpdateTARequest")
    ta_args(sp, True)
    sp.set_defaults(fn=cmd_install_ta, update=True)

    sp = sub.add_parser("delete-ta", help="DeleteTARequest")
    ta_args(sp, False)
    sp.set_defaults(fn=cmd_delete_ta)

    sp = sub.add_parser("verify-token", help="VerifyAuthTokenRequest with a token for the device")
    common(sp)
    sp.add_argument("--key", help="token signing key, PEM (default: the repository's test key)")
    sp.add_argument("--cpuid", help="CPU identifier in the token (default: the device's)")
    sp.add_argument("--claim", action="append", metavar="NAME=VALUE", help="another claim")
    sp.set_defaults(fn=cmd_verify_token)

    sp = sub.add_parser("info", help="GetTAInformationRequest: which SD holds a TA")
    common(sp)
    sp.add_argument("--taid", required=True, help="TA identifier")
    sp.add_argument("--spid", required=True, help="SP identifier")
    sp.add_argument("--ver", default="1.0", help='the request\'s "ver" (default 1.0)')
    sp.set_defaults(fn=cmd_info)

    sp = sub.add_parser("version", help="GetTAVersonRequest")
    common(sp)
    sp.set_defaults(fn=cmd_version)

    sp = sub.add_parser("calibrate", help="CalibrateSafetyTimeRequest")
    common(sp)
    when = sp.add_mutually_exclusive_group(required=True)
    when.add_argument("--now", action="store_true", help="the host's current time")
    when.add_argument("--at", help='"YYYY-MM-DD HH:MM:SS" in the device\'s zone (UTC+8)')
    sp.set_defaults(fn=cmd_calibrate)

    sp = sub.add_parser("selftest", help="TestRequest: the built-in tests")
    common(sp)
    sp.add_argument("name", nargs="?", default="all",
                    help="a test's name or its beginning, or all (default)")
    sp.set_defaults(fn=cmd_selftest)

    sp = sub.add_parser("update-root-ca", help="UpdateRootCaRequest (answered signed \"fail\")")
    common(sp)
    sp.add_argument("--tamid", help="TAM identifier (default %s)" % DEFAULT_TAMID)
    sp.add_argument("--dev", action="store_true", help="TAM of the development environment")
    sp.add_argument("--rootca", help="PEM file of the new root CA (default: the TAM's issuer)")
    sp.set_defaults(fn=cmd_update_root_ca)

    sp = sub.add_parser("serve", help="a TAM server: devices connect and each runs PLAN")
    sp.add_argument("--listen", required=True, help="HOST:PORT to listen on (PORT 0: a free one)")
    sp.add_argument("--plan", required=True, help="JSON or YAML list of steps")
    sp.add_argument("--pki", required=True, help="the kit's PKI directory (the devices' CAs)")
    sp.add_argument("--records", default=".", help="directory of the per-device records")
    sp.add_argument("--tamid", default=DEFAULT_TAMID, help="TAM identifier (default %s)" % DEFAULT_TAMID)
    sp.add_argument("--dev", action="store_true", help="TAM of the development environment")
    sp.add_argument("--path", default="/otrp", help="the URL path devices POST to (default /otrp)")
    sp.add_argument("--sessions", type=int, help="stop after this many sessions")
    sp.add_argument("--idle-timeout", type=float, help="stop after this many idle seconds")
    sp.add_argument("--step-timeout", type=float, default=120,
                    help="seconds a device may take to answer (default 120)")
    sp.add_argument("--quiet", action="store_true", help="no progress lines")
    sp.set_defaults(fn=cmd_serve)

    args = p.parse_args(argv)
    try:
        return args.fn(args)
    except (KitError, DeviceError, ResponseError, ProvisioningError) as exc:
        print("tam: %s" % exc, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
