"""Client of ZURido's autopilot link: drive the simulated robot from Python.

Standard library only. The simulator (``zurido-run --pilot listen`` or
``zurido --autopilot-port PORT``) listens; this module connects, answers the simulator's
hello, then reads one observation per step and answers each with a command. The protocol is
described in docs/protocol.md.

Three ways to use it:

* ``Link``: the messages themselves (``observe``, ``command``, ``reset``, ``close``); with
  ``batch=True`` one link drives every robot of a batch (``command_batch``).
* ``ZuridoEnv``: a Gymnasium-style environment (``reset()``, ``step(action)``); it subclasses
  ``gymnasium.Env`` when gymnasium is installed and works the same without it.
* ``ZuridoVectorEnv``: many robots at once, one message a step for all of them, in the
  Gymnasium vector style (automatic resets on the next step).

Given an ``archive`` (or no ``port``), the environments start their own ``zurido-run`` on a free
port and stop it on ``close()``, when garbage-collected, at exit, and when this process dies.
The program is taken from ``ZURIDO_RUN``, else from a build next to this module
(``../../build/zurido-run``), else from PATH.
"""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import weakref

PROTOCOL = 1
MAX_LINE = 65536


class LinkError(Exception):
    """The simulator went away or said something this client cannot read."""


class Link:
    """One connection to the simulator."""

    def __init__(self, host="127.0.0.1", port=5555, name="python autopilot", connect_timeout=30.0,
                 timeout=None, robot=None, batch=False):
        deadline = time.monotonic() + connect_timeout
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise LinkError(f"no simulator listening on {host}:{port}")
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The simulator may wait for a key press (the window) before it says hello.
        self.sock.settimeout(timeout)
        self.reader = self.sock.makefile("rb")
        self.errors = []       # error lines the simulator sent back
        self.end_reason = None  # set when the simulator ends the run
        self.race = None       # in a race: {"robot": driven robot, "field": [...]}
        self.max_line = MAX_LINE
        self.hello = self._read()
        if self.hello.get("type") != "hello":
            raise LinkError(f"expected the simulator's hello, got {self.hello!r}")
        if self.hello.get("protocol") != PROTOCOL:
            raise LinkError(f"protocol {self.hello.get('protocol')} is not {PROTOCOL}")
        hello = {"type": "hello", "name": name}
        if robot is not None:  # in a race: the robot asked for
            hello["robot"] = int(robot)
        if batch:  # every robot of the run, one message a step
            hello["batch"] = True
        self._send(hello)
        self.robots = 1
        if batch:
            message = self._read()
            if message.get("type") != "batch":
                raise LinkError(f"the simulator did not take this client as a batch: {message!r}")
            self.robots = int(message["robots"])
            # A batch's line holds every robot's readings: the bound grows with robots and beams.
            beams = len(self.hello.get("lidars") or []) + sum(
                int(sc.get("beams", 0)) for sc in (self.hello.get("scanners") or []))
            self.max_line = MAX_LINE + self.robots * (16 * beams + 1024)

    def _send(self, message):
        data = (json.dumps(message, separators=(",", ":")) + "\n").encode()
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise LinkError(f"the simulator went away ({e})") from e

    def _read(self):
        while True:
            line = self.reader.readline(self.max_line + 1)
            if not line:
                raise LinkError("the simulator closed the link")
            if len(line) > self.max_line:
                raise LinkError("the simulator sent a line longer than the limit")
            try:
                message = json.loads(line)
            except ValueError as e:
                raise LinkError(f"unreadable line from the simulator: {line[:80]!r}") from e
            if message.get("type") == "error":
                self.errors.append(message.get("message", ""))
                continue
            if message.get("type") == "end":
                self.end_reason = message.get("reason")
            if message.get("type") == "race":
                self.race = message
                continue
            return message

    def observe(self):
        """The next observation (a dict, see docs/protocol.md), or None when the run ended."""
        message = self._read()
        if message.get("type") == "end":
            self.end_reason = message.get("reason")
            return None
        if message.get("type") not in ("observation", "observations"):
            raise LinkError(f"expected an observation, got {message!r}")
        return message

    def command(self, observation, steering, throttle):
        """Answers `observation`: steering and throttle in -1..1 (positive: right, drive)."""
        self._send({"type": "command", "step": observation["step"], "steering": float(steering),
                    "throttle": float(throttle)})

    def reset(self, seed=None):
        """Answers the pending observation with a reset: the robot goes back to the start, at
        rest. With a seed it then runs as a new run with that seed (``--seed``)."""
        self._send({"type": "reset"} if seed is None else {"type": "reset", "seed": int(seed)})

    def command_batch(self, observation, steering, throttle, reset=()):
        """Answers a batch observation: a steering and a throttle per robot, and the robots to
        put back at the start (they stand still this step; their next observation starts).
        A reset is a robot's number, or ``(robot, seed)`` to start it as a run with that seed."""
        resets = [{"robot": int(r[0]), "seed": int(r[1])} if isinstance(r, (tuple, list)) else int(r) for r in reset]
        self._send({"type": "commands", "step": observation["step"], "steering": [float(v) for v in steering],
                    "throttle": [float(v) for v in throttle], "reset": resets})

    def save(self):
        """Saves the run's state at the pending observation (still to be answered) and returns
        its number. The run's only client can (one robot's, or a batch's); the last 64 are kept."""
        self._send({"type": "save"})
        message = self._read()
        if message.get("type") != "saved":
            raise LinkError(f"the simulator did not save: {self.errors[-1] if self.errors else message!r}")
        return int(message["state"])

    def restore(self, state):
        """Takes the run back to saved state `state` and returns the observation pending then,
        sent again: the run goes on from there as it did after the save."""
        errors = len(self.errors)
        self._send({"type": "restore", "state": int(state)})
        message = self.observe()
        if len(self.errors) > errors:
            raise LinkError(f"the simulator did not restore: {self.errors[-1]}")
        return message

    def close(self):
        """Tells the simulator this autopilot is done, and closes the connection."""
        try:
            self._send({"type": "close"})
        except LinkError:
            pass
        self.reader.close()
        self.sock.close()


