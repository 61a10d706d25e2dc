"""The judge of the simulated mesh: what the coordinator's status file says,
held against what the medium knows.

Three checks, shared by the demo (sim/demo) and the scenarios (tests/sim):
  - status parsing: the coordinator's status file as data;
  - radio versus status: every node's radio state (the medium's state.json)
    against the patterns the status file shows for it;
  - chosen versus oracle: the combination and receive pattern the coordinator
    chose against the best the medium's oracle computes, by noise-free rate
    (an exact tie with another choice counts as the oracle's).
Each returns facts or mismatch texts; the caller decides how to report them.
"""

import json
import re

NO_PATTERN = 0xFFFFFFFF  # the status file's pattern of a node it has no choice for


def lenient_json(text):
    """Parses the coordinator's status file (trailing commas allowed)."""
    try:
        return json.loads(re.sub(r",(\s*[}\]])", r"\1", text))
    except ValueError:
        return None


def status_complete(text):
    """True when the status file text is whole (the coordinator rewrites it)."""
    return text.endswith("}\n")


def parse_status(text):
    """The status file parsed leniently; None while incomplete or unreadable."""
    return lenient_json(text) if status_complete(text) else None


def pattern(entry, field):
    """A pattern of a status file node entry ("tx_pattern", "rx_pattern") as a number."""
    return int(entry[field], 16)


def radio_vs_status(status, state_of, name_of_ip, check_rx=True):
    """Compares every node of every pair in a parsed status file with its
    radio state (`state_of(name)`: the medium's state.json; `name_of_ip(ip)`:
    the node's name). Returns mismatch texts, empty when all agree."""
    if status is None:
        return ["status file unreadable"]
    problems = []
    for pair in status.get("mesh_pairs", []):
        for side, other in (("left_node", "right_node"), ("right_node", "left_node")):
            entry = pair[side]
            name = name_of_ip(entry["ip"])
            if name is None:
                problems.append("unknown ip %s" % entry["ip"])
                continue
            state = state_of(name)
            peer_mac = pair[other]["mac"]
            tx = pattern(entry, "tx_pattern")
            rx = pattern(entry, "rx_pattern")
            actual_tx = state["tx_peer"].get(peer_mac, state["tx_default"])
            if actual_tx != tx:
                problems.append("%s: tx toward %s is %d, status says %d" % (name, peer_mac, actual_tx, tx))
            if not check_rx:
                continue
            if rx == NO_PATTERN:
                problems.append("%s: status shows no rx pattern" % name)
            elif state["rx_pattern"] != rx:
                problems.append("%s: rx is %d, status says %d" % (name, state["rx_pattern"], rx))
    return list(dict.fromkeys(problems))  # a node in two pairs is named once


def chosen_pairs(status, oracle):
    """Per pair of the oracle: the combination the status file shows for it
    against the oracle's best. Entries: "oracle" (the oracle's pair), "chosen"
    ((left, right) transmit patterns, or None when the status file has no such
    pair), "chosen_kbps" (the noise-free two-way sum of the chosen
    combination, None outside 0..3) and "equals_oracle"."""
    by_key = {p["key"]: p for p in (status or {}).get("mesh_pairs", [])}
    verdicts = []
    for o in oracle["pairs"]:
        s = by_key.get(o["key"])
        entry = {"oracle": o, "chosen": None, "chosen_kbps": None, "equals_oracle": False}
        if s is not None:
            tl, tr = pattern(s["left_node"], "tx_pattern"), pattern(s["right_node"], "tx_pattern")
            entry["chosen"] = (tl, tr)
            entry["chosen_kbps"] = o["sums_kbps"][tl + 4 * tr] if 0 <= tl < 4 and 0 <= tr < 4 else None
            entry["equals_oracle"] = entry["chosen_kbps"] is not None and entry["chosen_kbps"] == o["best"]["kbps"]
        verdicts.append(entry)
    return verdicts


def chosen_rx(status, name_of_ip):
    """The receive pattern the status file shows per node name (None where it
    shows none)."""
    chosen = {}
    for pair in (status or {}).get("mesh_pairs", []):
        for side in ("left_node", "right_node"):
            rx = pattern(pair[side], "rx_pattern")
            chosen[name_of_ip(pair[side]["ip"])] = None if rx == NO_PATTERN else rx
    return chosen


def rx_vs_oracle(oracle_node, rx):
    """A node's receive pattern against the oracle's best for it (an entry of
    the oracle's "nodes"): (kbps its neighbours deliver on `rx`, or None;
    whether that equals the best)."""
    scores = oracle_node["rx_scores_kbps"]
    kbps = scores[rx] if rx is not None and 0 <= rx < 4 else None
    return kbps, kbps is not None and kbps == scores[oracle_node["rx_best"]]
