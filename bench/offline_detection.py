"""Detection of an offline installation against detection of the same
planting on the live prefix.

The prefix and the offline installation are those of the end-to-end test
(tests/e2e/test_offline.py): the full infection planted live, and its hives
and files saved into a folder mapped as drive D:. Each detection (/s, and
/o D:\\Windows /s) runs several times in turn; the medians and their ratio
are printed. The offline run also mounts and unloads the installation's
SOFTWARE hive and both profiles' hives, which the live run finds loaded."""
import os
import statistics
import sys
import time

ROOT = os.environ.get("DREVANIX_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import test_offline  # noqa: E402

ROUNDS = 5


def timed(prefix, args):
    start = time.perf_counter()
    result = prefix.run_program(args)
    elapsed = time.perf_counter() - start
    if result.code != 10:
        raise SystemExit("detection %s answered %d, not 10:\n%s" % (args, result.code, result.output))
    return elapsed


def main():
    test_offline.Offline.setUpClass()
    prefix = test_offline.Offline.prefix
    try:
        timed(prefix, ["/s"])  # the first start of a program warms Wine's caches
        live, offline = [], []
        for _ in range(ROUNDS):
            live.append(timed(prefix, ["/s"]))
            offline.append(timed(prefix, ["/o", "D:\\Windows", "/s"]))
        live_median, offline_median = statistics.median(live), statistics.median(offline)
        print("detection, live prefix:            median %.2f s over %d runs (%s)"
              % (live_median, ROUNDS, " ".join("%.2f" % t for t in live)))
        print("detection, offline installation:   median %.2f s over %d runs (%s)"
              % (offline_median, ROUNDS, " ".join("%.2f" % t for t in offline)))
        print("offline / live: %.2fx (budget 1.5x)" % (offline_median / live_median))
    finally:
        test_offline.Offline.tearDownClass()


if __name__ == "__main__":
    main()