def _find_program():
    explicit = os.environ.get("ZURIDO_RUN")
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in (os.path.join(here, "zurido-run"), os.path.join(here, "..", "..", "build", "zurido-run")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    found = shutil.which("zurido-run")
    if found:
        return found
    raise LinkError("zurido-run not found: set ZURIDO_RUN, build it next to this module (build/zurido-run) "
                    "or put it on PATH")


def _die_with_parent():
    # Linux: the simulator gets SIGTERM when this process dies, however it dies.
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except Exception:  # not Linux: close() and the finalizer still stop it
        pass


def _stop_process(process, folder):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(folder, ignore_errors=True)


class Simulator:
    """A ``zurido-run`` of our own, listening on a free port on 127.0.0.1, stopped by
    ``stop()``, by garbage collection and at exit. Its telemetry goes to a scratch folder."""

    def __init__(self, archive=None, robots=1, apart=True, step_ms=10, seed=None, program=None, extra_args=(),
                 start_timeout=60.0):
        program = program or _find_program()
        if os.sep in program:
            program = os.path.abspath(program)  # it runs in a folder of its own
        self.folder = tempfile.mkdtemp(prefix="zurido-env-")
        args = [program, "--pilot", "listen:0", "--step", str(int(step_ms)), "--laps", "1000000",
                "--time", "1000000", "--telemetry", os.path.join(self.folder, "telemetry_file.csv")]
        if not archive:
            # The archive a build leaves next to the program, as zurido-run finds it in build/.
            beside = os.path.join(os.path.dirname(shutil.which(program) or program), "sim.pk3")
            archive = beside if os.path.exists(beside) else None
        if archive:
            args += ["--archive", os.path.abspath(archive)]
        if robots > 1:
            args += ["--robots", str(int(robots))] + (["--apart"] if apart else [])
        if seed is not None:
            args += ["--seed", str(int(seed))]
        args += list(extra_args)
        try:
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.folder,
                                            preexec_fn=_die_with_parent)
        except OSError as e:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise LinkError(f"cannot start {program}: {e.strerror}") from e
        self._finalizer = weakref.finalize(self, _stop_process, self.process, self.folder)
        self.output = []  # its console lines, kept for messages
        self.port = None
        ready = threading.Event()

        def read():
            # Drained for good: a full pipe would stop the simulator.
            for raw in self.process.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if len(self.output) < 200:
                    self.output.append(line)
                if self.port is None and line.startswith("Autopilot link: listening on "):
                    self.port = int(line.rsplit(":", 1)[1])
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        ready.wait(start_timeout)
        if self.port is None:
            self.stop()
            # Its own lines, not the engine's log.
            said = "; ".join(l for l in self.output if l and not l.startswith(
                ("load ", "joystick", "Joystick", "Irrlicht Engine", "Linux ", "Loaded ", "Could not")))
            raise LinkError(f"the simulator did not start ({said or 'no word from it'})")

    def stop(self):
        self._finalizer()

    @property
    def running(self):
        return self.process.poll() is None


