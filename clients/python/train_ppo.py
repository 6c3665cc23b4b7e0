#!/usr/bin/env python3
"""Trains a PPO policy of Stable-Baselines3 on a batch of robots, from random weights, and saves
it; then drives it for 60 simulated seconds on each track given and says its laps and contacts.

    PYTHONPATH=path/to/stable-baselines3 python3 clients/python/train_ppo.py --minutes 10
    PYTHONPATH=path/to/stable-baselines3 python3 clients/python/train_ppo.py --drive-with ppo_zurido.zip

The reward is the progress along the track's centre line, minus a penalty at a wall contact
(which also ends the episode); a step is 20 simulated ms, and a lidar that sees nothing within
its range reads as its range. The learning rate falls with the wall clock left; whenever the
episodes return more than ever before (at most every 10 s), the policy drives alone for 60 s,
and the one saved is the one that went furthest without touching a wall: SB3's zip
(`PPO.load` reads it with torch 2; `zurido_sb3.load_weights` with any) and the observation
statistics beside it (`_normalize.npz`). Needs numpy, torch and Stable-Baselines3; draws its
learning curve with matplotlib when it is installed (--picture).
"""

import argparse
import copy
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zurido_link  # noqa: E402
from zurido_link import ZuridoEnv, ZuridoVectorEnv  # noqa: E402

try:
    import torch
    from stable_baselines3 import PPO
    from stable_baselines3.common.callbacks import BaseCallback
    from stable_baselines3.common.logger import Logger
    from stable_baselines3.common.running_mean_std import RunningMeanStd
    from stable_baselines3.common.vec_env import VecEnvWrapper, VecNormalize
    from zurido_sb3 import ZuridoSB3VecEnv, load_weights
except ImportError as e:
    sys.exit(f"train_ppo: needs torch and Stable-Baselines3 ({e})")


GAMMA = 0.99  # 20 ms steps: rewards about two seconds ahead count


class Progress(BaseCallback):
    """Every ended episode's return and laps; stops at the wall-clock budget. PPO may unlearn
    what it had found, so the policy saved is the best one it drove: whenever the last `window`
    episodes returned more on average than ever before (at most every `every` seconds), the
    policy drives alone with `evaluate`, and the one that touched no wall and got furthest is
    kept (with its observation statistics)."""

    def __init__(self, seconds, evaluate, batch=None, window=64, every=10.0):
        super().__init__()
        self.batch = batch  # the ZuridoVectorEnv beneath, for its laps
        self.deadline = time.monotonic() + seconds
        self.started = time.monotonic()
        self.returns, self.episodes = None, []  # (wall s, steps, return, laps)
        self.evaluate, self.window, self.every = evaluate, window, every
        self.high, self.new_high, self.evaluated = -np.inf, False, -np.inf
        self.kept = None  # (score, policy state, observation statistics, robot-steps, what it drove)
        self.shown = zurido_link.Progress("training", round(seconds), "s")  # on a terminal only

    def _on_step(self):
        self.shown.show(round(time.monotonic() - self.started))
        rewards, dones, infos = self.locals["rewards"], self.locals["dones"], self.locals["infos"]
        if self.returns is None:
            self.returns = np.zeros(len(rewards))
        self.returns += self.training_env.get_original_reward() if hasattr(self.training_env, "get_original_reward") \
            else rewards
        laps = self.batch.message["laps"] if self.batch is not None else None
        for i in np.flatnonzero(dones):
            self.episodes.append((time.monotonic() - self.started, self.num_timesteps, float(self.returns[i]),
                                  int(laps[i]) if laps is not None else 0))
            self.returns[i] = 0
        if time.monotonic() >= self.deadline:
            self.shown.__exit__()
            return False
        return True

    def _on_rollout_end(self):
        if len(self.episodes) >= self.window:
            mean = float(np.mean([e[2] for e in self.episodes[-self.window:]]))
            if mean > self.high:
                self.high, self.new_high = mean, True
        if not self.new_high or time.monotonic() - self.evaluated < self.every:
            return
        self.new_high, self.evaluated = False, time.monotonic()
        drove = self.evaluate(self.model, self.training_env)
        _, _, along, contacts = drove
        score = (contacts == 0, along)
        if self.kept is None or score > self.kept[0]:
            self.kept = (score, copy.deepcopy(self.model.policy.state_dict()),
                         copy.deepcopy(getattr(self.training_env, "obs_rms", None)), self.num_timesteps, drove)

    def keep_best(self):
        """Puts the best policy driven back into the model (and its statistics into the
        environment); its robot-steps and what it drove, or None when none was driven."""
        if self.kept is None:
            return None
        _, state, rms, steps, drove = self.kept
        self.model.policy.load_state_dict(state)
        if rms is not None:
            self.training_env.obs_rms = rms
        return steps, drove


