#!/usr/bin/env python3
"""Worlds as homes and offices are: a seeded generator of training sequences.

    sim/worldgen.py --seed S [--trainings N] [--out FILE]   one sequence as JSON
    sim/worldgen.py --suite dev|test|heldout2 [--list]               the suite's worlds, one line each

A world is drawn from its seed alone: a floor plan (a flat, a two-storey
house, an office floor or a long corridor), 3 to 8 nodes placed in its
rooms and turned at random, walls per link counted from the plan (every wall
segment the straight line between two nodes crosses; a storey between them
is extra loss), and a class:

  - still: no fading, no shadowing (measurement noise only);
  - fading: fading of 1-8 dB with a coherence of 0.5-20 s, shadowing 0-6 dB
    drifting over 10-90 s;
  - changing: the house changes between trainings (a node moved 1-3 m or
    turned, a wall or door added or removed, a neighbour's load changed), on
    top of fading or not, so the oracle moves.

Some worlds share the channel with background load (0.05-0.5 of the airtime)
on some links. A sequence is the world of each of N consecutive trainings of
one coordinator: training i has the world as it stands after the changes
before it, with its `seed` and fading `seed` advanced by i (as
sim/evaluate.py realises a world per training).

The seed ranges below are fixed: the development set is the one to
design on; the test set and the second round's held-out set are only
reported.
"""

import argparse
import copy
import json
import math
import random
import sys

# Fixed before any tuning: design on DEV, report TEST.
DEV_SEEDS = range(1000, 1300)
TEST_SEEDS = range(7000, 7300)
# The second round's held-out set, fixed before that round tuned anything:
# TEST_SEEDS had been seen by then, so it is judged here, run once after
# the design was frozen.
HELDOUT2_SEEDS = range(9000, 9300)
SUITES = {"dev": DEV_SEEDS, "test": TEST_SEEDS, "heldout2": HELDOUT2_SEEDS}
TRAININGS = 10

CLASSES = ("still", "fading", "changing")
KINDS = ("flat", "house", "office", "corridor")
# Extra loss of one storey between two nodes (ITU-R P.1238 gives 13-16 dB
# for one floor of a residential building at 5-6 GHz).
FLOOR_LOSS_DB = (13.0, 18.0)
MIN_SPACING_M = 3.0


def world_for_training(world, index):
    """The world of training `index`: the same mean world, other seeds."""
    w = copy.deepcopy(world)
    w["seed"] = int(world.get("seed", 1)) + index
    if isinstance(world.get("fading"), dict):
        # Without its own seed the medium's fading follows the world's.
        w["fading"]["seed"] = int(world["fading"].get("seed", world.get("seed", 1))) + index
    return w


# ---- Floor plans ---------------------------------------------------------------

def _grid_plan(rng, width, depth, columns, rows):
    """A footprint cut into rooms by full-length walls (jittered), as segments."""
    walls = []
    for c in range(1, columns):
        x = width * c / columns + rng.uniform(-0.8, 0.8)
        walls.append(((x, 0.0), (x, depth)))
    for r in range(1, rows):
        y = depth * r / rows + rng.uniform(-0.6, 0.6)
        walls.append(((0.0, y), (width, y)))
    return walls


def _room_point(rng, width, depth, columns, rows):
    """A point well inside a random room of the grid."""
    c, r = rng.randrange(columns), rng.randrange(rows)
    cw, rd = width / columns, depth / rows
    return (c * cw + rng.uniform(0.2, 0.8) * cw, r * rd + rng.uniform(0.2, 0.8) * rd)


