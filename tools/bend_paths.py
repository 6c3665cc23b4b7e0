#!/usr/bin/python3
"""Draws the paths of a car entering a bend at rising speeds: the design's robot beside the
sliding 1:10 car (robots/tenth.robot), from tools/bend_paths.

    tools/bend_paths.py BUILD_DIR OUT.png
"""

import csv
import io
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def on_page(x, z):
    """A point of the ground seen from above (x right, z up, as the engine's left-handed axes
    look from overhead), turned half round so that a car driving toward -x comes in from the
    left: a right turn stays clockwise on the page."""
    return -x, -z


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    build, out = sys.argv[1], sys.argv[2]
    robots = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "robots")
    text = subprocess.run([os.path.join(build, "tools", "bend_paths"), robots], check=True,
                          capture_output=True, text=True).stdout
    paths = {}
    for row in csv.DictReader(io.StringIO(text)):
        key = (row["robot"], float(row["entry_m_s"]))
        paths.setdefault(key, []).append((float(row["x_m"]), float(row["z_m"]), float(row["time_s"])))
    fig, axes = plt.subplots(1, 2, figsize=(9, 4.2), dpi=100, sharex=True, sharey=True)
    titles = {"design": "the design's model", "tenth": "tenth.robot: single-track, Pacejka tires"}
    speeds = sorted({v for _, v in paths})
    colours = plt.cm.plasma([i / (len(speeds) - 0.5) for i in range(len(speeds))])
    for ax, robot in zip(axes, ("design", "tenth")):
        for v, colour in zip(speeds, colours):
            p = paths[(robot, v)]
            page = [on_page(x, z) for x, z, _ in p]
            ax.plot([u for u, _ in page], [w for _, w in page], color=colour, linewidth=1.6, label=f"{v:g} m/s")
            turn = next(i for i, (_, _, t) in enumerate(p) if t > 0.3)
            ax.plot(*page[turn], "o", color=colour, markersize=3)
        ax.plot(0, 0, ">", color="black", markersize=7)
        ax.set_title(titles[robot], fontsize=10)
        ax.set_aspect("equal")
        ax.grid(True, linewidth=0.4, alpha=0.5)
        ax.set_xlabel("m")
    axes[0].set_ylabel("m")
    axes[1].legend(title="entry speed", fontsize=8, title_fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1),
                   frameon=False)
    fig.suptitle("Seen from above, each car already moving at its entry speed, held by the throttle:\n"
                 "straight for 0.3 s, then steering 0.7 (to the right) from the dot on, for 2.2 s", fontsize=10)
    fig.tight_layout()
    fig.savefig(out)
    print(out)


if __name__ == "__main__":
    main()
