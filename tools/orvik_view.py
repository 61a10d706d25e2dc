#!/usr/bin/env python3
"""orvik view: the coordinator's state file as one self-contained HTML page.

    orvik_view.py STATE.json [-o page.html] [--text] [--truth TRUTH.json]

The page (no network, no external scripts, styles or fonts) shows the mesh as
a drawing with links coloured by their two-way rate, every trained pair's
training table as a 4x4 heatmap of the measured two-way sums (chosen cell
marked, omni cell labelled), each node's receive choice with its four scores,
the nodes, times and failures. --text prints the same tables for a terminal.
--truth adds what a simulated world knew to be true (written by sim/demo).
Runs on any PC with Python 3; only the standard library is used.
"""

import argparse
import html
import json
import math
import sys

PATTERN_NAMES = ["sector 0", "sector 1", "sector 2", "omni"]
OMNI_INDEX = 15


def mbit(kbps):
    """kbit/s as Mbit/s text with one decimal, '–' when unknown."""
    if kbps is None:
        return "–"
    return "%.1f" % (kbps / 1000.0)


def when(moment):
    if not moment:
        return "never"
    return moment.get("local", "?").replace("T", " ")


def pattern_name(p):
    if p is None:
        return "–"
    return "%d (%s)" % (p, PATTERN_NAMES[p]) if 0 <= p < 4 else str(p)


def gain_text(chosen, omni):
    if chosen is None or not omni:
        return "–"
    return "%+.0f %%" % ((chosen / omni - 1.0) * 100.0)


# ---------------------------------------------------------------- colours

def heat_colour(fraction):
    """Light to dark blue; fraction 0..1."""
    f = min(max(fraction, 0.0), 1.0)
    stops = [(247, 251, 255), (198, 219, 239), (107, 174, 214), (33, 113, 181), (8, 48, 107)]
    pos = f * (len(stops) - 1)
    i = min(int(pos), len(stops) - 2)
    t = pos - i
    rgb = [round(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * t) for k in range(3)]
    return "rgb(%d,%d,%d)" % tuple(rgb), (f > 0.55)


def link_colour(fraction):
    """Red (slow) through amber to green (fast); fraction 0..1."""
    f = min(max(fraction, 0.0), 1.0)
    stops = [(200, 40, 40), (230, 150, 20), (40, 150, 60)]
    pos = f * (len(stops) - 1)
    i = min(int(pos), len(stops) - 2)
    t = pos - i
    return "rgb(%d,%d,%d)" % tuple(round(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * t) for k in range(3))


# ---------------------------------------------------------------- model

def pair_rate(pair):
    chosen = (pair.get("chosen") or {}).get("sum_ma_kbps")
    return chosen


def node_names(state):
    """IP -> short label; MAC -> IP."""
    by_mac = {}
    for node in state.get("nodes", []):
        for interface in node.get("interfaces", []):
            by_mac[interface["mac"]] = node["ip"]
    for pair in state.get("trained_pairs", []):
        for side in ("left", "right"):
            by_mac.setdefault(pair[side]["mac"], pair[side]["ip"])
    for pair in state.get("mesh_pairs", []):
        by_mac.setdefault(pair["left_mac"], pair["left_ip"])
        by_mac.setdefault(pair["right_mac"], pair["right_ip"])
    return by_mac


def links(state):
    """Every link once: (left_ip, right_ip, key, rate kbps or None, trained)."""
    seen = {}
    for pair in state.get("trained_pairs", []):
        seen[pair["key"]] = (pair["left"]["ip"], pair["right"]["ip"], pair["key"], pair_rate(pair), True)
    for pair in state.get("mesh_pairs", []):
        if pair["key"] not in seen:
            seen[pair["key"]] = (pair["left_ip"], pair["right_ip"], pair["key"], None, False)
    return list(seen.values())


def all_ips(state):
    ips = [n["ip"] for n in state.get("nodes", [])]
    for left, right, _, _, _ in links(state):
        for ip in (left, right):
            if ip not in ips:
                ips.append(ip)
    return ips


# ---------------------------------------------------------------- HTML

