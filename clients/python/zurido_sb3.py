"""A ``ZuridoVectorEnv`` as a Stable-Baselines3 ``VecEnv``: every robot of the batch is one of
SB3's environments.

    from zurido_link import ZuridoVectorEnv
    from zurido_sb3 import ZuridoSB3VecEnv
    from stable_baselines3 import PPO

    env = ZuridoSB3VecEnv(ZuridoVectorEnv(num_envs=16, seed=1, max_episode_steps=2000))
    model = PPO("MlpPolicy", env).learn(200_000)

SB3 wants the next episode's first observation at once when an episode ends (the ended one's
last observation goes in ``infos[i]["terminal_observation"]``, and ``TimeLimit.truncated`` says
whether it was cut short). The batch puts an ended robot back at the start on the next step, as
Gymnasium's next-step mode does; a start observation reads 0 everywhere, so this adapter hands
SB3 zeros at once, and the robot's next step (its action not used, reward 0) is the one that
puts it back at the start. Needs numpy and Stable-Baselines3.
"""

import io
import zipfile

import numpy as np
from stable_baselines3.common.vec_env import VecEnv


def load_weights(model, path):
    """Puts the policy's weights from a model SB3 saved (``model.save(path)``) into `model`, made
    with the same policy arguments. Weights alone, as tensors (torch's ``weights_only``): it
    works with torch 1.x too, whose safe loading cannot read the optimizer's state that
    ``PPO.load`` also reads."""
    import torch
    with zipfile.ZipFile(path) as z:
        state = torch.load(io.BytesIO(z.read("policy.pth")), map_location=model.device, weights_only=True)
    model.policy.load_state_dict(state)


class ZuridoSB3VecEnv(VecEnv):
    def __init__(self, env):
        self.env = env
        self.render_mode = None
        super().__init__(env.num_envs, env.single_observation_space, env.single_action_space)
        self._actions = None

    def reset(self):
        seeds = self._seeds
        seed = None if all(s is None for s in seeds) else [0 if s is None else s for s in seeds]
        obs, _ = self.env.reset(seed=seed)
        self._reset_seeds()
        self._reset_options()
        return obs

    def step_async(self, actions):
        self._actions = np.asarray(actions)

    def step_wait(self):
        obs, rewards, terminated, truncated, _ = self.env.step(self._actions)
        dones = np.logical_or(terminated, truncated)
        infos = [{} for _ in range(self.num_envs)]
        for i in np.flatnonzero(dones):
            if isinstance(obs, dict):
                infos[i]["terminal_observation"] = {k: v[i].copy() for k, v in obs.items()}
            else:
                infos[i]["terminal_observation"] = obs[i].copy()
            infos[i]["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
            # The next episode's first observation: a start observation reads 0.
            if isinstance(obs, dict):
                for part in obs.values():
                    part[i] = 0
            else:
                obs[i] = 0
        return obs, rewards.astype(np.float32), dones, infos

    def close(self):
        self.env.close()

    def get_attr(self, attr_name, indices=None):
        return [getattr(self, attr_name) if attr_name == "render_mode" else getattr(self.env, attr_name)
                for _ in self._get_indices(indices)]

    def set_attr(self, attr_name, value, indices=None):
        setattr(self.env, attr_name, value)

    def env_method(self, method_name, *method_args, indices=None, **method_kwargs):
        return [getattr(self.env, method_name)(*method_args, **method_kwargs) for _ in self._get_indices(indices)]

    def env_is_wrapped(self, wrapper_class, indices=None):
        return [False for _ in self._get_indices(indices)]

    def get_images(self):
        return [None for _ in range(self.num_envs)]
