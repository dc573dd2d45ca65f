#!/usr/bin/python3
"""Install time of a 1 MiB TA beside the cryptography it must do.

Drives a provisioned device through `quorlan-host session` with the TAM kit:
each request is built beforehand (the kit's own JOSE work is not counted)
and only the exchange is timed, from writing the request line to reading the
answer line. The crypto floor comes from the platform-wrapper benchmarks
BM_TaCrypto* of quorlan-bench. Prints the median install time as a multiple
of that floor, per transport mode.

Usage: bench/ta_install.py --host build/quorlan-host --bench build/bench/quorlan-bench
       [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from tam import sp, testing  # noqa: E402

MIB = 1 << 20
# (benchmark, what it stands for); each counted once per install
FLOOR = [("BM_TaCryptoRsaUnwrap", "RSA-2048 unwrap of the image key"),
         ("BM_TaCryptoAesCbcHmac", "AES-128-CBC + HMAC-SHA-256 over 1 MiB"),
         ("BM_TaCryptoSha256", "SHA-256 over 1 MiB"),
         ("BM_TaCryptoRsaVerify", "RSA-2048 signature check of the image"),
         ("BM_TaCryptoStoreProtect", "store encryption + tag of 1 MiB"),
         ("BM_TaCryptoRsaSign", "RSA-2048 signature of the response")]


def crypto_floor(bench):
    out = subprocess.run([bench, "--benchmark_filter=BM_TaCrypto", "--benchmark_format=json",
                          "--benchmark_min_time=0.3"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True)
    times = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit("bench: %s failed: %s" % (b["name"], b.get("error_message")))
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        times[b["name"]] = b["real_time"] * scale
    return [(name, what, times[name]) for name, what in FLOOR]


def install_times(runs, host):
    os.environ["QUORLAN_HOST"] = host
    dev = testing.provisioned_device()
    tam = testing.new_tam()
    signer = testing.shared_pki().sp("sp-bench", "sp.bench")
    result = {}
    with dev.session() as s:
        if not tam.get_state(s.send).ok or not tam.create_sd(s.send, "sp.bench", "sd.bench",
                                                             spcert=signer).ok:
            raise SystemExit("bench: the device did not take the SD")
        for mode, nested in (("standard", False), ("nested", True)):
            times = []
            for i in range(runs):
                image = sp.make_image(signer, size=MIB, seed=i)
                req = tam.install_ta_request("sp.bench", "sd.bench", "ta.bench", image, i + 1,
                                             nested=nested)
                t0 = time.perf_counter()
                text = s.send(req)
                times.append(time.perf_counter() - t0)
                r = tam.open_response(text, request=req)
                if not r.ok:
                    times = "install failed: %s %s" % (r.reason, (r.err_log or "").strip()[-200:])
                    break
                tam.model.add_ta("sp.bench", "sd.bench", "ta.bench", i + 1)
            result[mode] = times
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default=os.path.join(ROOT, "build", "quorlan-host"))
    p.add_argument("--bench", default=os.path.join(ROOT, "build", "bench", "quorlan-bench"))
    p.add_argument("--runs", type=int, default=7)
    args = p.parse_args()
    floor = crypto_floor(args.bench)
    total = sum(t for _, _, t in floor)
    print("== crypto floor of one 1 MiB install (platform wrappers), as shares of the floor")
    for name, what, t in floor:
        print("   %-40s %5.1f %%" % (what, 100.0 * t / total))
    installs = install_times(args.runs, args.host)
    print("== 1 MiB TA install through quorlan-host session, median of %d" % args.runs)
    for mode, times in installs.items():
        if isinstance(times, str):
            print("   %-8s %s" % (mode, times))
            continue
        med = statistics.median(times)
        print("   %-8s install / crypto floor = %.2f   (spread %.2f to %.2f)"
              % (mode, med / total, min(times) / total, max(times) / total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