CSS = """
:root { --ink:#1b1f24; --muted:#57606a; --line:#d0d7de; --card:#ffffff; --bg:#f3f5f8; --accent:#0b5cad;
        --bad:#b42318; --good:#1a7f37; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink);
       font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
header { background:#0d2b4a; color:#fff; padding:18px 28px; }
header h1 { margin:0; font-size:22px; font-weight:650; letter-spacing:.2px; }
header .sub { color:#c9d7e6; margin-top:4px; font-size:14px; }
main { padding:20px 28px 40px; max-width:1320px; margin:0 auto; }
h2 { font-size:18px; margin:28px 0 10px; }
h3 { font-size:16px; margin:0 0 6px; }
.cards { display:flex; flex-wrap:wrap; gap:12px; }
.stat { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:10px 16px; min-width:150px; }
.stat .v { font-size:22px; font-weight:650; }
.stat .k { color:var(--muted); font-size:13px; }
.stat.bad .v { color:var(--bad); }
.card { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:16px 18px; }
.grid { display:grid; grid-template-columns: repeat(auto-fill, minmax(560px, 1fr)); gap:16px; }
.muted { color:var(--muted); }
table.data { border-collapse:collapse; width:100%; background:var(--card); border:1px solid var(--line);
             border-radius:8px; overflow:hidden; }
table.data th, table.data td { text-align:left; padding:7px 10px; border-bottom:1px solid var(--line);
                               font-size:14px; vertical-align:top; }
table.data th { background:#eef2f6; font-weight:600; white-space:nowrap; }
table.data td.num, table.data th.num { text-align:right; font-variant-numeric: tabular-nums; }
table.data tr:last-child td { border-bottom:none; }
td.pick { font-weight:700; background:#e6f1fb; }
.heat { border-collapse:separate; border-spacing:4px; margin:8px 0; }
.heat th { font-size:12px; color:var(--muted); font-weight:600; padding:2px 6px; }
.heat th.rowh { text-align:right; }
.heat td.cell { width:108px; height:74px; padding-top:12px; text-align:center; border-radius:6px; position:relative;
                font-variant-numeric: tabular-nums; border:2px solid transparent; }
.heat td.cell .sum { font-size:18px; font-weight:650; }
.heat td.cell .dir { font-size:11px; opacity:.85; }
.heat td.cell.chosen { border:3px solid #e8590c; box-shadow:0 0 0 2px #fff inset; }
.heat td.cell.truth { outline:2px dashed #7048e8; outline-offset:2px; }
.tag { position:absolute; top:2px; left:4px; font-size:10px; font-weight:700; letter-spacing:.3px;
       text-transform:uppercase; }
.tag.r { left:auto; right:4px; }
.badge { display:inline-block; padding:1px 8px; border-radius:10px; font-size:12px; font-weight:600; }
.badge.ok { background:#dafbe1; color:var(--good); } .badge.no { background:#ffebe9; color:var(--bad); }
.badge.run { background:#fff4d6; color:#8a5a00; }
.legend { display:flex; align-items:center; gap:8px; font-size:13px; color:var(--muted); flex-wrap:wrap; }
.swatch { display:inline-block; width:16px; height:16px; border-radius:4px; vertical-align:middle; }
.bar { display:inline-block; width:180px; height:12px; border-radius:6px; vertical-align:middle; }
.kv { display:grid; grid-template-columns: max-content 1fr; gap:2px 14px; font-size:14px; }
.kv div:nth-child(odd) { color:var(--muted); }
.cols { display:grid; grid-template-columns: 1fr 1fr; gap:16px; }
svg text { font-family: inherit; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size:13px; }
footer { color:var(--muted); font-size:12px; margin-top:30px; }
"""


def esc(text):
    return html.escape(str(text), quote=True)


