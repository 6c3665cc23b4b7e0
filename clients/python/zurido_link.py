"""Client of ZURido's autopilot link: drive the simulated robot from Python.

Standard library only. The simulator (``zurido-run --pilot listen`` or
``zurido --autopilot-port PORT``) listens; this module connects, answers the simulator's
hello, then reads one observation per step and answers each with a command. The protocol is
described in docs/protocol.md.

Three ways to use it:

* ``Link``: the messages themselves (``observe``, ``command``, ``reset``, ``close``); with
  ``batch=True`` one link drives every robot of a batch (``command_batch``); with numpy,
  ``binary=True`` as well reads its observations as numpy arrays and ``command_actions`` sends
  an array of commands as bytes.
* ``ZuridoEnv``: a Gymnasium environment (``reset()``, ``step(action)``); it subclasses
  ``gymnasium.Env`` when gymnasium is installed and works the same without it.
* ``ZuridoVectorEnv``: many robots at once, one message a step for all of them, in the
  Gymnasium vector style (automatic resets on the next step).

Without a ``port``, the environments start their own ``zurido-run`` on a free port and stop it
on ``close()``, when garbage-collected, at exit, and when this process dies. The program is taken
from ``ZURIDO_RUN``, else from a build next to this module (``../../build/zurido-run``), else
from PATH. With Gymnasium and numpy installed they are a ``gymnasium.Env`` and a
``gymnasium.vector.VectorEnv``; ``zurido_sb3.py`` beside this module makes the vector one a
Stable-Baselines3 ``VecEnv``.
"""

import atexit
import base64
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import weakref

PROTOCOL = 1
MAX_LINE = 65536


class Progress:
    """Long work's progress on a terminal: one line on standard error, rewritten in place at
    most four times a second and cleared at the end; nothing where standard error is a file or
    a pipe. ``with Progress("training", 60, "generations") as p: p.show(k)``."""

    def __init__(self, what, total=0, unit=""):
        self.what, self.total, self.unit = what, total, unit
        self.terminal = sys.stderr.isatty()
        self.last, self.shown = -1.0, False

    def show(self, done):
        if not self.terminal or time.monotonic() - self.last < 0.25:
            return
        self.last, self.shown = time.monotonic(), True
        share = f" ({100 * done / self.total:.0f}%)" if self.total else ""
        of = f" of {self.total:g}" if self.total else ""
        sys.stderr.write(f"\r{self.what}: {done:g}{of} {self.unit}{share}\033[K")
        sys.stderr.flush()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


class LinkError(Exception):
    """The simulator went away or said something this client cannot read."""