try:
    import gymnasium as _gymnasium
    _Base = _gymnasium.Env
    _VectorBase = _gymnasium.vector.VectorEnv
except (ImportError, AttributeError):  # works the same without it
    _gymnasium = None
    _Base = object
    _VectorBase = object

try:
    import numpy as _np
except ImportError:
    _np = None


OBSERVATION_KEYS = ("left", "right", "front", "top", "speed")


class ZuridoEnv(_Base):
    """The simulator as an environment.

    Observation: (left, right, front, top, speed), the four lidar distances in mm (0: nothing
    within 6 m) and the speed in mm/s. Action: (steering, throttle) in -1..1. Reward: metres
    driven in the step, minus `contact_penalty` on a step that touches a wall. Terminated at a
    wall contact; truncated when the simulator ends the run (its lap count or time).
    """

    metadata = {"render_modes": []}

    def __init__(self, host="127.0.0.1", port=5555, name="python environment", contact_penalty=10.0,
                 connect_timeout=30.0, robot=None, archive=None, step_ms=10, seed=None, program=None,
                 max_episode_steps=None, reward_fn=None):
        # With an archive (or port None) the environment runs a simulator of its own.
        self.simulator = None
        if archive is not None or port is None:
            self.simulator = Simulator(archive, 1, step_ms=step_ms, seed=seed, program=program)
            host, port = "127.0.0.1", self.simulator.port
        self.link = Link(host, port, name, connect_timeout, robot=robot)
        self.max_episode_steps = max_episode_steps
        self.reward_fn = reward_fn
        self.episode_steps = 0
        self.step_ms = self.link.hello.get("step_ms") or 0
        self.contact_penalty = contact_penalty
        self.pending = None
        if _gymnasium is not None:
            import numpy as np
            spaces = _gymnasium.spaces
            self.observation_space = spaces.Box(
                low=np.array([-1e4, -1e4, -1e4, -1e4, 0.0], dtype=np.float32),
                high=np.array([1e4, 1e4, 1e4, 1e4, 2e4], dtype=np.float32))
            self.action_space = spaces.Box(low=-1.0, high=1.0, shape=(2,), dtype=np.float32)

    @staticmethod
    def _values(observation):
        return tuple(float(observation[k]) for k in OBSERVATION_KEYS)

    def reset(self, *, seed=None, options=None):
        """Back to the start, at rest (the first call takes the run as it begins). With a seed
        the robot runs as a new run with that seed: the same seed, the same episode."""
        if self.pending is None:
            self.pending = self.link.observe()
            if seed is not None and self.pending is not None:
                self.link.reset(seed)
                self.pending = self.link.observe()
        else:
            self.link.reset(seed)
            self.pending = self.link.observe()
        self.episode_steps = 0
        if self.pending is None:
            raise LinkError(f"the run has ended ({self.link.end_reason})")
        return self._values(self.pending), dict(self.pending)

    def save(self):
        """The run as it is now, to go back to with ``restore`` (the last 64 saves are kept)."""
        if self.pending is None:
            raise LinkError("call reset() first")
        return (self.link.save(), self.pending, self.episode_steps)

    def restore(self, state):
        """Back to a state ``save`` returned: the same observation as then, and the run goes on
        from there as it did after the save. Returns the observation and info, as ``reset``."""
        number, pending, episode_steps = state
        self.pending = self.link.restore(number)
        if self.pending is None:
            raise LinkError(f"the run has ended ({self.link.end_reason})")
        self.episode_steps = episode_steps
        return self._values(self.pending), dict(self.pending)

    def step(self, action):
        if self.pending is None:
            raise LinkError("call reset() first")
        steering, throttle = float(action[0]), float(action[1])
        self.link.command(self.pending, steering, throttle)
        observation = self.link.observe()
        if observation is None:
            return self._values(self.pending), 0.0, False, True, {"end": self.link.end_reason}
        self.pending = observation
        self.episode_steps += 1
        contact = bool(observation.get("contact"))
        if self.reward_fn is not None:
            reward = float(self.reward_fn(observation))
        else:
            metres = observation["speed"] * self.step_ms / 1e6
            reward = metres - (self.contact_penalty if contact else 0.0)
        truncated = self.max_episode_steps is not None and self.episode_steps >= self.max_episode_steps
        return self._values(observation), reward, contact, truncated, dict(observation)

    def close(self):
        self.link.close()
        if self.simulator is not None:
            self.simulator.stop()