def svg_mesh(state, truth):
    ips = all_ips(state)
    lk = links(state)
    if not ips:
        return "<p class='muted'>No node has answered discovery yet.</p>"
    width, height = 760, 420
    cx, cy, radius = width / 2, height / 2 + 6, min(width, height) / 2 - 70
    pos = {}
    n = len(ips)
    for i, ip in enumerate(ips):
        angle = -math.pi / 2 + 2 * math.pi * i / n if n > 1 else 0
        pos[ip] = (cx + (radius * math.cos(angle) if n > 1 else 0), cy + (radius * math.sin(angle) if n > 1 else 0))
    rates = [r for _, _, _, r, _ in lk if r is not None]
    top = max(rates) if rates else 1.0
    out = ["<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 %d %d' width='100%%' style='max-width:%dpx;display:block;margin:0 auto' "
           "role='img' aria-label='mesh drawing'>" % (width, height, width)]
    for left, right, key, rate, trained in lk:
        if left not in pos or right not in pos:
            continue
        (x1, y1), (x2, y2) = pos[left], pos[right]
        colour = link_colour(rate / top) if rate is not None else "#9aa4ae"
        dash = "" if trained else " stroke-dasharray='7 6'"
        out.append("<line class='link' data-pair='%s' x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
                   "stroke-width='%d' stroke-linecap='round'%s/>"
                   % (esc(key), x1, y1, x2, y2, colour, 7 if trained else 3, dash))
        label = ("%s Mbit/s" % mbit(rate)) if rate is not None else "not trained"
        mx, my = (x1 + x2) / 2, (y1 + y2) / 2
        out.append("<rect x='%.1f' y='%.1f' width='%d' height='22' rx='11' fill='#fff' stroke='%s'/>"
                   % (mx - 52, my - 11, 104, colour))
        out.append("<text x='%.1f' y='%.1f' text-anchor='middle' font-size='13' font-weight='600' fill='#1b1f24'>"
                   "%s</text>" % (mx, my + 4.5, esc(label)))
    registered = {node["ip"]: node for node in state.get("nodes", [])}
    for ip in ips:
        x, y = pos[ip]
        node = registered.get(ip, {})
        up = node.get("answering", False) or node.get("registered", False)
        fill = "#0b5cad" if up else "#b42318"
        out.append("<circle cx='%.1f' cy='%.1f' r='24' fill='%s' stroke='#fff' stroke-width='3'/>" % (x, y, fill))
        rx = [i.get("rx_pattern") for i in node.get("interfaces", [])]
        out.append("<text x='%.1f' y='%.1f' text-anchor='middle' font-size='12' font-weight='700' fill='#fff'>"
                   "%s</text>" % (x, y + 4, "rx %s" % rx[0] if rx and rx[0] is not None else "rx –"))
        out.append("<text x='%.1f' y='%.1f' text-anchor='middle' font-size='14' font-weight='600' fill='#1b1f24' "
                   "stroke='#fff' stroke-width='5' paint-order='stroke'>%s</text>" % (x, y + 44, esc(ip)))
        if not up:
            out.append("<text x='%.1f' y='%.1f' text-anchor='middle' font-size='12' fill='#b42318'>not answering"
                       "</text>" % (x, y + 60))
    out.append("</svg>")
    legend = ("<div class='legend'><span>Link colour = two-way rate of the chosen combination:</span>"
              "<span>slow</span><span class='bar' style='background:linear-gradient(90deg,%s,%s,%s)'></span>"
              "<span>fast (%s Mbit/s)</span><span>· dashed grey: paired, not trained</span>"
              "<span>· red node: not answering</span></div>"
              % (link_colour(0), link_colour(0.5), link_colour(1), mbit(top) if rates else "–"))
    return "\n".join(out) + legend


