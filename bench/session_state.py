"""The device-state request as a TAM sees it through `quorlan-host session`:
one provisioned device with one SD, one TA kept running, the same
"GetDeviceTEEStateRequest" (it carries no nonce) sent again and again. Prints
the median, quartiles and minimum of the round trip in milliseconds.

    /usr/bin/python3 bench/session_state.py --host build/quorlan-host [--count 400]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))

from tam import testing  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default=None)
    ap.add_argument("--count", type=int, default=400)
    args = ap.parse_args()
    if args.host:
        os.environ["QUORLAN_HOST"] = os.path.abspath(args.host)
    with tempfile.TemporaryDirectory(prefix="session-state-") as tmp:
        dev = testing.provisioned_device(os.path.join(tmp, "dev"))
        tam = testing.new_tam("tam1.orvane.example")
        with dev.session() as s:
            assert tam.get_state(s).ok
            assert tam.create_sd(s, "sp1", "sd1").ok
            request = tam.get_state_request()
            for _ in range(20):  # warm up
                s.send(request)
            times = []
            for _ in range(args.count):
                t0 = time.perf_counter()
                text = s.send(request)
                times.append((time.perf_counter() - t0) * 1000.0)
        # The last answer was a signed device state.
        assert tam.open_response(text, "GetDeviceTEEStateRequest").ok
    q = statistics.quantiles(times, n=4)
    print("device state through session: median %.2f ms (quartiles %.2f-%.2f, min %.2f, n=%d)"
          % (statistics.median(times), q[0], q[2], min(times), len(times)))


if __name__ == "__main__":
    main()