class ZuridoVectorEnv(_VectorBase):
    """``num_envs`` robots of one simulator of its own (``zurido-run --robots N --apart``): they
    neither see nor touch each other, and one message a step carries all of them.

    Observations, actions, rewards and flags are per robot: numpy arrays of shape
    ``(num_envs, ...)`` when numpy is installed, lists otherwise. Observation and reward as in
    ``ZuridoEnv`` (``reward_fn(observation, i)`` may replace the reward; ``observation`` is the
    batch's message, ``i`` the robot). A robot's episode ends on its own: terminated at a wall
    contact, truncated after ``max_episode_steps`` steps (none by default). Automatic resets
    follow Gymnasium's next-step convention: the step after a robot's episode ended puts it back
    at the start (its action is ignored) and returns its first observation with reward 0 and
    both flags False. Robot i's lidar noise is that of a run alone with seed ``seed + i``;
    ``reset(seed=...)`` starts every robot again as a new run with seed ``seed + i``, in the
    same simulator, at the cost of one step. ``robot_file`` drives a robot of
    your own (a robot description); its further beams and its scans are in the batch's message,
    ``info["observation"]["beams"]`` and ``["scans"]``, one entry per robot.
    """

    metadata = {"render_modes": [], "autoreset_mode": "NextStep"}

    def __init__(self, num_envs=8, archive=None, step_ms=10, seed=None, name="python vector environment",
                 contact_penalty=10.0, max_episode_steps=None, reward_fn=None, program=None, host=None, port=None,
                 robot_file=None):
        if not 1 <= int(num_envs) <= 256:
            raise ValueError("num_envs goes from 1 to 256")
        self.num_envs = int(num_envs)
        self.archive, self.step_ms, self.seed = archive, int(step_ms), seed
        self.name, self.program, self.robot_file = name, program, robot_file
        self.contact_penalty, self.max_episode_steps, self.reward_fn = contact_penalty, max_episode_steps, reward_fn
        self.host, self.port = host, port
        self.simulator = self.link = self.pending = None
        if _gymnasium is not None and _np is not None:
            spaces = _gymnasium.spaces
            one = spaces.Box(low=_np.array([-1e4, -1e4, -1e4, -1e4, 0.0], dtype=_np.float32),
                             high=_np.array([1e4, 1e4, 1e4, 1e4, 2e4], dtype=_np.float32))
            act = spaces.Box(low=-1.0, high=1.0, shape=(2,), dtype=_np.float32)
            self.single_observation_space, self.single_action_space = one, act
            self.observation_space = spaces.Box(low=_np.tile(one.low, (self.num_envs, 1)),
                                                high=_np.tile(one.high, (self.num_envs, 1)))
            self.action_space = spaces.Box(low=-1.0, high=1.0, shape=(self.num_envs, 2), dtype=_np.float32)

    def _start(self):
        self._stop()
        host, port = self.host, self.port
        if port is None:
            extra = ["--robot", str(self.robot_file)] if self.robot_file is not None else []
            self.simulator = Simulator(self.archive, self.num_envs, apart=True, step_ms=self.step_ms, seed=self.seed,
                                       program=self.program, extra_args=extra)
            host, port = "127.0.0.1", self.simulator.port
        self.link = Link(host or "127.0.0.1", port, self.name, batch=True)
        if self.link.robots != self.num_envs:
            raise LinkError(f"the simulator drives {self.link.robots} robots, not {self.num_envs}")
        self.step_ms = self.link.hello.get("step_ms") or self.step_ms
        self.episode_steps = [0] * self.num_envs
        self.ended = [False] * self.num_envs

    def _stop(self):
        if self.link is not None:
            self.link.close()
            self.link = None
        if self.simulator is not None:
            self.simulator.stop()
            self.simulator = None

    def _array(self, values, kind=float):
        if _np is not None:
            return _np.asarray(values, dtype=_np.float32 if kind is float else kind)
        return list(values)

    def _values(self, o):
        rows = [[float(o[k][i]) for k in OBSERVATION_KEYS] for i in range(self.num_envs)]
        return _np.asarray(rows, dtype=_np.float32) if _np is not None else rows

    def _observe(self):
        o = self.link.observe()
        if o is None:
            raise LinkError(f"the simulator ended the run ({self.link.end_reason})")
        self.pending = o
        return o

    def reset(self, *, seed=None, options=None):
        """Every robot back at the start, at rest (the first call starts the simulator). With a
        seed, robot i runs as a new run with seed ``seed + i``, in the same simulator."""
        if self.link is None:
            if seed is not None:
                self.seed = seed
            self._start()
            o = self._observe()
        else:
            everyone = list(range(self.num_envs)) if seed is None else [
                (i, int(seed) + i) for i in range(self.num_envs)]
            self.link.command_batch(self.pending, [0.0] * self.num_envs, [0.0] * self.num_envs, everyone)
            o = self._observe()
            self.episode_steps = [0] * self.num_envs
            self.ended = [False] * self.num_envs
        return self._values(o), {"observation": o}

    def save(self):
        """Every robot as it is now, to go back to with ``restore`` (the last 64 saves are kept)."""
        if self.pending is None:
            raise LinkError("call reset() first")
        return (self.link.save(), self.pending, list(self.episode_steps), list(self.ended))

    def restore(self, state):
        """Back to a state ``save`` returned; returns the observations and info of then."""
        number, _, episode_steps, ended = state
        o = self.link.restore(number)
        if o is None:
            raise LinkError(f"the simulator ended the run ({self.link.end_reason})")
        self.pending = o
        self.episode_steps, self.ended = list(episode_steps), list(ended)
        return self._values(o), {"observation": o}

    def step(self, actions):
        if self.pending is None:
            raise LinkError("call reset() first")
        steering = [float(a[0]) for a in actions]
        throttle = [float(a[1]) for a in actions]
        if len(steering) != self.num_envs:
            raise ValueError(f"{len(steering)} actions for {self.num_envs} robots")
        restart = [i for i in range(self.num_envs) if self.ended[i]]
        self.link.command_batch(self.pending, steering, throttle, restart)
        o = self._observe()
        rewards, terminated, truncated = [], [], []
        for i in range(self.num_envs):
            if self.ended[i]:
                self.ended[i] = False
                self.episode_steps[i] = 0
                rewards.append(0.0)
                terminated.append(False)
                truncated.append(False)
                continue
            self.episode_steps[i] += 1
            contact = bool(o["contact"][i])
            if self.reward_fn is not None:
                reward = float(self.reward_fn(o, i))
            else:
                reward = o["speed"][i] * self.step_ms / 1e6 - (self.contact_penalty if contact else 0.0)
            trunc = self.max_episode_steps is not None and self.episode_steps[i] >= self.max_episode_steps
            rewards.append(reward)
            terminated.append(contact)
            truncated.append(trunc and not contact)
            self.ended[i] = contact or trunc
        return (self._values(o), self._array(rewards), self._array(terminated, bool), self._array(truncated, bool),
                {"observation": o})

    def close(self, **kwargs):
        self._stop()

    def __del__(self):
        try:
            self._stop()
        except Exception:
            pass
