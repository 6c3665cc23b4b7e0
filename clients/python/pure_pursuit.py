#!/usr/bin/env python3
"""A controller as teams write it for their real car: pure pursuit of the archive's race line
(else its centre line), steering angle and speed in physical units, the car's pose from its
odometry. Standard library only.

    python3 clients/python/pure_pursuit.py --archive build/tracks/kestrel.pk3 --laps 3

It starts its own simulator (``--robot``, default robots/tenth.robot, given an odometry when its
file has none) and prints each lap's time against the time the race line's own speeds predict.
"""

import argparse
import math
import os
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zurido_link import Link, LinkError, Simulator  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def read_line(archive, name):
    """The archive's line `name` as (x, y, speed) in metres and m/s, in the map frame (the
    world's x and z), or None when it has none."""
    with zipfile.ZipFile(archive) as z:
        if name not in z.namelist():
            return None
        text = z.read(name).decode()
    points = []
    for line in text.splitlines():
        words = line.split("#")[0].split()
        if len(words) >= 2:
            speed = float(words[2]) / 1000 if len(words) > 2 else 0.0
            points.append((float(words[0]) / 1000, float(words[1]) / 1000, speed))
    return resampled(points, 0.1)


def resampled(points, step):
    """The closed line with a point every `step` m (a straight may come as its two ends)."""
    out = []
    for i, (x, y, v) in enumerate(points):
        nx, ny, nv = points[(i + 1) % len(points)]
        pieces = max(1, int(math.hypot(nx - x, ny - y) / step))
        for k in range(pieces):
            f = k / pieces
            out.append((x + f * (nx - x), y + f * (ny - y), v + f * (nv - v)))
    return out


def centre_speeds(points, most, sideways):
    """Speeds for a line without its own: what `sideways` m/s² of lateral acceleration allows
    in each bend, at most `most`."""
    n = len(points)
    speeds = []
    for i in range(n):
        (ax, ay, _), (bx, by, _), (cx, cy, _) = points[i - 1], points[i], points[(i + 1) % n]
        a, b, c = math.hypot(bx - ax, by - ay), math.hypot(cx - bx, cy - by), math.hypot(cx - ax, cy - ay)
        area = abs((bx - ax) * (cy - ay) - (by - ay) * (cx - ax)) / 2
        curvature = 4 * area / (a * b * c) if a * b * c > 0 else 0
        speeds.append(min(most, math.sqrt(sideways / curvature)) if curvature > 0 else most)
    return [(x, y, v) for (x, y, _), v in zip(points, speeds)]


def braked(points, brake):
    """The speeds eased so that braking at `brake` m/s² reaches each bend's: v² ≤ v_next² + 2·a·ds
    (a line whose speeds come from its bends alone asks for them at once)."""
    n, speeds = len(points), [v for _, _, v in points]
    for _ in range(2):
        for i in range(2 * n - 1, -1, -1):
            k, j = i % n, (i + 1) % n
            ds = math.hypot(points[j][0] - points[k][0], points[j][1] - points[k][1])
            speeds[k] = min(speeds[k], math.sqrt(speeds[j] ** 2 + 2 * brake * ds))
    return [(x, y, v) for (x, y, _), v in zip(points, speeds)]


def nearest(points, x, y, hint):
    """The point of the line nearest (x, y): near `hint` (the one found last) first, the whole
    line when there is none or it is more than 2 m away (a reset, a spin)."""
    n = len(points)
    away = lambda i: (points[i][0] - x) ** 2 + (points[i][1] - y) ** 2  # noqa: E731
    at = None if hint is None else min(((hint + k) % n for k in range(-20, 60)), key=away)
    return at if at is not None and away(at) <= 4.0 else min(range(n), key=away)


def pulled(race, centre, share):
    """The race line's points moved `share` of the way toward the centre line: room for the
    car's width, where an optimised line runs within a hand of the walls."""
    out, at = [], None
    for x, y, v in race:
        at = nearest(centre, x, y, at)
        cx, cy = centre[at][0], centre[at][1]
        out.append((x + (cx - x) * share, y + (cy - y) * share, v))
    return out


def lap_prediction(points):
    """Seconds a lap takes at the line's own speeds."""
    total = 0.0
    for i, (x, y, v) in enumerate(points):
        nx, ny, nv = points[(i + 1) % len(points)]
        ds = math.hypot(nx - x, ny - y)
        total += ds / max(0.1, (v + nv) / 2)
    return total


