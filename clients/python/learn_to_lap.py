#!/usr/bin/env python3
"""Learns to lap a circuit from nothing: the cross-entropy method over a linear policy of the
lidar readings, each generation's candidates driven side by side as one batch.

    python3 clients/python/learn_to_lap.py --archive build/tracks/sweepers.pk3

A demonstration of the batch, not a tuned learner. Needs numpy; draws its learning curve
with matplotlib when it is installed (--picture).
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zurido_link import Progress, ZuridoVectorEnv  # noqa: E402

FEATURES = 5  # left, right, front (0 to 1, 1 = nothing within 6 m), speed (0 to 1), a constant


def features(obs):
    d = np.where(obs[:, :3] <= 0, 6000.0, obs[:, :3]) / 6000.0
    return np.column_stack([d, obs[:, 4] / 6500.0, np.ones(len(obs))])


def act(weights, obs):
    """weights: (robots, 2, FEATURES); steering and throttle squashed into -1..1."""
    return np.tanh(np.einsum("rkf,rf->rk", weights, features(obs)))


def evaluate(env, weights, steps):
    """Each robot drives its candidate for one episode; an episode ends at the first wall contact.
    Returns metres driven before it, laps completed, and whether it ended in contact."""
    obs, _ = env.reset()
    n = len(weights)
    metres, laps = np.zeros(n), np.zeros(n, dtype=int)
    alive = np.ones(n, dtype=bool)
    with Progress("an episode", steps, "steps") as progress:  # on a terminal only
        for k in range(steps):
            progress.show(k)
            obs, reward, terminated, _, info = env.step(act(weights, obs))
            metres += np.where(alive, obs[:, 4] * env.step_ms / 1e6, 0.0)
            laps = np.where(alive, info["laps"], laps)
            alive &= ~np.asarray(terminated, dtype=bool)
            if not alive.any():
                break
    return metres, laps, ~alive


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", default=None, help="resource archive (default: the simulator's sim.pk3)")
    parser.add_argument("--robots", type=int, default=64, help="candidates a generation, driven at once (64)")
    parser.add_argument("--generations", type=int, default=25)
    parser.add_argument("--seconds", type=float, default=12, help="simulated seconds an episode (12)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--picture", default="learning.png", help="the learning curve ('' for none)")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    mean, spread = np.zeros((2, FEATURES)), np.full((2, FEATURES), 2.0)
    elite = max(2, args.robots // 8)
    env = ZuridoVectorEnv(num_envs=args.robots, archive=args.archive, seed=args.seed)
    steps = int(args.seconds * 1000 / 10)
    curve = []
    started = time.monotonic()
    try:
        for g in range(args.generations):
            weights = mean + spread * rng.standard_normal((args.robots, 2, FEATURES))
            metres, laps, contact = evaluate(env, weights, steps)
            # Distance counts, a contact costs what a lap is worth: clean laps win.
            score = metres - 20.0 * contact
            best = np.argsort(score)[-elite:]
            mean = weights[best].mean(axis=0)
            spread = weights[best].std(axis=0) + 0.05
            champion = best[-1]
            curve.append((g + 1, float(score.mean()), float(score[champion]), int(laps[champion]),
                          bool(contact[champion])))
            print(f"generation {g + 1:2d}: mean {score.mean():7.2f}, best {score[champion]:6.2f} "
                  f"({laps[champion]} laps, {'contact' if contact[champion] else 'no contact'}), "
                  f"{time.monotonic() - started:5.1f} s", flush=True)
        # The learned policy itself (the mean), on every robot: its noise differs per robot.
        metres, laps, contact = evaluate(env, np.repeat(mean[None], args.robots, axis=0), steps)
    finally:
        env.close()
    took = time.monotonic() - started
    clean = int(np.sum((laps >= 1) & ~contact))
    print(f"learned policy: {clean} of {args.robots} robots lap without wall contact "
          f"(median {np.median(laps):.0f} laps in {args.seconds:g} s); {took:.1f} s wall clock in all")
    if args.picture:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("no matplotlib: no picture")
            return 0
        g, mean_score, best_score = (np.array([c[i] for c in curve]) for i in range(3))
        fig, ax = plt.subplots(figsize=(9, 3.6), dpi=100)
        ax.plot(g, best_score, "-o", ms=3, label="best candidate")
        ax.plot(g, mean_score, "-o", ms=3, label="mean of the generation")
        ax.set_xlabel("generation")
        ax.set_ylabel("metres driven, −20 at wall contact")
        ax.set_title(f"Cross-entropy method, {args.robots} robots a batch: {took:.0f} s wall clock")
        ax.grid(alpha=0.3)
        ax.legend(loc="lower right", frameon=False)
        fig.tight_layout()
        fig.savefig(args.picture)
        print(args.picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())
