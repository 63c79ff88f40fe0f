#!/usr/bin/python3
"""The client tier: real client programs (curl, Chromium, git, apt, socat) pointed at the proxy,
against one relay, every case a row of the tables in cases_*.py.

    run.py --build BUILD_DIR --relay dev|interop [--only SUBSTRING ...] [--list] [--details]

Exits 0 when every case passes, except those listed in known_failures.py, which must fail.
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # run from the source tree: leave no __pycache__ there
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases_browser  # noqa: E402
import cases_curl  # noqa: E402
import cases_road  # noqa: E402
import cases_tools  # noqa: E402
import rig  # noqa: E402
import tier  # noqa: E402
from known_failures import KNOWN_FAILURES  # noqa: E402


def all_cases():
    return cases_curl.cases() + cases_road.cases() + cases_browser.cases() + cases_tools.cases()


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument(
        "--build", required=True, help="build directory holding relay-proxy and dev-relay"
    )
    ap.add_argument("--relay", choices=("dev", "interop"), required=True)
    ap.add_argument(
        "--only", action="append", default=[], help="run the cases whose name holds this"
    )
    ap.add_argument("--list", action="store_true", help="print the case names and exit")
    ap.add_argument("--details", action="store_true", help="print the findings of listed failures")
    args = ap.parse_args()

    cases = [c for c in all_cases() if not args.only or any(o in c.name for o in args.only)]
    if args.list:
        for c in cases:
            print(c.name)
        return 0

    def out(line):
        print(line, flush=True)

    start = time.monotonic()
    try:
        world = tier.World(args.build, args.relay)
    except rig.RigError as e:
        out(f"the {args.relay} rig did not come up: {e}")
        return 1
    try:
        out(
            f"== {len(cases)} cases against the {args.relay} relay, proxy pid {world.proxy.proc.pid}"
        )
        results = tier.run_cases(world, cases, KNOWN_FAILURES, args.relay, out, args.details)
    finally:
        world.close()
    ok = tier.report(results, args.relay, time.monotonic() - start, out)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
