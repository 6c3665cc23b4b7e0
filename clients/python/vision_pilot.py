#!/usr/bin/env python3
"""An autopilot that drives from a camera alone, learnt by imitation with numpy only.

It starts its own simulator (zurido-run) with the design's robot and a small camera, drives it
with the wall follower's rule (which reads the side lidars), a little off its line now and then
so that it sees how to come back, and records each picture with the rule's commands. A ridge
regression from the pictures' pixels to steering and throttle is the whole model. Then a new run
is driven by the model from the pictures alone, and the laps and wall contacts are printed.

    python3 clients/python/vision_pilot.py [--archive build/sim.pk3] [--laps 3]
"""

import argparse
import os
import random
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wall_follower import control  # noqa: E402
from zurido_link import Link, Simulator  # noqa: E402

# The design's robot with a camera where the window's on-board view rides, looking down a little.
ROBOT = """lidar right at 160 -50 10 aim 45 0
lidar left at 160 50 10 aim -45 0
lidar top at -90 0 36 aim 0 60 roll 90 sees arch
lidar front at 160 0 10 aim 0 0
camera eye at 100 0 100 aim 0 -20 fov 120 size 40 30
"""


def features(picture):
    """Grey levels of the picture's lower two thirds (the floor, the lines and the walls' foot),
    scaled to 0..1, and a constant."""
    grey = picture[10:].astype(np.float32).mean(axis=2) / 255.0
    return np.append(grey.ravel(), 1.0)


def drive(archive, robot, seconds, policy, laps=1000):
    """One run of `seconds`; `policy(observation, picture)` gives (steering, throttle) and may
    record. Returns the laps and the steps in wall contact."""
    sim = Simulator(archive, extra_args=["--robot", robot, "--time", str(seconds), "--laps", str(laps)])
    link = Link("127.0.0.1", sim.port, "vision pilot")
    picture, done_laps, contacts = None, 0, 0
    drive.best = None
    try:
        while True:
            o = link.observe()
            if o is None:
                break
            for p in o.get("pictures") or []:
                picture = p["data"]
            done_laps = o.get("laps", done_laps)
            drive.best = o.get("best_lap") or drive.best
            contacts += bool(o.get("contact"))
            if picture is None:
                link.command(o, 0.0, 0.0)
            else:
                link.command(o, *policy(o, picture))
    finally:
        link.close()
        sim.stop()
    return done_laps, contacts


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", default=os.path.join(here, "..", "..", "build", "sim.pk3"))
    parser.add_argument("--record", type=float, default=240, help="simulated seconds of driving to learn from")
    parser.add_argument("--laps", type=int, default=3, help="laps to drive from the pictures")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--ridge", type=float, default=1.0, help="the regression's penalty on large weights")
    args = parser.parse_args()
    rng = random.Random(args.seed)

    with tempfile.TemporaryDirectory() as folder:
        robot = os.path.join(folder, "vision.robot")
        with open(robot, "w") as f:
            f.write(ROBOT)

        # The rule's commands for each picture; now and then the car is steered off for a moment.
        rows, targets = [], []
        state = {"off": 0, "push": 0.0}

        def teacher(o, picture):
            steering, throttle = control(o["left"] or 0, o["right"] or 0, o["speed"] or 0)
            rows.append(features(picture))
            targets.append((steering, throttle))
            if state["off"] == 0 and rng.random() < 0.01:
                state["off"], state["push"] = rng.randint(10, 30), rng.uniform(-0.6, 0.6)
            if state["off"]:
                state["off"] -= 1
                steering = max(-1.0, min(1.0, steering + state["push"]))
            return steering, throttle

        laps, contacts = drive(args.archive, robot, args.record, teacher)
        x, y = np.asarray(rows), np.asarray(targets)
        weights = np.linalg.solve(x.T @ x + args.ridge * np.eye(x.shape[1]), x.T @ y)
        print(f"vision pilot: learnt from {len(rows)} pictures ({laps} laps with the rule)")

        def pilot(o, picture):
            steering, throttle = features(picture) @ weights
            return float(np.clip(steering, -1, 1)), float(np.clip(throttle, -1, 1))

        laps, contacts = drive(args.archive, robot, 120, pilot, laps=args.laps)
        best = f", best lap {drive.best:.2f} s" if drive.best else ""
        print(f"vision pilot: {laps} laps from the pictures alone{best}, {contacts} steps in wall contact")
        return 0 if laps >= args.laps and contacts == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