class Link:
    """One connection to the simulator."""

    def __init__(self, host="127.0.0.1", port=5555, name="python autopilot", connect_timeout=30.0,
                 timeout=None, robot=None, batch=False, binary=False, ackermann=False):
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
        self.fields = None  # the binary form's arrays: [(name, dtype, values per robot)]
        self.hello = self._read()
        if self.hello.get("type") != "hello":
            raise LinkError(f"expected the simulator's hello, got {self.hello!r}")
        self.array_groups = {s["group"] for s in self.hello.get("sensors") or [] if s.get("array")}
        if self.hello.get("protocol") != PROTOCOL:
            raise LinkError(f"protocol {self.hello.get('protocol')} is not {PROTOCOL}")
        hello = {"type": "hello", "name": name}
        if robot is not None:  # in a race: the robot asked for
            hello["robot"] = int(robot)
        if batch:  # every robot of the run, one message a step
            hello["batch"] = True
            if binary:  # ... its arrays as bytes, read with numpy
                if _np is None:
                    raise LinkError("the binary form needs numpy")
                hello["binary"] = True
        if ackermann:  # commands in physical units: a steering angle (rad) and a speed (m/s)
            hello["command"] = "ackermann"
        self._send(hello)
        self.robots = 1
        # What the robot can be asked in physical units: {"max_steering_angle", "max_speed", ...}.
        self.limits = None
        if ackermann:
            self.limits = self._read()
            if self.limits.get("type") != "ackermann":
                raise LinkError(f"the simulator did not take commands in physical units: {self.limits!r}")
        if batch:
            message = self._read()
            if message.get("type") != "batch":
                raise LinkError(f"the simulator did not take this client as a batch: {message!r}")
            self.robots = int(message["robots"])
            if binary and message.get("binary"):
                self.fields = [(f["name"], _np.dtype(f["type"]), int(f["per_robot"])) for f in message["fields"]]
                self.frame_bytes = sum(dt.itemsize * per * self.robots for _, dt, per in self.fields)
                self._plan = self._frame_plan()
            # A batch's line holds every robot's readings: the bound grows with robots and readings.
            sensors = self.hello.get("sensors") or []
            readings = sum(int(s.get("readings", 0)) for s in sensors)
            pictures = sum(1 for s in sensors if "width" in s)
            self.max_line = MAX_LINE + self.robots * (16 * readings + 1024 + 128 * pictures)

    def _send(self, message):
        self._send_line(json.dumps(message, separators=(",", ":")) + "\n")

    def _send_line(self, line):
        try:
            self.sock.sendall(line.encode())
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
            if self.fields is not None and message.get("type") == "observations":
                self._arrays(message)
            if "pictures" in message:
                self._pictures(message)
            return message

    def _pictures(self, message):
        """The pictures after an observation (and its arrays): each entry of its "pictures" gets
        "data", a (height, width, 3) uint8 array (bytes without numpy)."""
        for entry in message["pictures"]:
            width, height, size = entry.get("width"), entry.get("height"), entry.get("bytes")
            if (entry.get("format") != "rgb8" or not all(isinstance(v, int) for v in (width, height, size))
                    or not 0 < width <= 4096 or not 0 < height <= 4096 or size != width * height * 3):
                raise LinkError(f"a picture this client cannot read: {entry!r}")
            data = self.reader.read(size)
            if len(data) != size:
                raise LinkError("the simulator closed the link")
            entry["data"] = (_np.frombuffer(data, dtype=_np.uint8).reshape(height, width, 3)
                             if _np is not None else data)

    def _frame_plan(self):
        """Where each array of a binary observation lies: (group or None, key, dtype, count,
        offset, rows or None), worked out once for the batch."""
        plan, at, n = [], 0, self.robots
        for name, dtype, per in self.fields:
            group, _, sensor = name.partition(".")
            if sensor:  # a robot of its own's sensors, by group and name; many readings a row per robot
                rows = (n, per) if group in self.array_groups or per > 1 else None
                plan.append((group, sensor, dtype, n * per, at, rows))
            else:
                plan.append((None, name, dtype, n * per, at, None))
            at += dtype.itemsize * n * per
        return plan

    def _arrays(self, message):
        """The bytes after a binary observation's line, as numpy arrays in the message."""
        size = message.get("bytes")
        if size != self.frame_bytes:
            raise LinkError(f"a binary observation of {size!r} bytes, where its fields make {self.frame_bytes}")
        # Writable: the arrays handed out may be changed in place by the caller.
        data = bytearray(size)
        view, got = memoryview(data), 0
        while got < size:
            part = self.reader.readinto(view[got:])
            if not part:
                raise LinkError("the simulator closed the link")
            got += part
        frombuffer = _np.frombuffer
        for group, key, dtype, count, at, rows in self._plan:
            values = frombuffer(data, dtype=dtype, count=count, offset=at)
            if group is None:
                message[key] = values
            else:
                message.setdefault(group, {})[key] = values.reshape(rows) if rows else values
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

    def drive(self, observation, steering_angle, speed, acceleration=0.0, steering_angle_velocity=0.0):
        """Answers `observation` in physical units (a link made with ``ackermann=True``): a
        steering angle in rad (positive: left) and a speed in m/s, as the Ackermann drive
        message has them; an acceleration (m/s²) and an angle's rate (rad/s), 0 for at once."""
        message = {"type": "command", "step": observation["step"], "steering_angle": float(steering_angle),
                   "speed": float(speed)}
        if acceleration:
            message["acceleration"] = float(acceleration)
        if steering_angle_velocity:
            message["steering_angle_velocity"] = float(steering_angle_velocity)
        self._send(message)

    def reset(self, seed=None):
        """Answers the pending observation with a reset: the robot goes back to the start, at
        rest. With a seed it then runs as a new run with that seed (``--seed``)."""
        self._send({"type": "reset"} if seed is None else {"type": "reset", "seed": int(seed)})

    def command_batch(self, observation, steering, throttle, reset=()):
        """Answers a batch observation: a steering and a throttle per robot (with ``ackermann``,
        a steering angle and a speed), and the robots to put back at the start (they stand
        still this step; their next observation starts). A reset is a robot's number, or
        ``(robot, seed)`` to start it as a run with that seed."""
        names = ("steering_angle", "speed") if self.limits else ("steering", "throttle")
        self._send({"type": "commands", "step": observation["step"], names[0]: [float(v) for v in steering],
                    names[1]: [float(v) for v in throttle], "reset": _resets(reset)})

    def command_actions(self, observation, actions, reset=()):
        """``command_batch`` with the commands as a numpy array of shape (robots, 2), sent as
        bytes: steering and throttle per robot."""
        data = base64.b64encode(_np.ascontiguousarray(actions, dtype="<f4").tobytes()).decode()
        resets = _resets_text(reset) if len(reset) else "[]"
        self._send_line('{"type":"commands","step":%d,"actions":"%s","reset":%s}\n' % (
            observation["step"], data, resets))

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
            # The run went on instead: the observation that came is the one to answer now.
            error = LinkError(f"the simulator did not restore: {self.errors[-1]}")
            error.observation = message
            raise error
        return message

    def close(self):
        """Tells the simulator this autopilot is done, and closes the connection."""
        try:
            self._send({"type": "close"})
        except LinkError:
            pass
        self.reader.close()
        self.sock.close()


def _resets(reset):
    """A batch's reset entries: a robot's number, or {"robot", "seed"} for ``(robot, seed)``."""
    return [{"robot": int(r[0]), "seed": int(r[1])} if isinstance(r, (tuple, list)) else int(r) for r in reset]


def _resets_text(reset):
    """`_resets` as the message's JSON text, written straight (a batch's seeded reset has one
    entry per robot)."""
    return "[" + ",".join(['{"robot":%d,"seed":%d}' % (r[0], r[1]) if isinstance(r, (tuple, list))
                           else "%d" % r for r in reset]) + "]"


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


