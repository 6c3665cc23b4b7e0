"""The wall follower's rule (clients/python/wall_follower.py) for every robot of a batch at once,
in numpy: the benchmarks' robots lap, as the built-in autopilot's do in the simulator alone."""

import numpy as np


def policy(obs):
    """Steering and throttle per robot from observations of shape (robots, 5)."""
    obs = np.asarray(obs, dtype=np.float64)
    left, right, speed = obs[:, 0], obs[:, 1], obs[:, 4]
    error = np.where(left == 0, right - 6000, np.where(right == 0, 6000 - left, right - left))
    steering = np.where((left < 0) | (right < 0), 0.0, np.clip(0.002 * error, -1, 1))
    target = 6500 - np.maximum(0.0, np.abs(steering) - 0.05) * 3000
    return np.stack([steering, np.clip((target - speed) * 0.005, -1, 1)], axis=1)