def heatmap(pair, truth_pair):
    table = pair.get("table") or []
    chosen = (pair.get("chosen") or {}).get("index")
    truth_best = None
    if truth_pair:
        b = truth_pair["best"]
        truth_best = b["left"] + 4 * b["right"]
    sums = [row["sum_ma_kbps"] for row in table]
    top = max(sums) if sums and max(sums) > 0 else 1.0
    out = ["<table class='heat' data-pair='%s'>" % esc(pair["key"]),
           "<tr><th></th><th colspan='4'>right end transmits with pattern</th></tr>",
           "<tr><th class='rowh'>left ↓</th>%s</tr>" % "".join(
               "<th>%d · %s</th>" % (p, PATTERN_NAMES[p]) for p in range(4))]
    for left in range(4):
        out.append("<tr><th class='rowh'>%d · %s</th>" % (left, PATTERN_NAMES[left]))
        for right in range(4):
            index = left + 4 * right
            if index >= len(table):
                out.append("<td class='cell'>–</td>")
                continue
            row = table[index]
            colour, dark = heat_colour(row["sum_ma_kbps"] / top)
            classes = ["cell"]
            tags = []
            if index == chosen:
                classes.append("chosen")
                tags.append("<span class='tag'>✔ chosen</span>")
            if index == OMNI_INDEX:
                tags.append("<span class='tag r'>omni</span>")
            if truth_best is not None and index == truth_best:
                classes.append("truth")
            title = ("left→right %s Mbit/s (ma), %s (exp), %d frames; right→left %s Mbit/s (ma), %s (exp), %d frames;"
                     " reported patterns %s/%s"
                     % (mbit(row["left"]["bitrate_ma_kbps"]), mbit(row["left"]["bitrate_exp_kbps"]),
                        row["left"]["frames"], mbit(row["right"]["bitrate_ma_kbps"]),
                        mbit(row["right"]["bitrate_exp_kbps"]), row["right"]["frames"],
                        row["left_pattern"], row["right_pattern"]))
            out.append(
                "<td class='%s' data-index='%d' data-sum-kbps='%s' style='background:%s;color:%s' title='%s'>%s"
                "<div class='sum'>%s</div><div class='dir'>%s + %s</div></td>"
                % (" ".join(classes), index, esc(repr(row["sum_ma_kbps"])), colour, "#fff" if dark else "#1b1f24",
                   esc(title), "".join(tags), mbit(row["sum_ma_kbps"]), mbit(row["left"]["bitrate_ma_kbps"]),
                   mbit(row["right"]["bitrate_ma_kbps"])))
        out.append("</tr>")
    out.append("</table>")
    return "\n".join(out)


def pair_card(pair, truth_pair):
    chosen = pair.get("chosen") or {}
    omni = (pair.get("omni") or {}).get("sum_ma_kbps")
    complete = pair.get("measurements_complete")
    badge = ("<span class='badge ok'>16 of 16 measured</span>" if complete == 16 else
             "<span class='badge no'>%s of 16 measured</span>" % ("?" if complete is None else complete))
    kv = [
        ("left end", "%s · %s · tx %s · rx %s" % (pair["left"]["ip"], pair["left"]["mac"],
                                                   pattern_name(pair["left"]["tx_pattern"]),
                                                   pattern_name(pair["left"].get("rx_pattern")))),
        ("right end", "%s · %s · tx %s · rx %s" % (pair["right"]["ip"], pair["right"]["mac"],
                                                    pattern_name(pair["right"]["tx_pattern"]),
                                                    pattern_name(pair["right"].get("rx_pattern")))),
        ("trained", when(pair.get("trained_at"))),
        ("chosen", "left %s, right %s: <b>%s Mbit/s</b>" % (pattern_name(chosen.get("left_pattern")),
                                                           pattern_name(chosen.get("right_pattern")),
                                                           mbit(chosen.get("sum_ma_kbps")))),
        ("all omni", "%s Mbit/s · chosen is <b>%s</b>" % (mbit(omni), gain_text(chosen.get("sum_ma_kbps"), omni))),
    ]
    if truth_pair:
        b = truth_pair["best"]
        kv.append(("what was true", "best left %s, right %s: %s Mbit/s noise-free; the chosen cell is worth %s "
                   "Mbit/s noise-free" % (pattern_name(b["left"]), pattern_name(b["right"]), mbit(b["kbps"]),
                                          mbit(truth_pair.get("chosen_kbps")))))
    rows = "".join("<div>%s</div><div>%s</div>" % (esc(k), v if k in ("chosen", "all omni") else esc(v))
                   for k, v in kv)
    return ("<section class='card pair' data-pair='%s'><h3>%s %s</h3><div class='kv'>%s</div>%s"
            "<div class='legend'><span>two-way sum, Mbit/s (moving average):</span>"
            "<span class='swatch' style='background:%s'></span><span>low</span>"
            "<span class='swatch' style='background:%s'></span><span>high</span>"
            "<span>· small: left→right + right→left</span>"
            "<span class='swatch' style='border:3px solid #e8590c'></span><span>chosen</span>%s</div></section>"
            % (esc(pair["key"]), esc(pair["key"]), badge, rows, heatmap(pair, truth_pair), heat_colour(0.05)[0],
               heat_colour(1)[0], "<span class='swatch' style='outline:2px dashed #7048e8'></span><span>true best</span>" if truth_pair else ""))