def _stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Simulator:
    """A ``zurido-run`` of our own, listening on a free port on 127.0.0.1, stopped by
    ``stop()``, by garbage collection, at exit and when this process dies. It writes no files:
    ``telemetry`` names a folder for every robot's telemetry (``telemetry_file.csv``,
    ``telemetry_file_robot1.csv``, ...) when you want them."""

    def __init__(self, archive=None, robots=1, apart=True, step_ms=10, seed=None, program=None, extra_args=(),
                 start_timeout=60.0, telemetry=None):
        program = program or _find_program()
        if os.sep in program:
            program = os.path.abspath(program)
        args = [program, "--pilot", "listen:0", "--step", str(int(step_ms)), "--laps", "1000000",
                "--time", "1000000"]
        if telemetry is None:
            args += ["--no-telemetry"]
        else:
            os.makedirs(telemetry, exist_ok=True)
            args += ["--telemetry", os.path.join(os.path.abspath(telemetry), "telemetry_file.csv")]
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
            # It writes nothing where it runs: no folder of its own to leave behind.
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            cwd=tempfile.gettempdir(), preexec_fn=_die_with_parent)
        except OSError as e:
            raise LinkError(f"cannot start {program}: {e.strerror}") from e
        self._finalizer = weakref.finalize(self, _stop_process, self.process)
        self.output = []  # its console lines, kept for messages
        self.port = None
        ready = threading.Event()

        def read(stream):
            # Drained for good: a full pipe would stop the simulator.
            with stream:
                for raw in stream:
                    line = raw.decode("utf-8", "replace").rstrip("\n")
                    if len(self.output) < 200:
                        self.output.append(line)
                    if self.port is None and line.startswith("Autopilot link: listening on "):
                        self.port = int(line.rsplit(":", 1)[1])
                        ready.set()
            ready.set()

        threading.Thread(target=read, args=(self.process.stdout,), daemon=True).start()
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
    import numpy as _np
except ImportError:
    _np = None

try:
    if _np is None:
        raise ImportError
    import gymnasium as _gymnasium
    from gymnasium.vector.utils import batch_space as _batch_space
    _Base = _gymnasium.Env
    _VectorBase = _gymnasium.vector.VectorEnv
    try:
        from gymnasium.vector import AutoresetMode as _AutoresetMode
        _NEXT_STEP = _AutoresetMode.NEXT_STEP
    except ImportError:  # before Gymnasium 1.1
        _NEXT_STEP = "NextStep"
except (ImportError, AttributeError):  # works the same without it
    _gymnasium = None
    _Base = object
    _VectorBase = object
    _NEXT_STEP = "NextStep"


OBSERVATION_KEYS = ("left", "right", "front", "top", "speed")
MAX_SPEED = 20000.0  # mm/s, either way: beyond any robot's top speed
# What an observation says besides the readings, in `info` (the vector environment: arrays).
INFO_KEYS = ("laps", "last_lap", "best_lap", "contact", "clearance", "progress", "lap_fraction",
             "race_line_distance", "race_line_offset", "obstacle_contact", "obstacle_clearance", "nearest_obstacle")
REWARDS = ("progress", "distance")
# What an action is: steering and throttle in -1..1, or (ackermann) a steering angle in rad
# (positive: left) and a speed in m/s, within the robot's limits.
ACTIONS = ("throttle", "ackermann")


def _run_options(robot_file, obstacles, randomise, contact):
    """zurido-run's options for what an environment was given (the simulator runs elsewhere: a
    relative path is the caller's)."""
    extra = []
    for option, path in (("--robot", robot_file), ("--obstacles", obstacles), ("--randomise", randomise)):
        if path is not None:
            extra += [option, os.path.abspath(path)]
    return extra + (["--contact", contact] if contact is not None else [])


def _action_space(limits):
    if not limits:
        return _gymnasium.spaces.Box(low=-1.0, high=1.0, shape=(2,), dtype=_np.float32)
    angle, speed = float(limits["max_steering_angle"]), float(limits["max_speed"])
    return _gymnasium.spaces.Box(low=_np.array([-angle, 0.0], dtype=_np.float32),
                                 high=_np.array([angle, speed], dtype=_np.float32), dtype=_np.float32)


def _reward_kind(reward, hello):
    """The reward asked for; by default progress where the track has a centre line."""
    has_line = bool(hello.get("track_length_m"))
    if reward is None:
        return "progress" if has_line else "distance"
    if reward not in REWARDS:
        raise ValueError(f"reward is one of {REWARDS}, not {reward!r}")
    if reward == "progress" and not has_line:
        raise LinkError("this track has no centre line (walls from CAD): no progress to pay; use reward='distance'")
    return reward


class _Progress:
    """Metres gained along the centre line since the last call, across the start line too."""

    def __init__(self, lap_m):
        self.lap = lap_m
        self.last = 0.0  # a robot starts where the line starts

    def gained(self, progress):
        if progress is None or not self.lap:
            return 0.0
        delta = progress - self.last
        self.last = progress
        if delta < -self.lap / 2:
            delta += self.lap
        elif delta > self.lap / 2:
            delta -= self.lap
        return delta


class _Progresses:
    """``_Progress`` for every robot of a batch at once, in numpy arrays."""

    def __init__(self, lap_m, n):
        self.lap = lap_m
        self.last = _np.zeros(n)

    def gained(self, progress):
        if progress is None or not self.lap:
            return _np.zeros(len(self.last))
        now = _np.asarray(progress, dtype=_np.float32).astype(_np.float64)  # null: not a number
        delta = now - self.last
        # Comparisons with NaN are false: a robot not measured is left for below.
        delta[delta < -self.lap / 2] += self.lap
        delta[delta > self.lap / 2] -= self.lap
        unmeasured = _np.isnan(now)
        if unmeasured.any():
            delta[unmeasured] = 0.0
            now[unmeasured] = self.last[unmeasured]
        self.last = now
        return delta


