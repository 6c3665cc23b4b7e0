#!/usr/bin/env python3
"""Learns to drive round boxes it has never seen where they stand: the cross-entropy method
over a linear policy of a small scanner's readings, learning in randomised episodes (two boxes
drawn anew along the lap at every generation, the motor and the noise a little different), and
the same learning without boxes; both policies are then tried on episodes whose seeds training
never used.

    python3 clients/python/avoid_boxes.py --archive build/sim.pk3

A demonstration of randomised episodes, not a tuned learner. Needs numpy.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zurido_link import Progress, ZuridoVectorEnv  # noqa: E402

# The design's car with a scanner of 13 beams over the half circle ahead, 3 m.
ROBOT = """chassis 230 36 90
ride 25
wheels 24 200 140
wheel_width 25 40
lidar right at 160 -50 10 aim 45 0
lidar left at 160 50 10 aim -45 0
scanner fan at 120 0 40 fov 180 beams 13 range 3000 noise 10
"""
# What varies: two boxes a lap (3 m apart, 3 m clear of the start), the motor and the noise.
RANDOMISE = """motor 0.9 1.1
noise 0.5 1.5
obstacles 2 box 200 200 height 200 gap 3000 margin 150
"""
BEAMS = 13
FEATURES = BEAMS + 2  # each beam (0 to 1, 1 = nothing within 3 m), the speed (0 to 1), a constant
HELD_OUT = 10_000_000  # the seeds of the trial episodes: training never draws from them


def features(obs):
    scan = np.asarray(obs["fan"], dtype=np.float64)
    d = np.where(scan <= 0, 3000.0, scan) / 3000.0
    speed = np.asarray(obs["base"], dtype=np.float64)[:, 4] / 6500.0
    return np.column_stack([d, speed, np.ones(len(d))])


def act(weights, obs):
    """weights: (robots, 2, FEATURES); steering and throttle squashed into -1..1."""
    return np.tanh(np.einsum("rkf,rf->rk", weights, features(obs)))


def evaluate(env, weights, steps, seed):
    """Each robot drives its candidate for one episode (robot i from seed `seed[i]`, or
    `seed + i`), which ends at its first contact. Metres driven, laps, and whether it ended in
    contact."""
    obs, _ = env.reset(seed=seed)
    n = len(weights)
    metres, laps = np.zeros(n), np.zeros(n, dtype=int)
    alive = np.ones(n, dtype=bool)
    with Progress("an episode", steps, "steps") as progress:  # on a terminal only
        for k in range(steps):
            progress.show(k)
            obs, _, terminated, _, info = env.step(act(weights, obs))
            metres += np.where(alive, np.asarray(obs["base"])[:, 4] * env.step_ms / 1e6, 0.0)
            laps = np.where(alive, info["laps"], laps)
            alive &= ~np.asarray(terminated, dtype=bool)
            if not alive.any():
                break
    return metres, laps, ~alive


def train(env, robots, generations, steps, rng, seed):
    """The cross-entropy method from random weights: the policy's mean weights."""
    mean, spread = np.zeros((2, FEATURES)), np.full((2, FEATURES), 1.0)
    elite = max(2, robots // 8)
    for g in range(generations):
        weights = mean + spread * rng.standard_normal((robots, 2, FEATURES))
        # Every generation a new episode, the same for every candidate: new boxes, a fair race.
        metres, laps, contact = evaluate(env, weights, steps, [seed + g] * robots)
        score = metres - 20.0 * contact
        best = np.argsort(score)[-elite:]
        mean = weights[best].mean(axis=0)
        spread = weights[best].std(axis=0) + 0.03
        print(f"  generation {g + 1:2d}: mean {score.mean():6.2f}, best {score[best[-1]]:6.2f}", flush=True)
    return mean


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", default=None, help="resource archive (default: the simulator's sim.pk3)")
    parser.add_argument("--robots", type=int, default=64, help="candidates a generation, driven at once (64)")
    parser.add_argument("--generations", type=int, default=60)
    parser.add_argument("--seconds", type=float, default=12, help="simulated seconds an episode (12)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    steps = int(args.seconds * 1000 / 10)
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as folder:
        robot, randomise = os.path.join(folder, "fan.robot"), os.path.join(folder, "boxes.txt")
        with open(robot, "w") as f:
            f.write(ROBOT)
        with open(randomise, "w") as f:
            f.write(RANDOMISE)
        # One after the other: a simulator waits for its client's answers only so long.
        policies = {}
        plain = ZuridoVectorEnv(num_envs=args.robots, archive=args.archive, robot_file=robot)
        try:
            print("training without boxes:", flush=True)
            policies["without boxes"] = train(plain, args.robots, args.generations, steps,
                                              np.random.default_rng(args.seed), args.seed)
        finally:
            plain.close()
        boxes = ZuridoVectorEnv(num_envs=args.robots, archive=args.archive, robot_file=robot, randomise=randomise)
        try:
            # The same from the start, with boxes drawn anew at every generation.
            print("training with boxes:", flush=True)
            policies["with boxes"] = train(boxes, args.robots, args.generations, steps,
                                           np.random.default_rng(args.seed), args.seed)
            # Both policies on the same episodes, boxes where training never put them.
            print(f"on {args.robots} episodes of seeds training never used (boxes where it never saw them):")
            for name in ("with boxes", "without boxes"):
                weights = np.repeat(policies[name][None], args.robots, axis=0)
                metres, laps, contact = evaluate(boxes, weights, steps, HELD_OUT)
                clean = int(np.sum((laps >= 1) & ~contact))
                print(f"  trained {name}: {clean} of {args.robots} lap without touching a box or a wall, "
                      f"{int(contact.sum())} touch one (median {np.median(metres):.1f} m in {args.seconds:g} s)")
        finally:
            boxes.close()
    print(f"{time.monotonic() - started:.1f} s wall clock in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
