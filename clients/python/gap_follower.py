#!/usr/bin/env python3
"""An example autopilot for a robot with a scanner: follow the widest gap.

Each step it takes the first scan, caps it at a look-ahead, blanks a bubble the size of the
car around the nearest reading (so it never aims past a corner it would clip), then steers
toward the deepest beam of the widest run of open beams, slower the harder it steers.

    cd build && ./zurido-run --robot ../robots/scanner.robot --pilot listen &
    python3 ../clients/python/gap_follower.py

It drives until the simulator ends the run, then prints its laps.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zurido_link import Link  # noqa: E402

LOOK_AHEAD = 3000.0  # mm: farther is as good as open
OPEN = 1500.0        # mm: a beam reading at least this is open
BUBBLE = 500.0  # mm around the nearest reading that is not driven through
FAST, SLOW = 4000.0, 1500.0  # mm/s straight on, and at full steering


class Gap_follower:
    def __init__(self, scanner):
        self.name = scanner["name"]
        self.first = scanner["first_beam_yaw_deg"]
        self.step = scanner["beam_step_deg"]
        self.count = scanner["beams"]

    def yaw(self, i):
        return self.first + i * self.step

    def control(self, scan, speed):
        """Steering and throttle from one scan (mm, 0 = nothing within range) and the speed."""
        r = [LOOK_AHEAD if d <= 0 or d > LOOK_AHEAD else d for d in scan]
        # Only what lies ahead counts: beams more than 100 degrees off are closed.
        for i in range(len(r)):
            if abs(self.yaw(i)) > 100:
                r[i] = 0.0
        near = min(range(len(r)), key=lambda i: r[i] if r[i] > 0 else LOOK_AHEAD)
        if r[near] > 0:
            half = math.degrees(math.atan2(BUBBLE, max(r[near], 1.0)))
            width = int(half / abs(self.step)) + 1
            for i in range(max(0, near - width), min(len(r), near + width + 1)):
                r[i] = 0.0
        best, start, best_span = None, None, 0
        for i, d in enumerate(r + [0.0]):
            if d >= OPEN and start is None:
                start = i
            elif d < OPEN and start is not None:
                if i - start > best_span:
                    best, best_span = (start, i - 1), i - start
                start = None
        if best is None:
            return 0.0, -0.5  # boxed in: stop
        lo, hi = best
        # Between the middle of the gap and the middle of its deepest beams: the middle alone
        # turns in late, the deepest alone cuts the corner.
        deepest = max(r[lo:hi + 1])
        far = [i for i in range(lo, hi + 1) if r[i] >= deepest - 1.0]
        target = self.yaw(((lo + hi) / 2.0 + (far[0] + far[-1]) / 2.0) / 2.0)
        steering = max(-1.0, min(1.0, target / 35.0))
        wanted = FAST - (FAST - SLOW) * abs(steering)
        throttle = max(-1.0, min(1.0, (wanted - speed) * 0.004))
        return steering, throttle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5555)
    parser.add_argument("--robot", type=int, default=None, help="in a race: the robot to drive")
    args = parser.parse_args()

    link = Link(args.host, args.port, "gap follower (python)", robot=args.robot)
    scanners = link.hello.get("scanners") or []
    if not scanners:
        link.close()
        sys.exit("gap follower: this robot has no scanner (drive it with --robot robots/scanner.robot)")
    pilot = Gap_follower(scanners[0])
    laps = 0
    while True:
        observation = link.observe()
        if observation is None:
            break
        laps = observation.get("laps", laps)
        scan = observation.get("scans", {}).get(pilot.name) or [0.0] * pilot.count
        steering, throttle = pilot.control(scan, observation["speed"])
        link.command(observation, steering, throttle)
    link.close()
    print(f"gap follower: {laps} laps, the run ended ({link.end_reason})")


if __name__ == "__main__":
    main()
