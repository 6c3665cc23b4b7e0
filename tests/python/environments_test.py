"""The Python environments: they start and stop their own simulator, reset robots one by one,
and say why a simulator did not start. Run with ZURIDO_RUN and ZURIDO_ARCHIVE set."""

import array
import gc
import math
import os
import subprocess
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python"))
import zurido_link  # noqa: E402
from zurido_link import LinkError, ZuridoEnv, ZuridoVectorEnv  # noqa: E402

ARCHIVE = os.environ["ZURIDO_ARCHIVE"]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class ScannerCar(unittest.TestCase):
    def test_gap_follower_laps_without_touching_a_wall(self):
        from gap_follower import Gap_follower
        robot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "robots", "scanner.robot")
        sim = zurido_link.Simulator(ARCHIVE, extra_args=["--robot", robot, "--laps", "2", "--time", "60"])
        link = zurido_link.Link("127.0.0.1", sim.port, "gap follower test")
        try:
            scanner = link.hello["scanners"][0]
            self.assertEqual((scanner["name"], scanner["beams"]), ("scan", 1081))
            pilot = Gap_follower(scanner)
            laps, contact = 0, False
            while True:
                o = link.observe()
                if o is None:
                    break
                laps = o["laps"]
                contact = contact or bool(o.get("contact"))
                self.assertEqual(len(o["scans"]["scan"]), 1081)
                link.command(o, *pilot.control(o["scans"]["scan"], o["speed"]))
            self.assertEqual((laps, contact, link.end_reason), (2, False, "laps"))
        finally:
            link.close()
            sim.stop()

    def test_a_batch_carries_every_robots_scan(self):
        robot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "robots", "scanner.robot")
        env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, seed=1, robot_file=robot)
        try:
            obs, _ = env.reset()
            scans = obs["scan"]
            self.assertEqual([len(s) for s in scans], [1081, 1081])
            self.assertEqual(set(scans[0]), {0})  # a start observation reads nothing
            self.assertEqual(list(env.message["scans"]["scan"][0]), list(scans[0]))
            obs, _, _, _, _ = env.step([[0.0, 1.0], [0.0, 1.0]])
            scans = obs["scan"]
            self.assertTrue(all(d > 0 for d in scans[0][400:680]))  # the corridor ahead
            self.assertNotEqual(list(scans[0]), list(scans[1]))  # each robot its own noise
        finally:
            env.close()


