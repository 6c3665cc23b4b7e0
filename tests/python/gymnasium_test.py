"""The environments under the tools people train with: Gymnasium's checker and vector wrappers,
and Stable-Baselines3's checker and PPO through the adapter. Run with ZURIDO_RUN and
ZURIDO_ARCHIVE set; Gymnasium and Stable-Baselines3 come from ZURIDO_EXT (default
../shared/ext beside the sources), and each test skips, naming what is missing, without them."""

import os
import sys
import tempfile
import unittest
import warnings

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..")
EXT = os.environ.get("ZURIDO_EXT") or os.path.join(root, "..", "shared", "ext")
for folder in ("gymnasium-1.4.0", "stable-baselines3"):
    if os.path.isdir(os.path.join(EXT, folder)):
        sys.path.insert(0, os.path.join(EXT, folder))
sys.path.insert(0, os.path.join(root, "clients", "python"))

try:
    import numpy as np
    import gymnasium
    from gymnasium.utils.env_checker import check_env
except ImportError as e:
    gymnasium = None
    missing_gymnasium = f"no Gymnasium ({e}; looked in {EXT}/gymnasium-1.4.0)"
try:
    import torch  # noqa: F401
    import stable_baselines3
    from stable_baselines3.common.env_checker import check_env as sb3_check_env
except ImportError as e:
    stable_baselines3 = None
    missing_sb3 = f"no Stable-Baselines3 with torch ({e})"

from zurido_link import ZuridoEnv, ZuridoVectorEnv  # noqa: E402

ARCHIVE = os.environ["ZURIDO_ARCHIVE"]
SCANNER = os.path.join(root, "robots", "scanner.robot")


def ours(caught):
    """The warnings an environment caused, as text."""
    return [str(w.message) for w in caught]


@unittest.skipIf(gymnasium is None, "" if gymnasium else missing_gymnasium)
class Gymnasium(unittest.TestCase):
    def test_check_env_passes_without_a_warning(self):
        import tempfile
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        camera = os.path.join(folder.name, "camera.robot")
        with open(camera, "w") as f:
            f.write("lidar right at 160 -50 10 aim 45 0\nlidar left at 160 50 10 aim -45 0\n"
                    "camera eye at 100 0 100 size 32 24\n")
        for robot_file in (None, SCANNER, camera):
            env = ZuridoEnv(archive=ARCHIVE, robot_file=robot_file)
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    check_env(env, skip_render_check=True)
                self.assertEqual(ours(caught), [], robot_file)
                kind = gymnasium.spaces.Dict if robot_file else gymnasium.spaces.Box
                self.assertIsInstance(env.observation_space, kind)
                obs, _ = env.reset(seed=3)
                self.assertIn(obs, env.observation_space)
            finally:
                env.close()

    def test_the_first_action_after_a_reset_moves_the_robot(self):
        env = ZuridoEnv(archive=ARCHIVE, seed=1)
        try:
            for seed in (None, 4):
                obs, _ = env.reset(seed=seed)
                self.assertEqual(obs.dtype, np.float32)
                self.assertEqual(list(obs), [0.0] * 5)
                obs, *_ = env.step(np.array([0.0, 1.0], dtype=np.float32))
                self.assertGreater(obs[4], 0.0)  # driven by that action
                self.assertGreater(obs[0], 0.0)  # measured after it
        finally:
            env.close()

    def test_vector_wrappers(self):
        from gymnasium.wrappers import vector as wrappers
        base = ZuridoVectorEnv(num_envs=4, archive=ARCHIVE, seed=2, max_episode_steps=150)
        self.assertEqual(base.metadata["autoreset_mode"], gymnasium.vector.AutoresetMode.NEXT_STEP)
        scaled = gymnasium.spaces.Box(-np.inf, np.inf, (5,), np.float32)
        env = wrappers.DictInfoToList(wrappers.RecordEpisodeStatistics(wrappers.NormalizeObservation(
            wrappers.TransformObservation(wrappers.ClipAction(base), lambda o: o / 1000.0,
                                          single_observation_space=scaled))))
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                obs, infos = env.reset(seed=7)
            self.assertEqual(ours(caught), [])
            self.assertEqual(obs.shape, (4, 5))
            self.assertEqual(len(infos), 4)
            episodes = 0
            for k in range(320):
                # Out of range on purpose: ClipAction brings it back.
                obs, rewards, terminated, truncated, infos = env.step(np.tile([0.3, 3.0], (4, 1)))
                episodes += sum("episode" in info for info in infos)
            self.assertTrue(np.isfinite(obs).all())
            self.assertEqual(set(infos[0]) >= {"laps", "contact", "clearance"}, True)
            self.assertGreaterEqual(episodes, 4)  # every robot ended at least one episode
        finally:
            env.close()
        self.assertTrue(base.closed)


@unittest.skipIf(stable_baselines3 is None, "" if stable_baselines3 else missing_sb3)
class StableBaselines3(unittest.TestCase):
    def test_check_env(self):
        env = ZuridoEnv(archive=ARCHIVE, seed=1)
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                sb3_check_env(env)
            self.assertEqual([w for w in ours(caught) if "render" not in w], [])
        finally:
            env.close()

    def test_ppo_trains_through_the_adapter_and_saves_its_policy(self):
        from stable_baselines3 import PPO
        from stable_baselines3.common.logger import Logger
        from zurido_sb3 import ZuridoSB3VecEnv, load_weights
        env = ZuridoSB3VecEnv(ZuridoVectorEnv(num_envs=4, archive=ARCHIVE, seed=1, max_episode_steps=100))
        try:
            model = PPO("MlpPolicy", env, n_steps=64, batch_size=64, n_epochs=2, seed=0, device="cpu")
            # SB3's default logger makes a folder in the system's temporary folder on every run.
            model.set_logger(Logger(folder=None, output_formats=[]))
            model.learn(total_timesteps=4 * 64 * 2)
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "policy.zip")
                model.save(path)
                # Back into a model of the same arguments, with the weights-only loader.
                other = PPO("MlpPolicy", env, seed=1, device="cpu")
                load_weights(other, path)
            obs = env.reset()
            action, _ = model.predict(obs, deterministic=True)
            self.assertEqual(action.shape, (4, 2))
            np.testing.assert_array_equal(other.predict(obs, deterministic=True)[0], action)
        finally:
            env.close()

    def test_the_ppo_example_saves_a_policy_that_drives_again_as_it_did(self):
        import subprocess
        example = os.path.join(root, "clients", "python", "train_ppo.py")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p.startswith(EXT)))
        with tempfile.TemporaryDirectory() as folder:
            policy = os.path.join(folder, "p.zip")
            common = [sys.executable, example, "--archive", ARCHIVE, "--robots", "4", "--policy", policy,
                      "--drive", ARCHIVE]
            learned = subprocess.run(common + ["--minutes", "0.1", "--picture", ""], env=env, cwd=folder,
                                     capture_output=True, text=True, timeout=300)
            self.assertEqual(learned.returncode, 0, learned.stdout + learned.stderr)
            self.assertTrue(os.path.exists(os.path.join(folder, "p_normalize.npz")))
            drove = subprocess.run(common + ["--drive-with", policy], env=env, cwd=folder,
                                   capture_output=True, text=True, timeout=300)
            self.assertEqual(drove.returncode, 0, drove.stdout + drove.stderr)
            # The last line of each: what the policy did on the track, the same both times.
            self.assertIn("laps in 60 s", drove.stdout)
            self.assertEqual(learned.stdout.strip().splitlines()[-1], drove.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
