"""What the table of autostart places costs a detection.

The prefix is the end-to-end test's (tests/e2e/test_autostart_places.py):
the family planted at every place of the table beside genuine data. The
test build of the program runs detection (/s) several times in turn with
the table and without it (DREVANIX_SEAM_SKIP_AUTOSTART_PLACES); the medians
and their ratio are printed."""
import os
import statistics
import sys
import time

ROOT = os.environ.get("DREVANIX_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import reglib  # noqa: E402
import test_autostart_places as places  # noqa: E402
import winelib  # noqa: E402

ROUNDS = 5


def timed(prefix, env):
    start = time.perf_counter()
    result = prefix.run_program(["/s"], program=winelib.SEAMS_PROGRAM, env=env)
    return time.perf_counter() - start, result.code


def main():
    prefix = winelib.Prefix.clone("autostart-bench")
    try:
        reglib.plant(prefix, places.infection_plan())
        timed(prefix, None)  # the first start of a program warms Wine's caches
        with_table, without = [], []
        for _ in range(ROUNDS):
            elapsed, code = timed(prefix, None)
            with_table.append(elapsed)
            elapsed_without, _ = timed(prefix, {"DREVANIX_SEAM_SKIP_AUTOSTART_PLACES": "1"})
            without.append(elapsed_without)
        a, b = statistics.median(with_table), statistics.median(without)
        print("detection with the autostart places:    median %.2f s over %d runs (%s)"
              % (a, ROUNDS, " ".join("%.2f" % t for t in with_table)))
        print("detection without them:                 median %.2f s over %d runs (%s)"
              % (b, ROUNDS, " ".join("%.2f" % t for t in without)))
        print("with / without: %.2fx" % (a / b))
    finally:
        prefix.close()


if __name__ == "__main__":
    main()
