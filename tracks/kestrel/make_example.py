#!/usr/bin/python3
"""Writes the kestrel example: a 1:10 circuit of about 575 m, 250 m x 120 m, 100 m from the
origin, as a team's files would give it: its centre line with the track's width on each side,
a race line with a speed profile, and an occupancy-grid map (0.1 m per pixel, its outside
unknown) with its YAML. Run once; the files are kept beside it."""
import math
import os
import struct
import zlib

import numpy as np
from matplotlib.path import Path

here = os.path.dirname(os.path.abspath(__file__))
n = 2300
t = np.linspace(0, 2 * np.pi, n, endpoint=False)
x = 100 + 110 * np.cos(t) + 14 * np.cos(3 * t) + 4 * np.sin(5 * t)
y = 100 + 55 * np.sin(t) + 12 * np.sin(2 * t)
right = 1.1 + 0.2 * np.sin(7 * t)
left = 1.1 + 0.2 * np.cos(5 * t)

tx, ty = np.gradient(x), np.gradient(y)
norm = np.hypot(tx, ty)
nx, ny = -ty / norm, tx / norm  # to the left of travel
with open(os.path.join(here, "centre_line.csv"), "w") as f:
    f.write("# x_m,y_m,w_tr_right_m,w_tr_left_m\n")
    for i in range(n):
        f.write(f"{x[i]:.4f},{y[i]:.4f},{right[i]:.4f},{left[i]:.4f}\n")

# A race line: inside of each bend by up to 0.6 m, its speed from the bend's curvature
# (6 m/s² sideways, at most 8 m/s).
dx, dy = np.gradient(x, t), np.gradient(y, t)
ddx, ddy = np.gradient(dx, t), np.gradient(dy, t)
kappa = (dx * ddy - dy * ddx) / (dx * dx + dy * dy) ** 1.5
shift = np.clip(kappa * 60, -0.6, 0.6)
kernel = np.ones(61) / 61
shift = np.convolve(np.concatenate([shift[-30:], shift, shift[:30]]), kernel, mode="valid")
rx, ry = x + nx * shift, y + ny * shift
s = np.concatenate([[0], np.cumsum(np.hypot(np.diff(rx), np.diff(ry)))])
speed = np.minimum(8.0, np.sqrt(6.0 / np.maximum(np.abs(kappa), 1e-6)))
psi = np.arctan2(np.gradient(ry), np.gradient(rx)) - np.pi / 2  # 0 is north, as such files have it
with open(os.path.join(here, "race_line.csv"), "w") as f:
    f.write("# s_m; x_m; y_m; psi_rad; kappa_radpm; vx_mps; ax_mps2\n")
    for i in range(0, n, 2):
        f.write(f"{s[i]:.4f}; {rx[i]:.4f}; {ry[i]:.4f}; {psi[i]:.5f}; {kappa[i]:.5f}; {speed[i]:.3f}; 0.000\n")

# The map: free between the walls' faces, occupied 0.2 m behind them, unknown elsewhere.
resolution, margin = 0.1, 5.0
x0, y0 = x.min() - margin, y.min() - margin
width = int(math.ceil((x.max() + margin - x0) / resolution))
height = int(math.ceil((y.max() + margin - y0) / resolution))
cx = x0 + (np.arange(width) + 0.5) * resolution
cy = y0 + (height - np.arange(height) - 0.5) * resolution  # row 0 at the top
gx, gy = np.meshgrid(cx, cy)
pts = np.column_stack([gx.ravel(), gy.ravel()])


def inside(offset_left, offset_right):
    ring = np.column_stack([x + nx * offset_left, y + ny * offset_left])
    # Counter-clockwise: the left side is the inner one.
    return Path(np.column_stack([x - nx * offset_right, y - ny * offset_right])).contains_points(pts) & \
        ~Path(ring).contains_points(pts)


free = inside(left, right)
walls = inside(left + 0.2, right + 0.2) & ~free
image = np.full(width * height, 205, dtype=np.uint8)
image[free] = 254
image[walls] = 0
rows = image.reshape(height, width)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


raw = b"".join(b"\x00" + rows[r].tobytes() for r in range(height))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) + \
    chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
with open(os.path.join(here, "map.png"), "wb") as f:
    f.write(png)
with open(os.path.join(here, "map.yaml"), "w") as f:
    f.write(f"image: map.png\nresolution: {resolution}\norigin: [{x0:.3f}, {y0:.3f}, 0.0]\n"
            "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\nmode: trinary\n")
print(f"kestrel: {s[-1]:.1f} m race line, map {width} x {height} pixels")