class VectorEnvironment(unittest.TestCase):
    def test_robots_end_and_start_again_one_by_one(self):
        env = ZuridoVectorEnv(num_envs=3, archive=ARCHIVE, seed=4, max_episode_steps=300)
        obs, _ = env.reset()
        self.assertEqual(len(obs), 3)
        self.assertEqual([float(v) for v in obs[0]], [0.0] * 5)  # a start observation
        # Robot 0 turns hard into a wall; robot 1 drives straight on; robot 2 stands still.
        actions = [[-1.0, 1.0], [0.0, 1.0], [0.0, 0.0]]
        ended = None
        for k in range(1, 301):
            obs, reward, terminated, truncated, _ = env.step(actions)
            if terminated[0]:
                ended = k
                break
        self.assertIsNotNone(ended, "robot 0 never touched a wall")
        self.assertFalse(terminated[1] or terminated[2] or truncated[1] or truncated[2])
        obs, reward, terminated, truncated, _ = env.step(actions)
        # Robot 0 starts again: reward 0, both flags False, a start observation; 1 drives on.
        self.assertEqual(float(reward[0]), 0.0)
        self.assertFalse(terminated[0] or truncated[0])
        self.assertEqual([float(v) for v in obs[0]], [0.0] * 5)
        self.assertGreater(float(obs[1][4]), 0.0)
        # Robot 2 never moved: its episode ends at the step limit.
        for k in range(ended + 2, 301):
            obs, reward, terminated, truncated, _ = env.step(actions)
        self.assertTrue(truncated[2])
        pid = env.simulator.process.pid
        env.close()
        self.assertFalse(alive(pid))

    def test_simulator_stops_when_user_code_fails(self):
        def train():
            env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE)
            env.reset()
            train.pid = env.simulator.process.pid
            raise RuntimeError("the user's code fails")
        with self.assertRaises(RuntimeError):
            train()
        gc.collect()
        self.assertFalse(alive(train.pid))

    def test_simulator_stops_when_the_program_ends_without_close(self):
        script = textwrap.dedent(f"""
            import sys; sys.path.insert(0, {os.path.dirname(zurido_link.__file__)!r})
            from zurido_link import ZuridoVectorEnv
            env = ZuridoVectorEnv(num_envs=2, archive={ARCHIVE!r})
            env.reset()
            print(env.simulator.process.pid)
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertFalse(alive(int(out.stdout.split()[-1])))

    def test_a_simulator_that_does_not_start_says_why(self):
        with self.assertRaises(LinkError) as e:
            ZuridoVectorEnv(num_envs=2, archive="/no/such/archive.pk3").reset()
        self.assertIn("Init failed!", str(e.exception))
        with self.assertRaises(LinkError) as e:
            ZuridoEnv(archive=ARCHIVE, program="/no/such/zurido-run")
        self.assertIn("cannot start /no/such/zurido-run", str(e.exception))


class Misuse(unittest.TestCase):
    def test_actions_that_are_not_numbers_and_closed_environments_are_refused(self):
        # The simulator would refuse such a command and keep the previous one, unseen.
        env = ZuridoEnv(archive=ARCHIVE, seed=1)
        try:
            env.reset()
            with self.assertRaises(ValueError):
                env.step([float("nan"), 0.5])
            env.step([0.0, 0.5])  # nothing was sent: the run goes on
        finally:
            env.close()
        with self.assertRaises(LinkError) as e:
            env.step([0.0, 0.5])
        self.assertIn("closed", str(e.exception))
        venv = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, seed=1)
        try:
            venv.reset()
            with self.assertRaises(ValueError) as e:
                venv.step([[0.0, 0.5], [float("inf"), 0.5]])
            self.assertIn("robots [1]", str(e.exception))
            venv.step([[0.0, 0.5], [0.0, 0.5]])
        finally:
            venv.close()
        with self.assertRaises(LinkError):
            venv.reset()


class SingleEnvironment(unittest.TestCase):
    def test_starts_its_own_simulator(self):
        env = ZuridoEnv(archive=ARCHIVE, seed=3, max_episode_steps=5)
        env.reset()
        for k in range(5):
            _, _, terminated, truncated, _ = env.step((0.0, 0.5))
        self.assertTrue(truncated)
        pid = env.simulator.process.pid
        env.close()
        self.assertFalse(alive(pid))


class ObstaclesAndContact(unittest.TestCase):
    def test_a_crate_ends_the_episode_where_the_robot_stopped(self):
        import tempfile
        with tempfile.TemporaryDirectory() as scratch:
            crate = os.path.join(scratch, "crate.txt")
            with open(crate, "w") as f:
                f.write("box 6500 -5000 200 300 height 200\n")
            env = ZuridoEnv(archive=ARCHIVE, seed=3, obstacles=crate, contact="stop")
            try:
                env.reset()
                for k in range(400):
                    obs, _, terminated, _, info = env.step((0.0, 1.0))
                    if terminated:
                        break
                # Driven straight at full throttle, it touches the crate within 2 s and stands.
                self.assertTrue(terminated)
                self.assertTrue(info["contact"])
                self.assertLess(k, 200)
                self.assertEqual(float(obs[4]), 0.0)  # the speed
            finally:
                env.close()


def episode(env, steps, vector=False):
    """What the environment shows under fixed actions that turn both ways."""
    rows = []
    for k in range(steps):
        a = [0.5 * ((k // 15) % 2 * 2 - 1), 1.0 if k % 10 < 7 else -0.2]
        obs, reward, terminated, truncated, _ = env.step([a] * env.num_envs if vector else a)
        rows.append((shown(obs, vector), repr(reward)))
    return rows


def shown(obs, vector):
    if isinstance(obs, dict):
        return repr({k: shown(v, vector) for k, v in sorted(obs.items())})
    return repr([list(map(float, r)) for r in obs] if vector else list(map(float, obs)))


class SeedsAndSavedStates(unittest.TestCase):
    def test_a_seed_repeats_an_episode_in_the_same_simulator(self):
        env = ZuridoEnv(archive=ARCHIVE)
        try:
            pid = env.simulator.process.pid
            env.reset(seed=5)
            first = episode(env, 60)
            env.reset(seed=6)
            other = episode(env, 60)
            env.reset(seed=5)
            self.assertEqual(episode(env, 60), first)
            self.assertNotEqual(other, first)  # another seed, other noise
            self.assertEqual(env.simulator.process.pid, pid)
        finally:
            env.close()

    def test_a_vector_reset_with_a_seed_is_a_new_simulator_with_that_seed(self):
        # Again and again: each return to the start reads what the first one did.
        scanner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "robots", "scanner.robot")
        for robot_file in (None, scanner):
            with self.subTest(robot_file=robot_file):
                fresh = ZuridoVectorEnv(num_envs=3, archive=ARCHIVE, seed=8, robot_file=robot_file)
                try:
                    fresh.reset()
                    expected = episode(fresh, 40, vector=True)
                finally:
                    fresh.close()
                env = ZuridoVectorEnv(num_envs=3, archive=ARCHIVE, seed=1, robot_file=robot_file)
                try:
                    env.reset()
                    pid = env.simulator.process.pid
                    for _ in range(3):
                        episode(env, 25, vector=True)
                        obs, _ = env.reset(seed=8)
                        base = obs["base"] if isinstance(obs, dict) else obs
                        self.assertEqual([float(v) for v in base[2]], [0.0] * 5)
                        self.assertEqual(episode(env, 40, vector=True), expected)
                    self.assertEqual(env.simulator.process.pid, pid)
                finally:
                    env.close()

    def test_sensors_without_noise_read_the_same_wherever_they_came_from(self):
        # Standing still at the start, before driving and after a reset: the same readings,
        # whether measured or answered from before.
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            robot_file = os.path.join(folder, "quiet.robot")
            with open(robot_file, "w") as f:
                f.write("lidar side at 160 0 10 aim 90 0 noise 0\nscanner scan at 160 0 50 beams 90 noise 0\n")
            env = ZuridoEnv(archive=ARCHIVE, seed=3, robot_file=robot_file)
            try:
                seen = []
                for _ in range(2):
                    env.reset()
                    seen += [shown(env.step([0.0, 0.0])[0], False) for _ in range(4)]
                    episode(env, 30)
                self.assertEqual(seen, seen[:1] * len(seen))
            finally:
                env.close()

    def test_restore_goes_back_to_the_saved_moment(self):
        # Twice, for the design's robot and for the scanner car: each return reads as the first.
        scanner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "robots", "scanner.robot")
        for vector in (False, True):
            for robot_file in (None, scanner):
                with self.subTest(vector=vector, robot_file=robot_file):
                    env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, seed=2, robot_file=robot_file) if vector \
                        else ZuridoEnv(archive=ARCHIVE, seed=2, robot_file=robot_file)
                    try:
                        env.reset()
                        episode(env, 20, vector)
                        state = env.save()
                        after = episode(env, 30, vector)
                        for _ in range(2):
                            env.restore(state)
                            self.assertEqual(episode(env, 30, vector), after)
                        with self.assertRaises(LinkError):
                            env.restore((12345,) + state[1:])
                        episode(env, 3, vector)  # the run goes on from the observation that came instead
                    finally:
                        env.close()


CAMERA_ROBOT = """lidar right at 160 -50 10 aim 45 0
lidar left at 160 50 10 aim -45 0
camera eye at 100 0 100 size 32 24 every 2
"""


class Cameras(unittest.TestCase):
    """A camera's pictures as uint8 arrays of (height, width, 3) under its name: none yet at a
    start observation, kept between pictures, the same for robots that drive alike."""

    def setUp(self):
        import tempfile
        self.folder = tempfile.TemporaryDirectory()
        self.robot = os.path.join(self.folder.name, "cam.robot")
        with open(self.robot, "w") as f:
            f.write(CAMERA_ROBOT)

    def tearDown(self):
        self.folder.cleanup()

    @unittest.skipIf(zurido_link._np is None, "needs numpy")
    def test_pictures_in_both_environments(self):
        np = zurido_link._np
        env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, seed=1, robot_file=self.robot)
        try:
            obs, _ = env.reset()
            self.assertEqual((obs["eye"].shape, obs["eye"].dtype), ((2, 24, 32, 3), np.uint8))
            self.assertFalse(obs["eye"].any())  # nothing taken yet
            pictures = []
            for k in range(4):
                obs, _, _, _, _ = env.step([[0.1, 0.6], [0.1, 0.6]])
                pictures.append(obs["eye"].copy())
            self.assertTrue(pictures[0].any())
            self.assertTrue((pictures[0][0] == pictures[0][1]).all())  # alike, and neither sees the other
            self.assertTrue((pictures[1] == pictures[0]).all())  # every second step: kept in between
            self.assertFalse((pictures[2] == pictures[0]).all())
            state = env.save()
            after = [env.step([[0.3, 0.6], [0.3, 0.6]])[0]["eye"].copy() for _ in range(3)]
            env.restore(state)
            again = [env.step([[0.3, 0.6], [0.3, 0.6]])[0]["eye"].copy() for _ in range(3)]
            self.assertTrue(all((a == b).all() for a, b in zip(after, again)))
        finally:
            env.close()
        one = ZuridoEnv(archive=ARCHIVE, seed=1, robot_file=self.robot)
        try:
            obs, _ = one.reset()
            self.assertEqual(obs["eye"].shape, (24, 32, 3))
            for _ in range(3):
                obs, _, _, _, _ = one.step([0.1, 0.6])
            self.assertTrue(obs["eye"].any())
        finally:
            one.close()


    @unittest.skipIf(zurido_link._np is None, "needs numpy")
    def test_a_restore_gives_back_the_saved_pictures(self):
        """Saved between two pictures (one every third step), a restore gives the observation
        of then, its last picture too, not the abandoned branch's."""
        with open(self.robot, "w") as f:
            f.write(CAMERA_ROBOT.replace("every 2", "every 3"))
        for vector in (False, True):
            with self.subTest(vector=vector):
                env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, seed=1, robot_file=self.robot) if vector \
                    else ZuridoEnv(archive=ARCHIVE, seed=1, robot_file=self.robot)
                act = (lambda s: [[s, 0.6], [s, 0.6]]) if vector else (lambda s: [s, 0.6])
                try:
                    env.reset()
                    for _ in range(5):  # pictures at the first and fourth steps, the save after the fifth
                        saved = env.step(act(0.1))[0]["eye"].copy()
                    state = env.save()
                    after = [env.step(act(0.3))[0]["eye"].copy() for _ in range(4)]
                    branch = [env.step(act(-0.5))[0]["eye"].copy() for _ in range(3)]
                    self.assertFalse((branch[-1] == saved).all())  # the branch saw something else
                    obs, _ = env.restore(state)
                    self.assertTrue((obs["eye"] == saved).all())
                    again = [env.step(act(0.3))[0]["eye"].copy() for _ in range(4)]
                    self.assertTrue(all((a == b).all() for a, b in zip(after, again)))
                finally:
                    env.close()