def receive_table(state, truth):
    rows = []
    for rx in state.get("receive_selection", []):
        scores = rx.get("scores_kbps", [None] * 4)
        cells = "".join("<td class='num%s'>%s</td>" % (" pick" if p == rx.get("chosen") else "",
                                                       mbit(scores[p]) if rx["method"] == "scores" else "–")
                        for p in range(4))
        method = "best total score" if rx["method"] == "scores" else "one neighbour: receives as it transmits"
        true_cell = ""
        if truth is not None:
            t = truth.get("nodes", {}).get(rx["ip"])
            true_cell = "<td>%s</td>" % (pattern_name(t["rx_best"]) if t else "–")
        rows.append("<tr><td>%s</td><td><code>%s</code></td><td>%s</td>%s<td class='pick'>%s</td>%s<td>%s</td></tr>"
                    % (esc(rx["ip"]), esc(rx["mac"]), esc(method), cells, esc(pattern_name(rx.get("chosen"))),
                       true_cell, esc(when(rx.get("at")))))
    if not rows:
        return "<p class='muted'>No receive selection yet.</p>"
    head = "".join("<th class='num'>%d · %s</th>" % (p, PATTERN_NAMES[p]) for p in range(4))
    return ("<table class='data'><tr><th>node</th><th>MAC</th><th>how</th>%s<th>chosen</th>%s<th>at</th></tr>%s"
            "</table><p class='muted'>Scores: Mbit/s the node's peers deliver with each receive pattern, relative "
            "to all-omni, summed over its pairs.</p>"
            % (head, "<th>true best</th>" if truth is not None else "", "".join(rows)))


def nodes_table(state):
    rows = []
    for node in state.get("nodes", []):
        interfaces = ", ".join("%s (radio %s, %s neighbour%s)" % (i["mac"], i["radio_index"], i["neighbours"],
                                                                  "" if i["neighbours"] == 1 else "s")
                               for i in node.get("interfaces", [])) or "–"
        status = ("<span class='badge ok'>answering</span>" if node.get("answering") else
                  "<span class='badge no'>not answering</span>")
        failed = node.get("failed_commands", 0)
        rows.append("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td class='num'>%s</td><td>%s</td></tr>"
                    % (esc(node["ip"]), status, esc(interfaces), esc(when(node.get("last_seen"))),
                       ("<b style='color:#b42318'>%d</b>" % failed) if failed else "0",
                       esc(when(node.get("last_failed_command")))))
    if not rows:
        return "<p class='muted'>No node known yet.</p>"
    return ("<table class='data'><tr><th>node</th><th>status</th><th>interfaces</th><th>last answered</th>"
            "<th class='num'>failed commands</th><th>last failure</th></tr>%s</table>" % "".join(rows))


def failures_table(state):
    failures = state.get("failures", {})
    recent = failures.get("recent", [])
    if not recent:
        return "<p><span class='badge ok'>no failures</span> since the coordinator started.</p>"
    rows = "".join("<tr><td>%s</td><td><span class='badge no'>%s</span></td><td>%s</td><td>%s</td></tr>"
                   % (esc(when(f.get("at"))), esc(f["kind"].replace("_", " ")), esc(f.get("node") or "–"),
                      esc(f["detail"])) for f in reversed(recent))
    kinds = ", ".join("%s %d" % (k.replace("_", " "), v) for k, v in failures.get("by_kind", {}).items() if v)
    return ("<p>%d in all since the start (%s); the newest %d, newest first:</p>"
            "<table class='data'><tr><th>when</th><th>what</th><th>node</th><th>detail</th></tr>%s</table>"
            % (failures.get("total", 0), esc(kinds), len(recent), rows))