def _parts(hello):
    """A robot of its own's observation beyond ``base``, from the hello's ``sensors``: one part
    per group of sensors of one reading (their readings side by side, in the hello's order),
    one per sensor of many readings, one per camera. Each part: (key, how, group, names,
    readings, high, (height, width)), ``how`` being "values", "array" or "picture"."""
    if not hello.get("robot"):
        return []
    sensors = hello.get("sensors") or []
    design = float(hello.get("lidar_range_mm") or 6000)
    parts, singles = [], {}
    for s in sensors:
        if "readings" in s and not s.get("array"):
            part = singles.get(s["group"])
            if part is None:
                part = singles[s["group"]] = [s["group"], "values", s["group"], [], 1, [], None]
                parts.append(part)
            part[3].append(s["name"])
            part[5].append(float(s.get("range_mm", design)) + 1000.0)
    # A sensor's own key is its name; where that is taken, its trace column's (or its kind's
    # word before it).
    taken = {"base", "beams"} | set(singles)
    for s in sensors:
        if "readings" in s and not s.get("array"):
            continue
        key = s["name"]
        if key in taken:
            key = s.get("column") or s["kind"] + "_" + s["name"]
        taken.add(key)
        if "readings" in s:
            n = int(s["readings"])
            parts.append([key, "array", s["group"], [s["name"]], n,
                          [float(s.get("range_mm", design)) + 1000.0] * n, None])
        else:
            parts.append([key, "picture", s["group"], [s["name"]], 0, [], (int(s["height"]), int(s["width"]))])
    return [tuple(p) for p in parts]


def _f32(v):
    """The float32 a number of the simulator's stands for (the text gives it to 9 digits):
    rewards come from the same numbers whichever form the observation came in."""
    return None if v is None else struct.unpack("<f", struct.pack("<f", v))[0]


def _copy(values):
    return values.copy() if _np is not None and isinstance(values, _np.ndarray) else list(values)


def _float(v):
    return 0.0 if v is None else float(v)


class _Layout:
    """How a robot's observation message becomes an observation: the design's robot gives five
    floats (left, right, front, top in mm, speed in mm/s); a robot of its own a dict of them
    (``base``) and of its sensors' parts (see `_parts`: ``beams`` holds its lidars in the
    hello's order, each scan and each camera has its own)."""

    def __init__(self, hello):
        self.parts = _parts(hello)
        self.plain = not self.parts
        self.last = {}  # each camera's last picture (a batch's: one per robot), kept between pictures
        # Bounds a reading keeps to, noise included: 1 m beyond its range either way.
        design = float(hello.get("lidar_range_mm") or 6000)
        ranges = {lidar["name"]: float(lidar.get("range_mm", design)) for lidar in hello.get("lidars") or []}
        self.base_high = [ranges.get(k, design) + 1000.0 for k in OBSERVATION_KEYS[:4]] + [MAX_SPEED]

    def space(self):
        box = _gymnasium.spaces.Box

        def values(highs):
            high = _np.asarray(highs, dtype=_np.float32)
            return box(low=-_np.maximum(high, 1000.0) if len(highs) == 5 else _np.full_like(high, -1000.0),
                       high=high, dtype=_np.float32)

        base = box(low=_np.asarray([-1000.0] * 4 + [-MAX_SPEED], dtype=_np.float32),
                   high=_np.asarray(self.base_high, dtype=_np.float32), dtype=_np.float32)
        if self.plain:
            return base
        spaces = {"base": base}
        for key, how, _, _, _, highs, size in self.parts:
            if how == "picture":
                spaces[key] = box(low=0, high=255, shape=size + (3,), dtype=_np.uint8)
            else:
                spaces[key] = values(highs)
        return _gymnasium.spaces.Dict(spaces)

    def kept(self):
        """The last pictures held, for a saved state: an observation between two pictures shows
        the last one taken."""
        return {key: value.copy() if hasattr(value, "copy") else value for key, value in self.last.items()}

    def put_back(self, kept):
        self.last = {key: value.copy() if hasattr(value, "copy") else value for key, value in kept.items()}

    def _blank(self, height, width, n=None):
        if _np is None:
            return bytes(height * width * 3) if n is None else [bytes(height * width * 3)] * n
        return _np.zeros((height, width, 3) if n is None else (n, height, width, 3), dtype=_np.uint8)

    def _picture(self, o, key, name, height, width):
        """Camera `name`'s picture for one robot: the one taken now, else the last (none yet at a
        start observation)."""
        if o.get("start") or key not in self.last:
            self.last[key] = self._blank(height, width)
        for entry in o.get("pictures") or []:
            if entry["name"] == name:
                self.last[key] = entry["data"]
        return self.last[key].copy() if _np is not None else self.last[key]

    def _pictures(self, o, n, key, name, height, width):
        """The same for every robot of a batch, robot by robot."""
        last = self.last.get(key)
        if last is None or len(last) != n:
            last = self.last[key] = self._blank(height, width, n)
        starts = o.get("start")
        for i, start in enumerate(starts if starts is not None else []):
            if start:
                last[i] = self._blank(height, width)
        for entry in o.get("pictures") or []:
            if entry["name"] == name and 0 <= entry["robot"] < n:
                last[entry["robot"]] = entry["data"]
        return last.copy() if _np is not None else list(last)

    @staticmethod
    def _values(rows):
        return _np.asarray(rows, dtype=_np.float32) if _np is not None else rows

    def one(self, o):
        base = [_float(o[k]) for k in OBSERVATION_KEYS]
        if self.plain:
            return self._values(base) if _np is not None else tuple(base)
        out = {"base": self._values(base)}
        for key, how, group, names, _, _, size in self.parts:
            if how == "values":
                out[key] = self._values([_float(o[group][b]) for b in names])
            elif how == "array":
                out[key] = self._values([_float(v) for v in o[group][names[0]]])
            else:
                out[key] = self._picture(o, key, names[0], *size)
        return out

    def many(self, o, n):
        if _np is not None:  # readings are never null: straight into arrays (lists or binary)
            def rows(columns):
                out = _np.empty((n, len(columns)), dtype=_np.float32)
                for j, c in enumerate(columns):
                    out[:, j] = c
                return out

            base = rows([o[k] for k in OBSERVATION_KEYS])
            if self.plain:
                return base
            out = {"base": base}
            for key, how, group, names, _, _, size in self.parts:
                if how == "values":
                    out[key] = rows([o[group][b] for b in names])
                elif how == "array":
                    out[key] = _np.array(o[group][names[0]], dtype=_np.float32)
                else:
                    out[key] = self._pictures(o, n, key, names[0], *size)
            return out
        base = [[_float(o[k][i]) for k in OBSERVATION_KEYS] for i in range(n)]
        if self.plain:
            return base
        out = {"base": base}
        for key, how, group, names, _, _, size in self.parts:
            if how == "values":
                out[key] = [[_float(o[group][b][i]) for b in names] for i in range(n)]
            elif how == "array":
                out[key] = [[_float(v) for v in row] for row in o[group][names[0]]]
            else:
                out[key] = self._pictures(o, n, key, names[0], *size)
        return out

    @staticmethod
    def set_row(obs, i, value):
        """Robot i's observation in a batch's, set to `value` (0: a start observation's)."""
        if isinstance(obs, dict):
            for part in obs.values():
                part[i] = value
        else:
            obs[i] = value