def _plan(rng, kind):
    """(storeys, walls per storey, node positions [(x, y, storey)], node count)."""
    if kind == "flat":
        width, depth, columns, rows = rng.uniform(10, 15), rng.uniform(7, 10), 3, 2
        count, storeys = rng.randint(3, 4), 1
    elif kind == "house":
        width, depth, columns, rows = rng.uniform(9, 12), rng.uniform(8, 10), 2, 2
        count, storeys = rng.randint(3, 6), 2
    elif kind == "office":
        width, depth, columns, rows = rng.uniform(25, 40), rng.uniform(14, 20), rng.randint(3, 5), 2
        count, storeys = rng.randint(4, 8), 1
    else:  # corridor: rooms along a long hall
        width, depth, columns, rows = rng.uniform(40, 60), rng.uniform(3, 5), rng.randint(6, 10), 1
        count, storeys = rng.randint(3, 6), 1
    walls = [_grid_plan(rng, width, depth, columns, rows) for _ in range(storeys)]
    points = []
    if kind == "office":
        # A hub near the middle whose receive pattern serves several satellites.
        points.append((width / 2 + rng.uniform(-2, 2), depth / 2 + rng.uniform(-2, 2), 0))
    if kind == "corridor":
        # Spread along the hall, so neighbours are mostly the next ones.
        step = (width - 4) / count
        points = [(2 + (k + rng.uniform(0.2, 0.8)) * step, rng.uniform(0.5, depth - 0.5), 0) for k in range(count)]
    tries = 0
    while len(points) < count:
        x, y = _room_point(rng, width, depth, columns, rows)
        storey = rng.randrange(storeys)
        tries += 1
        # Mesh nodes stand apart (another room, the other end of a room):
        # at least MIN_SPACING_M from any node of the same storey.
        if tries < 200 and any(s == storey and math.hypot(x - px, y - py) < MIN_SPACING_M for px, py, s in points):
            continue
        points.append((x, y, storey))
    return {"width": width, "depth": depth, "walls": walls, "points": points}


def _crosses(p, q, wall):
    """Whether segment p-q crosses the wall segment (proper intersection)."""
    (ax, ay), (bx, by) = wall

    def side(ox, oy, px, py, qx, qy):
        return (px - ox) * (qy - oy) - (py - oy) * (qx - ox)

    d1 = side(ax, ay, bx, by, p[0], p[1])
    d2 = side(ax, ay, bx, by, q[0], q[1])
    d3 = side(p[0], p[1], q[0], q[1], ax, ay)
    d4 = side(p[0], p[1], q[0], q[1], bx, by)
    return d1 * d2 < 0 and d3 * d4 < 0


def walls_between(plan, i, j):
    """Walls the straight line from node i to node j crosses: on the storey
    of each end, each counted once (a line between storeys crosses the walls
    of both, roughly as a slanted path through two floors does)."""
    pi, pj = plan["points"][i], plan["points"][j]
    storeys = {pi[2], pj[2]}
    return sum(1 for s in storeys for w in plan["walls"][s] if _crosses(pi[:2], pj[:2], w))


# ---- Worlds ----------------------------------------------------------------------

def _links(plan, rng, floor_loss, loads):
    links = []
    count = len(plan["points"])
    for i in range(count):
        for j in range(i + 1, count):
            entry = {"a": "n%d" % (i + 1), "b": "n%d" % (j + 1), "walls": walls_between(plan, i, j)}
            storeys = abs(plan["points"][i][2] - plan["points"][j][2])
            if storeys:
                entry["extra_loss_db"] = round(storeys * floor_loss, 1)
            load = loads.get((i, j), 0.0)
            if load > 0:
                entry["background_airtime"] = round(load, 3)
            links.append(entry)
    return links


def _world(seed, plan, headings, params, loads):
    rng = random.Random(seed * 7 + 1)
    world = {"seed": seed, "noise_db": 0.5, "root": "n1",
             "nodes": [{"name": "n%d" % (k + 1), "x": round(p[0], 2), "y": round(p[1], 2),
                        "heading": round(headings[k], 1), "role": 0} for k, p in enumerate(plan["points"])],
             "links": _links(plan, rng, params["floor_loss_db"], loads)}
    if params["sigma_db"] > 0 or params["shadowing_db"] > 0:
        world["fading"] = {"sigma_db": params["sigma_db"], "coherence_s": params["coherence_s"], "seed": seed,
                           "shadowing_db": params["shadowing_db"],
                           "shadowing_coherence_s": params["shadowing_coherence_s"]}
    if loads:
        world["airtime"] = "shared"
    return world


