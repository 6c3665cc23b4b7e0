"""Client of ZURido's autopilot link: drive the simulated robot from Python.

Standard library only. The simulator (``zurido-run --pilot listen`` or
``zurido --autopilot-port PORT``) listens; this module connects, answers the simulator's
hello, then reads one observation per step and answers each with a command. The protocol is
described in docs/protocol.md.

Two ways to use it:

* ``Link``: the messages themselves (``observe``, ``command``, ``reset``, ``close``).
* ``ZuridoEnv``: a Gymnasium-style environment (``reset()``, ``step(action)``); it subclasses
  ``gymnasium.Env`` when gymnasium is installed and works the same without it.
"""

import json
import socket
import time

PROTOCOL = 1
MAX_LINE = 65536


class LinkError(Exception):
    """The simulator went away or said something this client cannot read."""


class Link:
    """One connection to the simulator."""

    def __init__(self, host="127.0.0.1", port=5555, name="python autopilot", connect_timeout=30.0,
                 timeout=None, robot=None):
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
        self.hello = self._read()
        if self.hello.get("type") != "hello":
            raise LinkError(f"expected the simulator's hello, got {self.hello!r}")
        if self.hello.get("protocol") != PROTOCOL:
            raise LinkError(f"protocol {self.hello.get('protocol')} is not {PROTOCOL}")
        hello = {"type": "hello", "name": name}
        if robot is not None:  # in a race: the robot asked for
            hello["robot"] = int(robot)
        self._send(hello)

    def _send(self, message):
        data = (json.dumps(message, separators=(",", ":")) + "\n").encode()
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise LinkError(f"the simulator went away ({e})") from e

    def _read(self):
        while True:
            line = self.reader.readline(MAX_LINE + 1)
            if not line:
                raise LinkError("the simulator closed the link")
            if len(line) > MAX_LINE:
                raise LinkError("the simulator sent a line longer than the limit")
            try:
                message = json.loads(line)
            except ValueError as e:
                raise LinkError(f"unreadable line from the simulator: {line[:80]!r}") from e
            if message.get("type") == "error":
                self.errors.append(message.get("message", ""))
                continue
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
        if message.get("type") != "observation":
            raise LinkError(f"expected an observation, got {message!r}")
        return message

    def command(self, observation, steering, throttle):
        """Answers `observation`: steering and throttle in -1..1 (positive: right, drive)."""
        self._send({"type": "command", "step": observation["step"], "steering": float(steering),
                    "throttle": float(throttle)})

    def reset(self):
        """Answers the pending observation with a reset: the robot goes back to the start."""
        self._send({"type": "reset"})

    def close(self):
        """Tells the simulator this autopilot is done, and closes the connection."""
        try:
            self._send({"type": "close"})
        except LinkError:
            pass
        self.sock.close()


try:
    import gymnasium as _gymnasium
    _Base = _gymnasium.Env
except ImportError:  # works the same without it
    _gymnasium = None
    _Base = object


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
                 connect_timeout=30.0, robot=None):
        self.link = Link(host, port, name, connect_timeout, robot=robot)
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
        """Back to the start (the first call takes the run as it begins)."""
        if self.pending is not None:
            self.link.reset()
        self.pending = self.link.observe()
        if self.pending is None:
            raise LinkError(f"the run has ended ({self.link.end_reason})")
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
        metres = observation["speed"] * self.step_ms / 1e6
        contact = bool(observation.get("contact"))
        reward = metres - (self.contact_penalty if contact else 0.0)
        return self._values(observation), reward, contact, False, dict(observation)

    def close(self):
        self.link.close()