def render_html(state, truth=None, source="state file"):
    settings = state.get("settings", {})
    training = state.get("training", {})
    pairs = state.get("trained_pairs", [])
    truth_pairs = (truth or {}).get("pairs", {})
    answering = sum(1 for n in state.get("nodes", []) if n.get("answering"))
    failures = state.get("failures", {}).get("total", 0)
    rates = [pair_rate(p) for p in pairs if pair_rate(p) is not None]
    omni = [(p.get("omni") or {}).get("sum_ma_kbps") for p in pairs if pair_rate(p) is not None]
    total_gain = gain_text(sum(rates), sum(o for o in omni if o)) if rates else "–"
    if training.get("in_progress"):
        training_text = "<span class='badge run'>training %s: %d of %d</span>" % (
            esc(training.get("pair")), training.get("steps_done", 0), training.get("steps", 16))
    else:
        training_text = "last training started %s" % esc(state.get("last_training") or "never")
    stats = [("%d" % answering, "nodes answering", False), ("%d" % len(pairs), "pairs trained", False),
             ("%s Mbit/s" % mbit(sum(rates)) if rates else "–", "sum of chosen two-way rates", False),
             (total_gain, "against all omni", False), ("%d" % failures, "failures", failures > 0)]
    if truth:
        t = truth.get("totals_kbps", {})
        stats.append(("%s Mbit/s" % mbit(t.get("best_per_pair")), "true best (noise-free)", False))
    cards = "".join("<div class='stat%s'><div class='v'>%s</div><div class='k'>%s</div></div>"
                    % (" bad" if bad else "", esc(v), esc(k)) for v, k, bad in stats)
    parts = [
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>",
        "<meta name='viewport' content='width=device-width, initial-scale=1'>",
        "<title>orvik mesh state</title><style>%s</style></head><body>" % CSS,
        "<header><h1>orvik mesh state%s</h1><div class='sub'>%s · written %s · coordinator %s · "
        "discovery %s · broadcast %s:%s · training hour %s, every %s min · %s</div></header><main>"
        % (" — what orvik saw and what was true" if truth else "", esc(state.get("program_version", "?")),
           esc(when(state.get("written"))), esc("started " + when(state.get("coordinator_started"))),
           esc(when((state.get("discovery") or {}).get("last"))), esc(settings.get("broadcast_address", "?")),
           esc(settings.get("broadcast_port", "?")), esc(settings.get("training_hour", "?")),
           esc(settings.get("training_frequency_minutes", "?")), training_text),
        "<div class='cards'>%s</div>" % cards,
        "<h2>Mesh</h2><div class='card'>%s</div>" % svg_mesh(state, truth),
        "<h2>Training tables</h2>",
    ]
    if pairs:
        parts.append("<div class='grid'>%s</div>" % "".join(pair_card(p, truth_pairs.get(p["key"])) for p in pairs))
    else:
        parts.append("<p class='muted'>No pair trained yet.</p>")
    parts += ["<h2>Receive patterns</h2>", receive_table(state, truth),
              "<h2>Nodes</h2>", nodes_table(state),
              "<h2>Failures</h2>", failures_table(state),
              "<footer>Rates in Mbit/s (the file holds kbit/s). Made from %s by orvik view; this page needs no "
              "network.</footer></main></body></html>" % esc(source)]
    return "\n".join(parts)


# ---------------------------------------------------------------- text