RANDOMISED = """# every episode a little different
motor 0.8 1.2
noise 0.5 2
obstacles 3 box 400 400 height 200 gap 2000 colour 255 0 255
"""


def listed(v):
    """A per-robot value as plain lists, whether numpy's or not."""
    return v.tolist() if hasattr(v, "tolist") else list(v)


class RandomisedEpisodes(unittest.TestCase):
    """--randomise: each reset draws the robot's constants and its obstacles from its seed."""

    def setUp(self):
        import tempfile
        self.folder = tempfile.TemporaryDirectory()
        self.file = os.path.join(self.folder.name, "random.txt")
        with open(self.file, "w") as f:
            f.write(RANDOMISED)

    def tearDown(self):
        self.folder.cleanup()

    def test_a_seed_draws_the_same_episode_in_either_environment(self):
        vector = ZuridoVectorEnv(num_envs=3, archive=ARCHIVE, seed=4, randomise=self.file)
        try:
            _, info = vector.reset(seed=4)
            drawn = {k: listed(v) for k, v in info["drawn"].items()}  # per robot, numpy or not
            self.assertEqual(listed(info["_drawn"]), [True] * 3)
            self.assertEqual([int(s) for s in drawn["seed"]], [4, 5, 6])
            self.assertEqual([len(o) for o in drawn["obstacles"]], [3, 3, 3])
            self.assertEqual(len({repr(o) for o in drawn["obstacles"]}), 3)  # each robot its own
            self.assertIn("obstacle_clearance", info)
            rows = episode(vector, 150, vector=True)
        finally:
            vector.close()
        one = ZuridoEnv(archive=ARCHIVE, randomise=self.file)
        try:
            def same_as_robot_1(d):
                self.assertEqual(d["seed"], 5)
                for key in ("motor", "noise"):
                    self.assertAlmostEqual(d[key], drawn[key][1], places=9)
                for a, b in zip(d["obstacles"], drawn["obstacles"][1]):
                    self.assertEqual(len(a), 4)
                    for x, y in zip(a, b):
                        self.assertAlmostEqual(x, y, places=9)

            _, info = one.reset(seed=5)
            same_as_robot_1(info["drawn"])
            alone = episode(one, 150)
            _, info = one.reset()  # unseeded: the next episode of its own
            self.assertNotEqual(info["drawn"]["seed"], 5)
            _, info = one.reset(seed=5)
            same_as_robot_1(info["drawn"])
            self.assertEqual(episode(one, 150), alone)
        finally:
            one.close()
        # Robot 1 of the batch drove as the lone robot with seed 5, its obstacles and all.
        picked = [eval(r[0])[1] for r in rows]  # noqa: S307 - our own repr of floats
        self.assertEqual(picked, [eval(r[0]) for r in alone])  # noqa: S307

    def test_restore_goes_back_to_the_episode_drawn_then(self):
        env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, seed=2, randomise=self.file)
        try:
            env.reset()
            episode(env, 20, vector=True)
            state = env.save()
            after = episode(env, 60, vector=True)
            _, info = env.reset(seed=77)  # other episodes
            self.assertEqual(int(info["drawn"]["seed"][0]), 77)
            episode(env, 10, vector=True)
            env.restore(state)
            self.assertEqual(episode(env, 60, vector=True), after)
        finally:
            env.close()

    @unittest.skipIf(zurido_link._np is None, "needs numpy")
    def test_pictures_show_the_robots_own_obstacles(self):
        robot = os.path.join(self.folder.name, "cam.robot")
        with open(robot, "w") as f:
            f.write(CAMERA_ROBOT.replace("every 2", "every 1").replace("size 32 24", "size 64 48 fov 120"))
        np = zurido_link._np

        def magenta(randomise):
            env = ZuridoVectorEnv(num_envs=4, archive=ARCHIVE, seed=1, robot_file=robot, randomise=randomise)
            try:
                env.reset()
                seen = np.zeros(4, dtype=int)
                for _ in range(300):
                    obs, _, _, _, _ = env.step([[0.0, 0.3]] * 4)
                    eye = obs["eye"].astype(int)
                    seen += ((eye[..., 0] > 150) & (eye[..., 1] < 90) & (eye[..., 2] > 150)).sum(axis=(1, 2))
                return seen
            finally:
                env.close()

        self.assertEqual(list(magenta(None)), [0, 0, 0, 0])
        seen = magenta(self.file)
        self.assertGreater(int((seen > 0).sum()), 0)
        self.assertGreater(len(set(seen.tolist())), 1)  # each robot sees its own