def lidar_ranges(env):
    """The design robot's four lidars' ranges (mm), from the environment's hello."""
    return np.asarray(env.layout.base_high[:4], dtype=np.float32) - 1000.0


def far_as_range(obs, ranges):
    """A lidar reads 0 where nothing is within its range: read as the range itself, so that a
    nearer wall always reads less (0 would look like one touching)."""
    lidars = obs[..., :4]
    np.copyto(lidars, np.broadcast_to(ranges, lidars.shape), where=lidars <= 0)
    return obs


class Far(VecEnvWrapper):
    def __init__(self, venv, ranges):
        super().__init__(venv)
        self.ranges = ranges

    def reset(self):
        return far_as_range(self.venv.reset(), self.ranges)

    def step_wait(self):
        obs, rewards, dones, infos = self.venv.step_wait()
        for info in infos:
            if "terminal_observation" in info:
                far_as_range(info["terminal_observation"], self.ranges)
        return far_as_range(obs, self.ranges), rewards, dones, infos


class Falling_rate:
    """A learning rate that falls with the wall clock left, to a tenth of it at the end (SB3's
    own schedules follow steps, which a wall-clock budget does not know)."""

    def __init__(self, rate, seconds):
        self.rate, self.started, self.seconds = rate, time.monotonic(), seconds

    def __call__(self, _):
        left = 1.0 - (time.monotonic() - self.started) / self.seconds
        return self.rate * max(0.1, left)


def drive(model, normalize, archive, seconds, step_ms):
    """The trained policy alone on a track for `seconds`: laps and best lap as the arch times
    them, laps' worth of progress along the centre line, and steps in wall contact.
    `normalize`: the VecNormalize it learned through (its observation statistics)."""
    env = ZuridoEnv(archive=archive, step_ms=step_ms, seed=1, reward="progress")
    obs, info = env.reset()
    ranges = lidar_ranges(env)
    contacts, metres = 0, 0.0
    try:
        for _ in range(int(seconds * 1000 / step_ms)):
            action, _ = model.predict(normalize.normalize_obs(far_as_range(obs, ranges)[None]), deterministic=True)
            obs, reward, terminated, truncated, info = env.step(action[0])
            contacts += bool(info.get("contact"))
            metres += reward + (env.contact_penalty if info.get("contact") else 0.0)
            if truncated:
                break
        lap = env.link.hello["track_length_m"]
    finally:
        env.close()
    return info.get("laps", 0), info.get("best_lap", 0), metres / lap, contacts


def make_model(venv, args):
    model = PPO("MlpPolicy", venv, n_steps=256, batch_size=1024, n_epochs=5,
                learning_rate=Falling_rate(5e-4, args.minutes * 60), gamma=GAMMA,
                gae_lambda=0.95, clip_range=0.2, ent_coef=0.0, seed=args.seed, device="cpu",
                policy_kwargs=dict(net_arch=[64, 64], log_std_init=-0.5))
    model.set_logger(Logger(None, []))  # SB3's default makes a folder in /tmp on every run
    return model


def save_statistics(path, rms):
    np.savez(path, mean=rms.mean, var=rms.var, count=rms.count)


