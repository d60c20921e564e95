"""The sustained write on a device of known behaviour.

ThrottledDevice: a loop device whose writes a control group holds to
40 MB/s until the device has written 128 MiB of the pass, when the watcher
lowers the limit to 10 MB/s. The cliff found in the pass's series lies
within one sampling interval of those bytes and its levels within 3% of
the two limits; with one limit all the way there is no cliff.
"""

import json
import os
import unittest

import throttled_loop

# The library's sequential pass and the host core's cliff of its series.
PROBE = os.environ.get("KESTRUM_SUSTAINED_PROBE", "sustained_probe")
MB = 1000 * 1000
MIB = 1 << 20
INTERVAL_S = 0.25  # the library's sampling interval


@unittest.skipIf(throttled_loop.unavailable(), throttled_loop.unavailable())
class ThrottledDevice(unittest.TestCase):

    def setUp(self):
        # Room for the 192 MiB test file beside ext4's own blocks.
        self.loop = throttled_loop.ThrottledLoop(image_mb=288)
        self.addCleanup(self.loop.close)

    def run_pass(self, size_mb):
        r = self.loop.run([PROBE], extra=[str(size_mb)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def test_the_cliff_lies_where_the_limit_fell(self):
        high, low, at = 40 * MB, 10 * MB, 128 * MIB
        self.loop.limit(high)
        # The file is filled (and flushed) before the pass that is timed.
        watch = self.loop.lower_after(at, low, first_bytes=192 * MIB)
        try:
            row = self.run_pass(192)
        finally:
            watch.stop()
        self.assertIsNotNone(watch.bytes, "the device never wrote %d bytes" % at)
        cliff = row["cliff"]
        self.assertTrue(cliff["found"], cliff)
        # Within one sampling interval: in bytes at the fast level, and in
        # time from the start of the pass.
        self.assertLessEqual(abs(cliff["at_bytes"] - watch.bytes), high * INTERVAL_S, cliff)
        fell_s = watch.at_s - row["running_at_s"]
        self.assertLessEqual(abs(cliff["at_ms"] / 1000 - fell_s), INTERVAL_S, (cliff, fell_s))
        self.assertAlmostEqual(cliff["before_mbps"], high / MB, delta=0.03 * high / MB)
        self.assertAlmostEqual(cliff["after_mbps"], low / MB, delta=0.03 * low / MB)
        self.assertEqual(row["bytes_written"], 192 * MIB)

    def test_a_steady_device_has_no_cliff(self):
        limit = 20 * MB
        self.loop.limit(limit)
        row = self.run_pass(64)
        cliff = row["cliff"]
        self.assertFalse(cliff["found"], cliff)
        self.assertAlmostEqual(cliff["mbps"], limit / MB, delta=0.03 * limit / MB)


if __name__ == "__main__":
    unittest.main()
