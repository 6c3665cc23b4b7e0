#!/usr/bin/env python3
"""An example autopilot: keeps to the middle between what the left and right lidars see and
slows down in bends, like the simulator's built-in one.

    cd build && ./zurido-run --pilot listen &
    python3 ../clients/python/wall_follower.py

It drives until the simulator ends the run, then prints its laps.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zurido_link import ZuridoEnv  # noqa: E402


def control(left, right, speed):
    """Steering and throttle from the side distances (mm, 0 = nothing seen) and speed (mm/s)."""
    if left == 0:
        error = right - 6000
    elif right == 0:
        error = 6000 - left
    elif left > 0 and right > 0:
        error = right - left
    else:  # a noisy reading of a very near wall: straight on
        return 0.0, max(-1.0, min(1.0, (6500 - speed) * 0.005))
    steering = 0.002 * error
    if abs(steering) > 1:
        steering = 1.0 if steering > 0 else -1.0
    target = 6500 - max(0.0, abs(steering) - 0.05) * 3000
    return steering, max(-1.0, min(1.0, (target - speed) * 0.005))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=5555)
    parser.add_argument("--robot", type=int, default=None, help="in a race: the robot to drive")
    args = parser.parse_args()

    env = ZuridoEnv(args.host, args.port, name="wall follower (python)", robot=args.robot)
    (left, right, front, top, speed), info = env.reset()
    laps = 0
    while True:
        (left, right, front, top, speed), reward, terminated, truncated, info = env.step(control(left, right, speed))
        if truncated:
            break
        laps = info.get("laps", laps)
    env.close()
    print(f"wall follower: {laps} laps, the run ended ({env.link.end_reason})")


if __name__ == "__main__":
    main()