class ZuridoEnv(_Base):
    """The simulator as a Gymnasium environment (``gymnasium.Env`` when gymnasium and numpy are
    installed; the same methods without them).

    Observation: ``float32`` array (left, right, front, top, speed): the four lidar distances in
    mm (0: nothing within range) and the speed in mm/s; a robot of its own gives a dict (see
    ``_Layout``). Action: (steering, throttle) in -1..1. Reward (``reward``): ``"progress"``,
    the metres gained along the track's centre line in the step (negative going backwards;
    the default where the track has a centre line, as every described one does), or
    ``"distance"``, the metres driven (the default on walls from CAD); either minus
    ``contact_penalty`` on a step that touches a wall. ``reward_fn(observation)`` may replace
    it. Terminated at a wall contact; truncated after ``max_episode_steps`` or when the
    simulator ends the run. ``info``: laps, last and best lap, contact, clearance, progress
    (m) and lap fraction.

    ``reset(seed=S)`` runs the robot as a new run with seed S (the same seed, the same episode),
    in the same simulator. Every action is used: ``reset`` returns the observation the first
    action answers, and ``step`` the one measured after it. Without ``port`` the environment
    starts its own simulator (``archive``, else the ``sim.pk3`` beside the program); with it, it
    connects to one started by hand (``zurido-run --pilot listen:PORT``).
    """

    metadata = {"render_modes": []}
    render_mode = None

    def __init__(self, host="127.0.0.1", port=None, name="python environment", contact_penalty=10.0,
                 connect_timeout=30.0, robot=None, archive=None, step_ms=10, seed=None, program=None,
                 max_episode_steps=None, reward_fn=None, robot_file=None, telemetry=None, reward=None, obstacles=None,
                 contact=None, randomise=None, action="throttle"):
        if action not in ACTIONS:
            raise ValueError(f"action is one of {ACTIONS}, not {action!r}")
        self.simulator = None
        self.closed = False
        self.drawn = None
        if port is None:
            extra = _run_options(robot_file, obstacles, randomise, contact)
            self.simulator = Simulator(archive, 1, step_ms=step_ms, seed=seed, program=program, extra_args=extra,
                                       telemetry=telemetry)
            host, port = "127.0.0.1", self.simulator.port
        try:
            self.link = Link(host, port, name, connect_timeout, robot=robot, ackermann=action == "ackermann")
        except BaseException:
            if self.simulator is not None:
                self.simulator.stop()
            raise
        self.physical = action == "ackermann"
        self.layout = _Layout(self.link.hello)
        try:
            self.reward = _reward_kind(reward, self.link.hello)
        except Exception:
            self.close()
            raise
        self.progress = _Progress(self.link.hello.get("track_length_m"))
        self.max_episode_steps = max_episode_steps
        self.reward_fn = reward_fn
        self.episode_steps = 0
        self.step_ms = self.link.hello.get("step_ms") or 0
        self.contact_penalty = contact_penalty
        self.pending = None
        self.started = False
        self.closed = False
        if _gymnasium is not None:
            self.observation_space = self.layout.space()
            self.action_space = _action_space(self.link.limits)

    def _info(self, o):
        info = {k: o.get(k) for k in INFO_KEYS if k in o}
        if self.drawn is not None:
            info["drawn"] = self.drawn  # what this episode drew (--randomise)
        return info

    def _observe(self):
        o = self.link.observe()
        if o is None:
            raise LinkError(f"the run has ended ({self.link.end_reason})")
        if "drawn" in o:
            self.drawn = o["drawn"]
        return o

    def reset(self, *, seed=None, options=None):
        """Back to the start, at rest; with a seed, as a new run with that seed."""
        if self.closed:
            raise LinkError("the environment is closed")
        if _gymnasium is not None:
            super().reset(seed=seed)
        if not self.started:
            # The run's start observation; a seed starts it again as that seed's run.
            self.started = True
            self.pending = self._observe()
            if seed is not None:
                self.link.reset(seed)
                self.pending = self._observe()
        else:
            self.link.reset(seed)
            self.pending = self._observe()
        # The start observation's answer is not used: the next one's drives the first step.
        self.link.command(self.pending, 0.0, 0.0)
        self.pending = self._observe()
        self.episode_steps = 0
        self.progress.last = 0.0
        return self.layout.one(self.pending), self._info(self.pending)

    def step(self, action):
        if self.closed:
            raise LinkError("the environment is closed")
        if self.pending is None:
            raise LinkError("call reset() first")
        steering, throttle = float(action[0]), float(action[1])
        # The simulator would refuse it and keep the previous command: a policy gone to NaN
        # must not look like one that drives.
        if not (math.isfinite(steering) and math.isfinite(throttle)):
            raise ValueError(f"an action is two finite numbers, not {steering!r}, {throttle!r}")
        if self.physical:
            self.link.drive(self.pending, steering, throttle)
        else:
            self.link.command(self.pending, steering, throttle)
        observation = self.link.observe()
        if observation is None:
            return self.layout.one(self.pending), 0.0, False, True, {"end": self.link.end_reason}
        self.pending = observation
        self.episode_steps += 1
        contact = bool(observation.get("contact"))
        gained = self.progress.gained(_f32(observation.get("progress")))
        if self.reward_fn is not None:
            reward = float(self.reward_fn(observation))
        else:
            metres = gained if self.reward == "progress" else _f32(observation["speed"]) * self.step_ms / 1e6
            reward = metres - (self.contact_penalty if contact else 0.0)
        truncated = self.max_episode_steps is not None and self.episode_steps >= self.max_episode_steps
        return self.layout.one(observation), reward, contact, bool(truncated and not contact), self._info(observation)

    def save(self):
        """The run as it is now, to go back to with ``restore`` (the last 64 saves are kept)."""
        if self.pending is None:
            raise LinkError("call reset() first")
        return (self.link.save(), self.pending, self.episode_steps, self.progress.last, self.layout.kept())

    def restore(self, state):
        """Back to a state ``save`` returned: the same observation as then, and the run goes on
        from there as it did after the save. Returns the observation and info, as ``reset``."""
        number, _, episode_steps, last, pictures = state
        try:
            self.pending = self.link.restore(number)
        except LinkError as e:
            self.pending = getattr(e, "observation", self.pending)
            raise
        if self.pending is None:
            raise LinkError(f"the run has ended ({self.link.end_reason})")
        self.episode_steps, self.progress.last = episode_steps, last
        self.layout.put_back(pictures)
        return self.layout.one(self.pending), self._info(self.pending)

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.link.close()
        if self.simulator is not None:
            self.simulator.stop()


