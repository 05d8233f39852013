#!/usr/bin/env python3
"""Clustered ordinal data for the multinomial benchmark: K clusters of m rows, columns
id, t, x, g, y, sorted by id then t.

Data-generating model: x ~ N(0, 1) per row, g uniform on {a, b} per cluster, a cluster effect
u ~ N(0, 0.8^2) shared by the rows of a cluster, and the latent y* = 0.6 x - 0.4 I(g = a) + u + e
with e standard logistic; y = 1 + the number of cutpoints (-1, 0, 1.2) below y*, four levels.
The shared u makes the cumulative indicators of different rows positively associated, which the
global log odds ratio estimates. Only the standard library: a seed gives the same file anywhere.

Usage: bench/gen_ordinal.py [--clusters 100000] [--size 4] [--seed 20261215] --out FILE
"""

import argparse
import math
import random

CUTPOINTS = (-1.0, 0.0, 1.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clusters", type=int, default=100000)
    parser.add_argument("--size", type=int, default=4)
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    lines = ["id,t,x,g,y"]
    for cluster in range(1, args.clusters + 1):
        group = "a" if rng.random() < 0.5 else "b"
        u = rng.gauss(0.0, 0.8)
        for t in range(1, args.size + 1):
            x = rng.gauss(0.0, 1.0)
            p = rng.random()
            e = math.log(p / (1.0 - p)) if 0.0 < p < 1.0 else 0.0
            latent = 0.6 * x - (0.4 if group == "a" else 0.0) + u + e
            y = 1 + sum(1 for c in CUTPOINTS if latent > c)
            lines.append(f"{cluster},{t},{x:.6f},{group},{y}")
    with open(args.out, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
