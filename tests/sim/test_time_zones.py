"""The zones the testbed gives its daemons, read by the C library as the
daemons read them: the sign convention of POSIX TZ texts is easy to get
backwards, and a daemon in the wrong zone retrains at the wrong hour."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import testbed  # noqa: E402


def local_time(zone, epoch=None):
    """`date`'s local "HH:MM:SS" in `zone`, at `epoch` (None: now)."""
    argv = ["date", "+%H:%M:%S"] + ([] if epoch is None else ["-d", "@%d" % epoch])
    return subprocess.run(argv, env={"TZ": zone, "LANG": "C"}, capture_output=True, text=True,
                          check=True).stdout.strip()


class TimeZones(unittest.TestCase):
    def test_offsets_east_and_west(self):
        # 1970-01-01 00:00:00 UTC seen from each offset.
        for east, expected in [(0, "00:00:00"), (5 * 3600 + 45 * 60, "05:45:00"), (-3 * 3600 - 30 * 60, "20:30:00"),
                               (11 * 3600, "11:00:00"), (-12 * 3600, "12:00:00"), (1329, "00:22:09")]:
            with self.subTest(east=east):
                self.assertEqual(local_time(testbed.posix_time_zone(east), 0), expected)

    def test_daemons_run_at_noon(self):
        # Noon or, if the hour turned between the two readings, just after.
        self.assertIn(local_time(testbed.noon_time_zone())[:2], ("12", "13"))


if __name__ == "__main__":
    unittest.main()