class Pure_pursuit:
    def __init__(self, points, wheelbase, lookahead=0.35, gain=0.25, speed_scale=1.0):
        self.points, self.wheelbase = points, wheelbase
        self.lookahead, self.gain, self.speed_scale = lookahead, gain, speed_scale
        self.at = None  # the nearest point found last

    def control(self, odom):
        """The steering angle (rad, positive left) and speed (m/s) for the odometry's pose."""
        x, y, yaw, vx = odom[0], odom[1], odom[2], odom[3]
        n = len(self.points)
        i = self.at = nearest(self.points, x, y, self.at)  # a car moves little in a step
        reach = self.lookahead + self.gain * max(0.0, vx)
        # The first point of the line at least `reach` away, ahead along it.
        target = i
        for k in range(1, n):
            j = (i + k) % n
            if math.hypot(self.points[j][0] - x, self.points[j][1] - y) >= reach:
                target = j
                break
        tx, ty = self.points[target][0], self.points[target][1]
        alpha = math.atan2(ty - y, tx - x) - yaw
        distance = max(1e-3, math.hypot(tx - x, ty - y))
        angle = math.atan2(2 * self.wheelbase * math.sin(alpha), distance)
        return angle, self.points[i][2] * self.speed_scale


def wheelbase_of(robot_file):
    with open(robot_file) as f:
        for line in f:
            words = line.split("#")[0].split()
            if len(words) >= 3 and words[0] == "wheels":
                return float(words[2]) / 1000
    return 0.2  # the design's


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True, help="the track's archive (a race line or a centre line in it)")
    parser.add_argument("--robot", default=os.path.join(HERE, "..", "..", "robots", "tenth.robot"))
    parser.add_argument("--laps", type=int, default=3)
    parser.add_argument("--line", choices=("race", "centre"), default=None, help="default: race, where there is one")
    parser.add_argument("--speed", type=float, default=4.0, help="the most on a centre line, m/s (4)")
    parser.add_argument("--sideways", type=float, default=3.0, help="lateral acceleration on a centre line, m/s² (3)")
    parser.add_argument("--speed-scale", type=float, default=0.9, help="on the race line's speeds (0.9)")
    parser.add_argument("--brake", type=float, default=4.0, help="the braking it plans with, m/s² (4)")
    parser.add_argument("--pull", type=float, default=0.5,
                        help="the race line moved this share of the way toward the centre line (0.5)")
    parser.add_argument("--program", default=None, help="zurido-run (default: found as the environments find it)")
    args = parser.parse_args()

    race = read_line(args.archive, "race_line.txt") if args.line != "centre" else None
    centre = read_line(args.archive, "centre_line.txt")
    if not race and not centre:
        print(f"pure_pursuit: {args.archive} has neither a race line nor a centre line", file=sys.stderr)
        return 2
    # The time the race line's own speeds predict, on the line itself.
    predicted = lap_prediction([(x, y, v * args.speed_scale) for x, y, v in race or braked(centre_speeds(
        centre, args.speed, args.sideways), args.brake)])
    if race:
        points = pulled(race, centre, args.pull) if centre and args.pull > 0 else race
    else:
        points = centre_speeds(centre, args.speed, args.sideways)
    points = braked(points, args.brake)
    with open(args.robot) as f:
        robot_text = f.read()
    with tempfile.TemporaryDirectory() as folder:
        robot = os.path.join(folder, os.path.basename(args.robot))
        with open(robot, "w") as f:  # its own odometry, unless the file has one
            has = any(line.split()[:1] == ["odometry"] for line in robot_text.splitlines())
            f.write(robot_text + ("" if has else "\nodometry odom\n"))
        seconds = max(60, 3 * args.laps * predicted)
        sim = Simulator(args.archive, program=args.program, extra_args=["--robot", robot, "--laps", str(args.laps),
                                                                         "--time", str(seconds)])
        try:
            link = Link("127.0.0.1", sim.port, "pure pursuit", ackermann=True)
            name = next(s["name"] for s in link.hello["sensors"] if s["kind"] == "odometry")
            pilot = Pure_pursuit(points, wheelbase_of(args.robot), speed_scale=args.speed_scale)
            laps, times, touched = 0, [], 0
            while True:
                o = link.observe()
                if o is None:
                    break
                if o["laps"] > laps:
                    laps = o["laps"]
                    times.append(o["last_lap"])
                    print(f"lap {laps}: {o['last_lap']:.2f} s (the line's speeds predict {predicted:.2f} s)",
                          flush=True)
                touched += bool(o.get("contact"))
                odom = o["odometry"][name]
                if not any(odom):  # a start observation, and the one after: nothing measured yet
                    link.drive(o, 0.0, 0.0)
                    continue
                angle, speed = pilot.control(odom)
                link.drive(o, angle, speed, acceleration=args.brake)
            link.close()
        except LinkError as e:
            print(f"pure_pursuit: {e}", file=sys.stderr)
            return 1
        finally:
            sim.stop()
    print(f"{laps} laps, {'no wall contact' if not touched else f'wall contact in {touched} steps'}; "
          f"the line predicts {predicted:.2f} s a lap")
    return 0 if laps >= args.laps and not touched else 1


if __name__ == "__main__":
    sys.exit(main())