@unittest.skipIf(zurido_link._np is None, "needs numpy")
class AvoidBoxes(unittest.TestCase):
    def test_the_example_learns_and_tries_both_policies(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python",
                               "avoid_boxes.py")
        done = subprocess.run([sys.executable, example, "--archive", ARCHIVE, "--robots", "8", "--generations", "2",
                               "--seconds", "3"], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for said in ("trained with boxes: ", "trained without boxes: ", " of 8 lap without touching"):
            self.assertIn(said, done.stdout)
        self.assertNotIn("an episode", done.stdout + done.stderr)  # its progress: on a terminal only


class PhysicalUnits(unittest.TestCase):
    """action="ackermann": a steering angle (rad, left) and a speed (m/s), and the odometry."""

    def setUp(self):
        import tempfile
        self.folder = tempfile.TemporaryDirectory()
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "robots")
        self.robots = {}
        for name in ("design", "tenth"):
            with open(os.path.join(root, name + ".robot")) as f:
                text = f.read()
            self.robots[name] = os.path.join(self.folder.name, name + ".robot")
            with open(self.robots[name], "w") as f:
                f.write(text + "odometry odom\n")

    def tearDown(self):
        self.folder.cleanup()

    def test_the_speed_asked_is_reached_without_overshoot(self):
        for name in ("design", "tenth"):
            with self.subTest(robot=name):
                env = ZuridoEnv(archive=ARCHIVE, robot_file=self.robots[name], action="ackermann")
                try:
                    env.reset()
                    if zurido_link._gymnasium is not None:
                        self.assertEqual(float(env.action_space.low[1]), 0.0)
                        self.assertGreater(float(env.action_space.high[1]), 3.0)
                    speeds = []
                    for _ in range(150):
                        obs, _, _, _, _ = env.step([0.0, 3.0])
                        speeds.append(float(obs["odom"][3]))  # vx, m/s, as the step began
                    # Within 2 % from 1 s on, and never more than 5 % above.
                    self.assertLessEqual(max(speeds), 3.0 * 1.05)
                    for v in speeds[101:]:
                        self.assertAlmostEqual(v, 3.0, delta=0.06)
                finally:
                    env.close()

    def test_the_angle_asked_bends_the_path_as_it_would(self):
        # The design's car on its own motion: a yaw rate of v · tan(angle) / wheelbase, to the left.
        env = ZuridoVectorEnv(num_envs=2, archive=ARCHIVE, robot_file=self.robots["design"], action="ackermann")
        try:
            env.reset()
            for _ in range(200):
                obs, _, _, _, _ = env.step([[0.15, 1.5], [-0.15, 1.5]])
            odom = [list(map(float, o)) for o in obs["odom"]]
            for o, sign in zip(odom, (1, -1)):
                self.assertAlmostEqual(o[5], sign * o[3] * math.tan(0.15) / 0.2, delta=0.03)
        finally:
            env.close()


