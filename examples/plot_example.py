#!/usr/bin/env python3
"""Draws the shipped example clustering into a PNG: the 500 points of examples/points.txt coloured by their
cluster (vexo.KMeans, k=4), the centers found marked with crosses, the centers the blobs were drawn around
with circles.

    /usr/bin/python3 examples/plot_example.py [--output examples/example.png]

Needs the package vexo (PYTHONPATH=build/python after a build, or pip install . at the root) and matplotlib."""
import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vexo  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(HERE, "example.png"), help="PNG file to write")
    args = parser.parse_args()

    X = np.loadtxt(os.path.join(HERE, "points.txt"))
    drawn_around = np.loadtxt(os.path.join(HERE, "centers.txt"))
    model = vexo.KMeans(n_clusters=4, random_state=0).fit(X)

    fig, ax = plt.subplots(figsize=(6, 5), dpi=100)
    ax.scatter(X[:, 0], X[:, 1], c=model.labels_, cmap="tab10", vmin=0, vmax=9, s=10)
    ax.scatter(drawn_around[:, 0], drawn_around[:, 1], marker="o", s=160, facecolors="none",
               edgecolors="black", linewidths=1.2, label="centers the blobs were drawn around")
    ax.scatter(model.cluster_centers_[:, 0], model.cluster_centers_[:, 1], marker="X", s=160, c="black",
               label="centers found by vexo.KMeans")
    ax.set_title(f"vexo.KMeans(n_clusters=4) on examples/points.txt, sse {model.inertia_:.1f}")
    ax.legend(loc="lower left", fontsize=8)
    ax.set_aspect("equal")
    fig.tight_layout()
    fig.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