def _change(rng, plan, headings, loads):
    """One change of the house, applied in place; returns its description."""
    kind = rng.choice(("move", "turn", "wall", "load"))
    count = len(plan["points"])
    node = rng.randrange(count)
    if kind == "move":
        x, y, s = plan["points"][node]
        angle, distance = rng.uniform(0, 2 * math.pi), rng.uniform(1.0, 3.0)
        nx = min(max(x + distance * math.cos(angle), 0.3), plan["width"] - 0.3)
        ny = min(max(y + distance * math.sin(angle), 0.3), plan["depth"] - 0.3)
        plan["points"][node] = (nx, ny, s)
        return {"kind": "move", "node": "n%d" % (node + 1), "metres": round(math.hypot(nx - x, ny - y), 2)}
    if kind == "turn":
        turn = rng.choice((-1, 1)) * rng.uniform(45, 180)
        headings[node] = (headings[node] + turn) % 360
        return {"kind": "turn", "node": "n%d" % (node + 1), "degrees": round(turn, 1)}
    if kind == "wall":
        storey = plan["points"][node][2]
        walls = plan["walls"][storey]
        if walls and rng.random() < 0.5:
            walls.pop(rng.randrange(len(walls)))
            return {"kind": "wall removed", "storey": storey}
        # A door shut or a partition put up next to a node.
        x, y, _ = plan["points"][node]
        length = rng.uniform(2, 5)
        if rng.random() < 0.5:
            wx = x + rng.choice((-1, 1)) * rng.uniform(0.5, 2)
            walls.append(((wx, y - length / 2), (wx, y + length / 2)))
        else:
            wy = y + rng.choice((-1, 1)) * rng.uniform(0.5, 2)
            walls.append(((x - length / 2, wy), (x + length / 2, wy)))
        return {"kind": "wall added", "near": "n%d" % (node + 1)}
    other = rng.choice([k for k in range(count) if k != node])
    key = (min(node, other), max(node, other))
    loads[key] = round(rng.uniform(0.0, 0.5), 3)
    return {"kind": "load", "link": "n%d-n%d" % (key[0] + 1, key[1] + 1), "airtime": loads[key]}


def generate(seed, trainings=TRAININGS):
    """The sequence of world `seed`: its parameters, its changes and the
    world of every training (realised: seeds advanced by the index)."""
    rng = random.Random(seed)
    kind = KINDS[rng.randrange(len(KINDS))]
    draw = rng.random()
    klass = "still" if draw < 0.3 else "fading" if draw < 0.7 else "changing"
    plan = _plan(rng, kind)
    headings = [rng.uniform(0, 360) for _ in plan["points"]]
    fades = klass == "fading" or (klass == "changing" and rng.random() < 0.5)
    params = {"kind": kind, "class": klass, "nodes": len(plan["points"]),
              "floor_loss_db": round(rng.uniform(*FLOOR_LOSS_DB), 1),
              "sigma_db": 0.0, "coherence_s": 3.0, "shadowing_db": 0.0, "shadowing_coherence_s": 30.0}
    if fades:
        params["sigma_db"] = round(rng.uniform(1, 8), 1)
        params["coherence_s"] = round(math.exp(rng.uniform(math.log(0.5), math.log(20))), 2)
        if rng.random() < 0.7:
            params["shadowing_db"] = round(rng.uniform(1, 6), 1)
            params["shadowing_coherence_s"] = round(rng.uniform(10, 90), 1)
    loads = {}
    if rng.random() < 0.4 or kind == "office":
        count = len(plan["points"])
        pairs = [(i, j) for i in range(count) for j in range(i + 1, count)]
        for key in rng.sample(pairs, min(len(pairs), rng.randint(1, 3))):
            loads[key] = round(rng.uniform(0.05, 0.5), 3)
    # A changing house changes before three of its trainings (never before
    # the first two, so something is held when the first change comes).
    changes = set(rng.sample(range(2, trainings), min(3, trainings - 2))) if klass == "changing" else set()
    sequence = []
    plan_now = copy.deepcopy(plan)
    headings_now = list(headings)
    loads_now = dict(loads)
    change_rng = random.Random(seed * 31 + 5)
    made = []
    for index in range(trainings):
        if index in changes:
            change = _change(change_rng, plan_now, headings_now, loads_now)
            change["before_training"] = index
            made.append(change)
        base = _world(seed, plan_now, headings_now, params, loads_now)
        sequence.append(world_for_training(base, index))
    return {"seed": seed, "params": params, "changes": made, "worlds": sequence}


def suite_seeds(name):
    return list(SUITES[name])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--suite", choices=sorted(SUITES))
    parser.add_argument("--trainings", type=int, default=TRAININGS)
    parser.add_argument("--out")
    args = parser.parse_args(argv)
    if args.seed is None and args.suite is None:
        parser.error("--seed or --suite")
    if args.suite:
        for seed in suite_seeds(args.suite):
            g = generate(seed, args.trainings)
            print(json.dumps({"seed": seed, "params": g["params"], "changes": g["changes"]}))
        return 0
    g = generate(args.seed, args.trainings)
    text = json.dumps(g, indent=1)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