class PurePursuit(unittest.TestCase):
    def test_laps_the_shipped_circuit_without_a_wall(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python",
                               "pure_pursuit.py")
        done = subprocess.run([sys.executable, example, "--archive", ARCHIVE, "--laps", "2"], capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("2 laps, no wall contact", done.stdout)


class VisionPilot(unittest.TestCase):
    @unittest.skipIf(zurido_link._np is None, "needs numpy")
    def test_laps_from_pictures_alone(self):
        """The example learns from the pictures and the rule's commands, then laps without
        touching a wall from the pictures alone."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients", "python",
                              "vision_pilot.py")
        out = subprocess.run([sys.executable, script, "--archive", ARCHIVE], capture_output=True, text=True,
                             timeout=600)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertRegex(out.stdout, r"3 laps from the pictures alone, best lap [0-9.]+ s, 0 steps in wall contact")


class SensorsFromTheHello(unittest.TestCase):
    def test_a_kind_the_client_does_not_know(self):
        """The observation follows the hello's list of sensors, whatever their kind: ones of one
        reading side by side under their group, ones of many under their name (their column's
        where the name is taken), pictures under theirs."""
        hello = {"robot": "future", "lidar_range_mm": 6000, "sensors": [
            {"name": "left", "kind": "lidar", "group": "beams", "readings": 1, "array": False,
             "column": "left_mm", "range_mm": 6000},
            {"name": "back", "kind": "sonar", "group": "echoes", "readings": 1, "array": False,
             "column": "echo_back", "range_mm": 3000},
            {"name": "fore", "kind": "sonar", "group": "echoes", "readings": 1, "array": False,
             "column": "echo_fore", "range_mm": 3000},
            {"name": "beams", "kind": "radar", "group": "sweeps", "readings": 3, "array": True,
             "column": "sweep_beams", "range_mm": 20000},
            {"name": "eye", "kind": "camera", "group": "pictures", "width": 2, "height": 1}]}
        layout = zurido_link._Layout(hello)
        o = {"left": 1, "right": 2, "front": 3, "top": 4, "speed": 5, "beams": {"left": 100},
             "echoes": {"back": 7, "fore": 8}, "sweeps": {"beams": [1, 2, 3]}, "start": True}
        one = layout.one(o)
        self.assertEqual(sorted(one), ["base", "beams", "echoes", "eye", "sweep_beams"])
        self.assertEqual(list(one["echoes"]), [7, 8])
        self.assertEqual(list(one["sweep_beams"]), [1, 2, 3])
        batch = {"left": [1, 1], "right": [2, 2], "front": [3, 3], "top": [4, 4], "speed": [5, 5],
                 "beams": {"left": [100, 101]}, "echoes": {"back": [7, 9], "fore": [8, 10]},
                 "sweeps": {"beams": [[1, 2, 3], [4, 5, 6]]}, "start": [True, True]}
        many = layout.many(batch, 2)
        self.assertEqual([list(row) for row in many["echoes"]], [[7, 8], [9, 10]])
        self.assertEqual([list(row) for row in many["sweep_beams"]], [[1, 2, 3], [4, 5, 6]])


class NumpyAndLists(unittest.TestCase):
    @unittest.skipIf(zurido_link._np is None or zurido_link._gymnasium is not None, "needs numpy without gymnasium")
    def test_the_same_numbers_either_way(self):
        """With numpy a batch's observations are float32 arrays, without it lists: the numbers
        agree, episodes that end at walls and at the step limit included."""
        runs = {}
        for plain in (False, True):
            numpy = zurido_link._np
            if plain:
                zurido_link._np = None
            try:
                env = ZuridoVectorEnv(num_envs=3, archive=ARCHIVE, seed=5, max_episode_steps=200)
                try:
                    env.reset()
                    rows = []
                    for k in range(300):
                        obs, reward, terminated, truncated, _ = env.step([[-1.0, 1.0], [0.0, 1.0], [0.5, -0.2]])
                        # Observations are float32 with numpy: compared as float32.
                        rows.append(([array.array("f", map(float, row)).tolist() for row in obs], [float(v) for v in reward],
                                     [bool(v) for v in terminated], [bool(v) for v in truncated]))
                finally:
                    env.close()
            finally:
                zurido_link._np = numpy
            runs[plain] = rows
        self.assertTrue(any(any(r[2]) for r in runs[False]), "no robot touched a wall")
        self.assertTrue(any(any(r[3]) for r in runs[False]), "no episode reached the step limit")
        self.assertEqual(runs[False], runs[True])


class Rewards(unittest.TestCase):
    def test_progress_pays_the_way_round_the_track(self):
        env = ZuridoEnv(archive=ARCHIVE, seed=1)
        try:
            self.assertEqual(env.reward, "progress")
            env.reset()
            total = 0.0
            for _ in range(120):
                _, reward, _, _, info = env.step((0.0, 1.0))
                total += reward
            self.assertGreater(total, 1.0)
            self.assertAlmostEqual(total, info["progress"], places=3)  # from the start line, 0
        finally:
            env.close()

    def test_walls_without_a_centre_line_pay_the_distance(self):
        import tempfile
        import zipfile
        with tempfile.TemporaryDirectory() as folder:
            cad = os.path.join(folder, "cad.pk3")
            with zipfile.ZipFile(ARCHIVE) as src, zipfile.ZipFile(cad, "w") as dst:
                for item in src.infolist():
                    if item.filename != "centre_line.txt":
                        dst.writestr(item, src.read(item))
            with self.assertRaises(LinkError) as e:
                ZuridoEnv(archive=cad, reward="progress")
            self.assertIn("no centre line", str(e.exception))
            env = ZuridoEnv(archive=cad)
            try:
                self.assertEqual(env.reward, "distance")
                env.reset()
                _, reward, _, _, info = env.step((0.0, 1.0))
                self.assertNotIn("progress", info)
            finally:
                env.close()


if __name__ == "__main__":
    unittest.main()