class ZuridoVectorEnv(_VectorBase):
    """``num_envs`` robots of one simulator of its own (``zurido-run --robots N --apart``): they
    neither see nor touch each other, and one message a step carries all of them. A
    ``gymnasium.vector.VectorEnv`` when gymnasium and numpy are installed.

    Observations, actions, rewards and flags are per robot: numpy arrays of shape
    ``(num_envs, ...)`` (a dict of them for a robot of its own), lists without numpy.
    Observation and reward (``reward``) as in ``ZuridoEnv`` (``reward_fn(observation, i)`` may replace the
    reward; ``observation`` is the batch's message, ``i`` the robot: with numpy it comes in the
    binary form, its arrays numpy arrays and ``contact`` 1, 0 or -1 for not measured). A robot's episode ends on
    its own: terminated at a wall contact, truncated after ``max_episode_steps`` steps (none by
    default). Automatic resets follow Gymnasium's next-step mode (``AutoresetMode.NEXT_STEP``):
    the step after a robot's episode ended puts it back at the start (its action is ignored) and
    returns its first observation with reward 0 and both flags False. ``info`` has an array per
    key of ``INFO_KEYS`` (and ``start``), each with its ``_key`` mask, as Gymnasium's vector
    environments give it; the batch's whole message is ``env.message``.

    Robot i's lidar noise is that of a run alone with seed ``seed + i``; ``reset(seed=S)``
    starts every robot again as a new run with seed ``S + i`` (or ``seed[i]`` for a list), in
    the same simulator, at the cost of one step. ``robot_file`` drives a robot of your own.
    """

    metadata = {"render_modes": [], "autoreset_mode": _NEXT_STEP}
    render_mode = None

    def __init__(self, num_envs=8, archive=None, step_ms=10, seed=None, name="python vector environment",
                 contact_penalty=10.0, max_episode_steps=None, reward_fn=None, program=None, host=None, port=None,
                 robot_file=None, telemetry=None, reward=None, obstacles=None, contact=None, randomise=None,
                 action="throttle"):
        if not 1 <= int(num_envs) <= 256:
            raise ValueError("num_envs goes from 1 to 256")
        if action not in ACTIONS:
            raise ValueError(f"action is one of {ACTIONS}, not {action!r}")
        self.physical = action == "ackermann"
        self.num_envs = int(num_envs)
        self.archive, self.step_ms, self.seed = archive, int(step_ms), seed
        self.name, self.program, self.telemetry = name, program, telemetry
        # The simulator runs elsewhere: a relative path is the caller's.
        self.robot_file = os.path.abspath(robot_file) if robot_file is not None else None
        self.obstacles = os.path.abspath(obstacles) if obstacles is not None else None
        self.randomise = os.path.abspath(randomise) if randomise is not None else None
        self.contact = contact
        self.contact_penalty, self.max_episode_steps, self.reward_fn = contact_penalty, max_episode_steps, reward_fn
        self.host, self.port = host, port
        self.simulator = self.link = self.pending = self.message = None
        self.closed = False
        self._start()
        try:
            self.reward = _reward_kind(reward, self.link.hello)
        except Exception:
            self._stop()
            raise
        if _gymnasium is not None:
            self.single_observation_space = self.layout.space()
            self.single_action_space = _action_space(self.link.limits)
            self.observation_space = _batch_space(self.single_observation_space, self.num_envs)
            self.action_space = _batch_space(self.single_action_space, self.num_envs)

    def _start(self):
        host, port = self.host, self.port
        if port is None:
            extra = _run_options(self.robot_file, self.obstacles, self.randomise, self.contact)
            self.simulator = Simulator(self.archive, self.num_envs, apart=True, step_ms=self.step_ms, seed=self.seed,
                                       program=self.program, extra_args=extra, telemetry=self.telemetry)
            host, port = "127.0.0.1", self.simulator.port
        try:
            # With numpy the observations come as bytes: no text to read back.
            self.link = Link(host or "127.0.0.1", port, self.name, batch=True, binary=_np is not None,
                             ackermann=self.physical)
            if self.link.robots != self.num_envs:
                raise LinkError(f"the simulator drives {self.link.robots} robots, not {self.num_envs}")
        except BaseException:
            self._stop()
            raise
        self.layout = _Layout(self.link.hello)
        self.step_ms = self.link.hello.get("step_ms") or self.step_ms
        self.started = False
        self._restart()

    def _restart(self):
        """Every robot's episode from its start."""
        n, lap = self.num_envs, self.link.hello.get("track_length_m")
        if _np is not None:
            self.episode_steps, self.ended, self.progress = _np.zeros(n, _np.int64), _np.zeros(n, bool), _Progresses(lap, n)
            self._every = _np.ones(n, dtype=bool)  # info's masks: every robot has every key
        else:
            self.episode_steps, self.ended, self.progress = [0] * n, [False] * n, [_Progress(lap) for _ in range(n)]

    def _stop(self):
        if self.link is not None:
            self.link.close()
            self.link = None
        if self.simulator is not None:
            self.simulator.stop()
            self.simulator = None

    def _observe(self):
        o = self.link.observe()
        if o is None:
            raise LinkError(f"the simulator ended the run ({self.link.end_reason})")
        self.pending = self.message = o
        return o

    def _info(self, o):
        info = {}
        binary = self.link.fields is not None
        for key in INFO_KEYS + ("start",):
            values = o.get(key)
            if values is None:
                continue
            if _np is None:
                info[key] = list(values)
                continue
            if key in ("contact", "obstacle_contact", "start"):  # not measured (null, -1) as False
                info[key] = (values if binary else _np.asarray(values, dtype=_np.float64)) == 1
            elif key == "laps":
                info[key] = _np.asarray(values, dtype=_np.int64)
            else:  # null (not measured, or beyond range) as not a number
                info[key] = _np.asarray(values, dtype=_np.float64)
            info["_" + key] = self._every.copy()
        drawn = self._drawn(o, binary)
        if drawn is not None:
            info["drawn"], info["_drawn"] = drawn
        return info

    def _drawn(self, o, binary):
        """What the robots starting an episode drew (--randomise): the seeds, each range's
        factors and each robot's obstacles (x_m, z_m, heading_deg, line), per robot, and which
        robots started; None when none did."""
        drawn, n = o.get("drawn"), self.num_envs
        if drawn is None:
            return None
        if binary:
            starting = _np.asarray(o["start"]) == 1
            if not starting.any():
                return None
            out = {"seed": drawn["seed"][:, 0].astype(_np.uint64) | (drawn["seed"][:, 1].astype(_np.uint64) << 32)}
            for key, values in drawn.items():
                if key == "obstacles":
                    out[key] = values.reshape(n, -1, 4)
                elif key != "seed":
                    out[key] = values
            return out, starting
        # The JSON form: an object per starting robot.
        each = [drawn.get(str(i)) for i in range(n)]
        keys = [k for d in each if d for k in d if k != "missing"]
        out = {k: [d.get(k) if d else None for d in each] for k in dict.fromkeys(keys)}
        if _np is not None:
            for k, v in out.items():
                if k == "seed":
                    out[k] = _np.array([s or 0 for s in v], dtype=_np.uint64)
                elif k == "obstacles":
                    width = max(len(x) for x in v if x is not None)
                    table = _np.full((n, width, 4), _np.nan)
                    for i, x in enumerate(v):
                        if x:
                            table[i, :len(x)] = x
                    out[k] = table
                else:
                    out[k] = _np.array([_np.nan if x is None else x for x in v])
            return out, _np.array([d is not None for d in each])
        return out, [d is not None for d in each]

    def reset(self, *, seed=None, options=None):
        """Every robot back at the start, at rest; with a seed, robot i as a new run with seed
        ``seed + i`` (``seed[i]`` for a list)."""
        if self.closed:
            raise LinkError("the environment is closed")
        if self.link is None:
            raise LinkError("the environment is closed")
        if _gymnasium is not None and seed is not None:
            first = seed[0] if isinstance(seed, (list, tuple)) else seed
            self._np_random, self._np_random_seed = _gymnasium.utils.seeding.np_random(first)
        if not self.started and seed is None:
            self.started = True
            o = self._observe()
        else:
            if not self.started:
                self.started = True
                self._observe()
            if seed is None:
                everyone = list(range(self.num_envs))
            elif isinstance(seed, (list, tuple)):
                if len(seed) != self.num_envs:
                    raise ValueError(f"{len(seed)} seeds for {self.num_envs} robots")
                everyone = [(i, int(s)) for i, s in enumerate(seed)]
            else:
                everyone = [(i, int(seed) + i) for i in range(self.num_envs)]
            if _np is not None:
                self.link.command_actions(self.pending, _np.zeros((self.num_envs, 2)), everyone)
            else:
                self.link.command_batch(self.pending, [0.0] * self.num_envs, [0.0] * self.num_envs, everyone)
            o = self._observe()
        self._restart()
        return self.layout.many(o, self.num_envs), self._info(o)

    def step(self, actions):
        if self.closed:
            raise LinkError("the environment is closed")
        if self.pending is None:
            raise LinkError("call reset() first")
        if _np is not None:
            return self._step_arrays(actions)
        steering = [float(a[0]) for a in actions]
        throttle = [float(a[1]) for a in actions]
        if len(steering) != self.num_envs:
            raise ValueError(f"{len(steering)} actions for {self.num_envs} robots")
        bad = [i for i in range(self.num_envs) if not (math.isfinite(steering[i]) and math.isfinite(throttle[i]))]
        if bad:
            raise ValueError(f"the actions of robots {bad} are not finite numbers")
        restart = [i for i in range(self.num_envs) if self.ended[i]]
        self.link.command_batch(self.pending, steering, throttle, restart)
        o = self._observe()
        rewards, terminated, truncated = [], [], []
        for i in range(self.num_envs):
            if self.ended[i]:
                self.ended[i] = False
                self.episode_steps[i] = 0
                self.progress[i].last = 0.0
                rewards.append(0.0)
                terminated.append(False)
                truncated.append(False)
                continue
            self.episode_steps[i] += 1
            contact = bool(o["contact"][i])
            gained = self.progress[i].gained(_f32(o["progress"][i]) if "progress" in o else None)
            if self.reward_fn is not None:
                reward = float(self.reward_fn(o, i))
            else:
                metres = gained if self.reward == "progress" else _f32(o["speed"][i]) * self.step_ms / 1e6
                reward = metres - (self.contact_penalty if contact else 0.0)
            trunc = self.max_episode_steps is not None and self.episode_steps[i] >= self.max_episode_steps
            rewards.append(reward)
            terminated.append(contact)
            truncated.append(trunc and not contact)
            self.ended[i] = contact or trunc
        return self.layout.many(o, self.num_envs), rewards, terminated, truncated, self._info(o)

    def _step_arrays(self, actions):
        """``step`` on numpy arrays, every robot at once."""
        actions = _np.asarray(actions, dtype=_np.float64)
        if actions.shape != (self.num_envs, 2):
            raise ValueError(f"actions of shape {actions.shape} for {self.num_envs} robots (({self.num_envs}, 2))")
        if not _np.isfinite(actions).all():
            finite = _np.isfinite(actions).all(axis=1)
            raise ValueError(f"the actions of robots {_np.flatnonzero(~finite).tolist()} are not finite numbers")
        ended = self.ended
        any_ended = ended.any()
        self.link.command_actions(self.pending, actions, _np.flatnonzero(ended).tolist() if any_ended else ())
        o = self._observe()
        contact = _np.asarray(o["contact"]) == 1  # not measured (-1, or null): no contact
        gained = self.progress.gained(o.get("progress"))
        if self.reward_fn is not None:
            rewards = _np.array([float(self.reward_fn(o, i)) for i in range(self.num_envs)])
        else:
            metres = gained if self.reward == "progress" else _np.asarray(o["speed"], _np.float32).astype(_np.float64) * self.step_ms / 1e6
            rewards = metres - self.contact_penalty * contact
        if any_ended:
            # A robot put back at the start this step: its first observation, nothing gained or lost.
            self.progress.last[ended] = 0.0
            rewards[ended] = 0.0
            steps = _np.where(ended, 0, self.episode_steps + 1)
            terminated = contact & ~ended
        else:
            steps = self.episode_steps + 1
            terminated = contact
        limit = self.max_episode_steps is not None and (steps >= self.max_episode_steps)
        truncated = limit & ~contact & ~ended
        self.episode_steps = steps
        self.ended = terminated | truncated
        return self.layout.many(o, self.num_envs), rewards, terminated, truncated, self._info(o)

    def save(self):
        """Every robot as it is now, to go back to with ``restore`` (the last 64 saves are kept)."""
        if self.pending is None:
            raise LinkError("call reset() first")
        lasts = self.progress.last.copy() if _np is not None else [p.last for p in self.progress]
        return (self.link.save(), self.pending, _copy(self.episode_steps), _copy(self.ended), lasts,
                self.layout.kept())

    def restore(self, state):
        """Back to a state ``save`` returned; returns the observations and info of then."""
        number, _, episode_steps, ended, lasts, pictures = state
        try:
            o = self.link.restore(number)
        except LinkError as e:
            self.pending = self.message = getattr(e, "observation", self.pending)
            raise
        if _np is not None:
            self.progress.last = lasts.copy()
        else:
            for p, last in zip(self.progress, lasts):
                p.last = last
        if o is None:
            raise LinkError(f"the simulator ended the run ({self.link.end_reason})")
        self.pending = self.message = o
        self.episode_steps, self.ended = _copy(episode_steps), _copy(ended)
        self.layout.put_back(pictures)
        return self.layout.many(o, self.num_envs), self._info(o)

    def close(self, **kwargs):
        self._stop()
        self.closed = True

    def __del__(self):
        try:
            self._stop()
        except Exception:
            pass