def render_text(state, truth=None):
    out = []
    w = out.append
    settings = state.get("settings", {})
    w("orvik mesh state (%s), written %s" % (state.get("program_version", "?"), when(state.get("written"))))
    w("broadcast %s:%s, training hour %s, every %s min, last training %s, last discovery %s"
      % (settings.get("broadcast_address"), settings.get("broadcast_port"), settings.get("training_hour"),
         settings.get("training_frequency_minutes"), state.get("last_training") or "never",
         when((state.get("discovery") or {}).get("last"))))
    training = state.get("training", {})
    if training.get("in_progress"):
        w("TRAINING NOW: %s, %d of %d measurements" % (training.get("pair"), training.get("steps_done", 0),
                                                       training.get("steps", 16)))
    w("")
    w("Links (two-way rate of the chosen combination, Mbit/s):")
    for left, right, key, rate, trained in links(state):
        w("  %-15s <-> %-15s %10s   %s" % (left, right, mbit(rate) if trained else "untrained", key))
    truth_pairs = (truth or {}).get("pairs", {})
    for pair in state.get("trained_pairs", []):
        chosen = pair.get("chosen") or {}
        omni = (pair.get("omni") or {}).get("sum_ma_kbps")
        w("")
        w("Pair %s  (trained %s, %s of 16 measured)" % (pair["key"], when(pair.get("trained_at")),
                                                        pair.get("measurements_complete")))
        for side in ("left", "right"):
            end = pair[side]
            w("  %-5s %s %s  tx %s  rx %s" % (side, end["ip"], end["mac"], pattern_name(end["tx_pattern"]),
                                                pattern_name(end.get("rx_pattern"))))
        w("  two-way sums, Mbit/s (* chosen, o omni%s):" % (", ! true best" if pair["key"] in truth_pairs else ""))
        w("  %-14s" % "left \\ right" + "".join("%12s" % ("%d %s" % (p, PATTERN_NAMES[p])) for p in range(4)))
        table = pair.get("table") or []
        tb = truth_pairs.get(pair["key"], {}).get("best")
        for left in range(4):
            line = "  %-14s" % ("%d %s" % (left, PATTERN_NAMES[left]))
            for right in range(4):
                index = left + 4 * right
                mark = ""
                if index == chosen.get("index"):
                    mark += "*"
                if index == OMNI_INDEX:
                    mark += "o"
                if tb and index == tb["left"] + 4 * tb["right"]:
                    mark += "!"
                value = mbit(table[index]["sum_ma_kbps"]) if index < len(table) else "–"
                line += "%12s" % (value + mark)
            w(line)
        w("  chosen %s Mbit/s, all omni %s Mbit/s (%s)" % (mbit(chosen.get("sum_ma_kbps")), mbit(omni),
                                                          gain_text(chosen.get("sum_ma_kbps"), omni)))
    w("")
    w("Receive patterns (scores in Mbit/s; [ ] chosen):")
    for rx in state.get("receive_selection", []):
        if rx["method"] == "scores":
            scores = "  ".join(("[%s]" if p == rx["chosen"] else " %s ") % mbit(rx["scores_kbps"][p])
                               for p in range(4))
        else:
            scores = "one neighbour: receives as it transmits"
        w("  %-15s %s  chosen %s  %s" % (rx["ip"], rx["mac"], pattern_name(rx["chosen"]), scores))
    w("")
    w("Nodes:")
    for node in state.get("nodes", []):
        w("  %-15s %-13s last answered %s, failed commands %d" % (
            node["ip"], "answering" if node.get("answering") else "NOT ANSWERING", when(node.get("last_seen")),
            node.get("failed_commands", 0)))
    failures = state.get("failures", {})
    w("")
    w("Failures: %d in all" % failures.get("total", 0))
    for f in reversed(failures.get("recent", [])):
        w("  %s  %-18s %-15s %s" % (when(f.get("at")), f["kind"], f.get("node") or "-", f["detail"]))
    return "\n".join(out) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("state", help="the coordinator's state file (orvik-state.json)")
    parser.add_argument("-o", "--output", help="write the page here (default: STATE with .html)")
    parser.add_argument("--text", action="store_true", help="print the tables for a terminal instead")
    parser.add_argument("--truth", help="a simulated world's truth (written by sim/demo)")
    args = parser.parse_args(argv)
    try:
        with open(args.state, encoding="utf-8") as f:
            state = json.load(f)
        truth = None
        if args.truth:
            with open(args.truth, encoding="utf-8") as f:
                truth = json.load(f)
    except (OSError, ValueError) as e:
        print("orvik view: %s" % e, file=sys.stderr)
        return 1
    if args.text:
        sys.stdout.write(render_text(state, truth))
        return 0
    output = args.output or (args.state[:-5] if args.state.endswith(".json") else args.state) + ".html"
    with open(output, "w", encoding="utf-8") as f:
        f.write(render_html(state, truth, source=args.state))
    print("orvik view: wrote %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