def load_statistics(path):
    with np.load(path, allow_pickle=False) as f:
        rms = RunningMeanStd(shape=f["mean"].shape)
        rms.mean, rms.var, rms.count = f["mean"].copy(), f["var"].copy(), float(f["count"])
    return rms


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.normpath(os.path.join(here, "..", "..", "build"))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", default=os.path.join(build, "sim.pk3"), help="track to learn on (build/sim.pk3)")
    parser.add_argument("--robots", type=int, default=16, help="robots a batch (16)")
    parser.add_argument("--minutes", type=float, default=10, help="wall-clock budget for learning (10)")
    parser.add_argument("--seed", type=int, default=1, help="PPO's and the robots' seed (1)")
    parser.add_argument("--policy", default="ppo_zurido.zip", help="where the policy is saved")
    parser.add_argument("--picture", default="ppo_learning.png", help="the learning curve ('' for none)")
    parser.add_argument("--drive", nargs="*", default=None,
                        help="tracks to drive the policy on for 60 s (default: build/sim.pk3 and build/tracks/*.pk3)")
    parser.add_argument("--step-ms", type=int, default=20, help="simulated milliseconds a step (20)")
    parser.add_argument("--drive-with", metavar="POLICY",
                        help="learn nothing: drive a policy this program saved (its _normalize.npz beside it)")
    args = parser.parse_args()
    torch.set_num_threads(1)  # the simulator takes the other core

    tracks = args.drive if args.drive is not None else [args.archive] + sorted(
        os.path.join(build, "tracks", f) for f in os.listdir(os.path.join(build, "tracks")) if f.endswith(".pk3"))

    def drive_all(model, normalize):
        for track in tracks:
            laps, best, along, contacts = drive(model, normalize, track, 60, args.step_ms)
            print(f"{os.path.basename(track)}: {laps} laps in 60 s ({along:.1f} laps of progress along the centre "
                  f"line), best {best:.2f} s, wall contact in {contacts} steps", flush=True)

    statistics_file = os.path.splitext(args.drive_with or args.policy)[0] + "_normalize.npz"
    batch = ZuridoVectorEnv(num_envs=args.robots, archive=args.archive, seed=args.seed, step_ms=args.step_ms,
                            max_episode_steps=30 * 1000 // args.step_ms, contact_penalty=5.0)
    venv = VecNormalize(Far(ZuridoSB3VecEnv(batch), lidar_ranges(batch)),
                        norm_obs=True, norm_reward=True, clip_obs=10.0, gamma=GAMMA)
    model = make_model(venv, args)
    if args.drive_with:
        load_weights(model, args.drive_with)
        venv.close()
        venv.obs_rms, venv.training = load_statistics(statistics_file), False
        drive_all(model, venv)
        return 0

    progress = Progress(args.minutes * 60,
                        lambda model, normalize: drive(model, normalize, args.archive, 60, args.step_ms), batch)
    started = time.monotonic()
    model.learn(total_timesteps=10**9, callback=progress)
    took = time.monotonic() - started
    kept = progress.keep_best()
    kept_at = kept[0] if kept else None
    model.save(args.policy)
    save_statistics(statistics_file, venv.obs_rms)
    # The curve's numbers too: wall clock (s), robot-steps, return and laps of each episode.
    np.savetxt(os.path.splitext(args.picture or "ppo_learning.png")[0] + ".csv", np.array(progress.episodes),
               delimiter=",", header="wall_s,steps,return,laps", comments="", fmt="%.6g")
    venv.close()
    steps = model.num_timesteps
    which = (f"the best it drove, after {kept_at:,} of them ({kept[1][0]} laps in 60 s, wall contact in "
             f"{kept[1][3]} steps)" if kept else "the last")
    print(f"learned for {took:.0f} s wall clock, {steps:,} robot-steps ({steps / took:,.0f} a second); "
          f"saved {which} in {args.policy}", flush=True)
    venv.training = False
    drive_all(model, venv)

    if args.picture and progress.episodes:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("no matplotlib: no picture")
            return 0
        e = np.array(progress.episodes)
        window = max(1, len(e) // 40)
        smooth = lambda v: np.convolve(v, np.ones(window) / window, mode="valid")  # noqa: E731
        fig, ax = plt.subplots(figsize=(9, 3.6), dpi=100)
        lines = ax.plot(smooth(e[:, 0]) / 60, smooth(e[:, 2]), label="mean return (m of progress)")
        ax.set_xlabel("wall clock, minutes")
        ax.set_ylabel("return")
        twin = ax.twinx()
        lines += twin.plot(smooth(e[:, 0]) / 60, smooth(e[:, 3]), color="tab:orange", label="laps per episode")
        twin.set_ylabel("laps per episode")
        if kept_at is not None:  # where the policy saved was taken
            at = e[np.searchsorted(e[:, 1], kept_at), 0] if kept_at <= e[-1, 1] else e[-1, 0]
            lines.append(ax.axvline(at / 60, color="grey", linestyle="--", linewidth=1, label="policy saved"))
        ax.set_title(f"PPO from random weights, {args.robots} robots a batch: {steps:,} robot-steps in "
                     f"{took / 60:.0f} min")
        ax.grid(alpha=0.3)
        ax.legend(lines, [line.get_label() for line in lines], loc="lower right", frameon=False)
        fig.tight_layout()
        fig.savefig(args.picture)
        print(args.picture)
    return 0


if __name__ == "__main__":
    sys.exit(main())
