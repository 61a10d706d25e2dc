#!/usr/bin/env python3
"""orvik view: the coordinator's state file as one self-contained HTML page.

    orvik_view.py STATE.json [-o page.html] [--text] [--truth TRUTH.json]

The page embeds the state document and the renderer the router's LuCI page
uses (openwrt/luci-app-orvik/.../orvik/render.js), which draws it in the
browser: the mesh with links coloured by their two-way rate, every trained
pair's training table as a 4x4 heatmap of the two-way sums (chosen cell
marked, omni cell labelled), each node's receive choice with its four
scores, the nodes, times and failures, and a running training's progress.
The page loads nothing from outside and runs no script but that one: its
Content-Security-Policy names the script by its sha256 hash.
--text prints the same tables for a terminal. --truth adds what a simulated
world knew to be true (written by sim/demo).
Reads state format 3. Runs on any PC with Python 3; only the standard library
is used.
"""

import argparse
import base64
import datetime
import hashlib
import html
import json
import os
import re
import sys

PATTERN_NAMES = ["sector 0", "sector 1", "sector 2", "omni"]
OMNI_INDEX = 15
STATE_FORMAT = 3
TABLE_COLUMNS = ["left_bitrate_ma_kbps", "left_frames", "left_feedbacks", "right_bitrate_ma_kbps", "right_frames",
                 "right_feedbacks"]
WINDOW_COLUMNS = ["combination", "at_ms", "left_bitrate_ma_kbps", "right_bitrate_ma_kbps", "complete", "counted"]
CONFIRMED_COLUMNS = ["combination", "windows_counted", "mean_sum_ma_kbps"]

# The renderer's modules (LuCI class modules) and its stylesheet, as the
# router's LuCI app ships them.
RESOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "openwrt", "luci-app-orvik",
                         "htdocs", "luci-static", "resources")
RENDERER = "orvik.render"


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
    if chosen is None or not omni or omni <= 0:
        return "–"
    return "%+.0f %%" % ((chosen / omni - 1.0) * 100.0)


# ---------------------------------------------------------------- model

def pair_rate(pair):
    return (pair.get("chosen") or {}).get("sum_ma_kbps")


def rows_named(columns, rows):
    """Rows (lists) as dicts of the column names; anything else in the list is skipped."""
    return [dict(zip(columns, row)) for row in (rows or []) if isinstance(row, list)]


def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def two_way(row):
    left, right = row.get("left_bitrate_ma_kbps"), row.get("right_bitrate_ma_kbps")
    return left + right if number(left) and number(right) else None


def table_records(state, pair):
    """A trained pair's table entries as dicts by column name (the file holds rows in table_columns order), each
    with the patterns it was measured with (by its position, or as the nodes reported them) and its two-way sum."""
    rows = rows_named(state.get("table_columns") or TABLE_COLUMNS, (pair.get("table") or [])[:16])
    for i, row in enumerate(rows):
        row.update(left_pattern=i % 4, right_pattern=i // 4, sum_ma_kbps=two_way(row))
    for reported in pair.get("reported_patterns") or []:
        if isinstance(reported, list) and len(reported) == 3 and isinstance(reported[0], int) \
                and 0 <= reported[0] < len(rows):
            rows[reported[0]].update(left_pattern=reported[1], right_pattern=reported[2])
    return rows


def key_macs(key):
    """The two MACs of a pair's key, "<left mac>-<right mac>"."""
    middle = (len(key) - 1) // 2
    cut = middle if len(key) % 2 == 1 and key[middle:middle + 1] == "-" else key.find("-")
    return (key, "") if cut < 0 else (key[:cut], key[cut + 1:])


def windows_again(state, pair):
    """The combinations a confirmed training measured again, by index: [(index, [(two-way kbps or None,
    complete, counted)], windows counted, mean kbps or None)] as the coordinator decided them; the sweep's window
    of each (its table entry) comes first."""
    confirmed = rows_named(state.get("confirmed_columns") or CONFIRMED_COLUMNS, pair.get("confirmed"))
    windows = rows_named(state.get("window_columns") or WINDOW_COLUMNS, pair.get("windows"))
    table = table_records(state, pair)
    out = []
    for decided in sorted(confirmed, key=lambda r: r.get("combination") if isinstance(r.get("combination"), int)
                          else -1):
        index = decided.get("combination")
        if not isinstance(index, int) or isinstance(index, bool):
            continue
        sums = [(table[index]["sum_ma_kbps"], True, True)] if 0 <= index < len(table) else []
        sums += [(two_way(w), w.get("complete") == 1, w.get("counted") == 1)
                 for w in windows if w.get("combination") == index]
        out.append((index, sums, decided.get("windows_counted"), decided.get("mean_sum_ma_kbps")))
    return out


def links(state):
    """Every link once: (left_ip, right_ip, key, rate kbps or None, trained)."""
    seen = {}
    for pair in state.get("trained_pairs", []):
        seen[pair["key"]] = (pair["left"]["ip"], pair["right"]["ip"], pair["key"], pair_rate(pair), True)
    for pair in state.get("mesh_pairs", []):
        if pair["key"] not in seen:
            seen[pair["key"]] = (pair["left_ip"], pair["right_ip"], pair["key"], None, False)
    return list(seen.values())


# ---------------------------------------------------------------- page

# What LuCI's bootstrap theme gives the renderer on a router, for the page on
# a PC: its colour variables (light, and dark when the browser prefers it)
# and the few of its classes the renderer uses.
PAGE_CSS = """
:root { --background-color-high: #fff; --background-color-medium: #f9f9f9; --background-color-low: #f0f0f0;
        --text-color-highest: #000; --text-color-high: #404040; --text-color-medium: #808080;
        --border-color-high: #ccc; --border-color-medium: #ddd; --border-color-low: #eee;
        --primary-color-high: #1976d2; --primary-color-low: #0d46a1; --on-primary-color: #fff;
        --error-color-high: #d00000; --error-color-medium: #e8210d; --error-color-low: #d00000; --on-error-color: #fff;
        --success-color-high: #007936; --on-success-color: #fff; --warn-color-high: #efbd0b; --on-warn-color: #000;
        color-scheme: light; }
@media (prefers-color-scheme: dark) {
  :root { --background-color-high: #222; --background-color-medium: #2b2b2b; --background-color-low: #313131;
          --text-color-highest: #fff; --text-color-high: #bfbfbf; --text-color-medium: #808080;
          --border-color-high: #555; --border-color-medium: #444; --border-color-low: #333;
          --primary-color-high: #4da1c0; --primary-color-low: #3c7a8d; --error-color-high: #d15653;
          --error-color-medium: #bf4e4c; --error-color-low: #b14946; color-scheme: dark; }
}
body { margin: 0; background: var(--background-color-high); color: var(--text-color-high);
       font: 13px/18px Helvetica Neue, Helvetica, Arial, ui-sans-serif, system-ui, sans-serif; }
header { background: var(--background-color-low); color: var(--text-color-highest); padding: 14px 24px;
         border-bottom: 1px solid var(--border-color-medium); }
header h1 { margin: 0; font-size: 20px; line-height: 28px; }
main { padding: 12px 24px 20px; max-width: 1180px; margin: 0 auto; }
footer { color: var(--text-color-high); font-size: 12px; padding: 0 24px 30px; max-width: 1180px; margin: 0 auto; }
h3, h4 { color: var(--text-color-high); margin: 0; }
h3 { font-size: 18px; line-height: 36px; }
h4 { font-size: 16px; line-height: 36px; }
p { margin: 0 0 9px; }
.cbi-section { margin-bottom: 18px; }
.table { display: table; width: 100%; margin-bottom: 18px; border-collapse: collapse; }
.tr { display: table-row; }
.table .th, .table .td { display: table-cell; padding: 8px 10px; text-align: left; vertical-align: middle;
                         border-top: 1px solid var(--border-color-medium); }
.table .th { font-weight: bold; }
.label { padding: 3px 3px 2px; font-size: 9.75px; font-weight: bold; text-transform: uppercase; white-space: nowrap;
         border-radius: 3px; margin: .125em 0 .125em .4em; }
.alert-message { padding: .5em; margin-bottom: .5em; border-radius: 4px; background: var(--warn-color-high);
                 color: var(--on-warn-color); }
.cbi-progressbar { border: 1px solid var(--border-color-high); border-radius: 3px; position: relative;
                   min-width: 170px; height: 8px; margin: 1.4em 0 4px 0; background: var(--background-color-medium); }
.cbi-progressbar > div { background: var(--primary-color-high); height: 100%; border-radius: 2px; }
.cbi-progressbar::before { position: absolute; top: -1.4em; left: 0; content: attr(title); white-space: pre; }
@media screen and (max-width: 600px) {
  .table { display: flex; flex-direction: column; }
  .tr { display: flex; flex-wrap: wrap; border-top: 1px solid var(--border-color-medium); padding: 5px 0; }
  .table .th, .table .td { flex: 1 1 50%; display: inline-block; border-top: none; padding: 3px; box-sizing: border-box; }
  .tr.table-titles { display: none; }
  .td[data-title]::before { content: attr(data-title); font-weight: bold; display: block; }
}
"""

CONTENT_SECURITY_POLICY = "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-%s'"

# LuCI's class loader, as much of it as the renderer needs: `baseclass.extend`
# makes the module's properties a prototype, a module is instantiated once,
# its 'require NAME as ARG' lines name the modules it is called with. _()
# and N_() translate nothing here; String.prototype.format does what LuCI's
# does for %s, %d and %%.
PAGE_SCRIPT = """(function () {
'use strict';
var baseclass = { extend: function (properties) { var C = function () {}; C.prototype = properties; return C; } };
var _ = function (text) { return text; };
var N_ = function (n, singular, plural) { return n == 1 ? singular : plural; };
var format = function () {
  var args = arguments, next = 0;
  return String(this).replace(/%%(%%|s|d)/g, function (all, type) {
    if (type === '%%') return '%%';
    var value = args[next++];
    return type === 'd' ? Math.floor(+value || 0).toFixed(0) : String(value);
  });
};
Object.defineProperty(String.prototype, 'format', { value: format, configurable: true, writable: true });
var modules = { baseclass: baseclass };
%s
var renderer = modules['%s'];
function data(id) { return JSON.parse(document.getElementById(id).textContent); }
var state = data('orvik-state');
var root = document.getElementById('orvik-page');
root.textContent = '';
root.appendChild(renderer.render(state, data('orvik-options')));
document.title = renderer.summary(state);
})();
"""

MODULE = """modules['%s'] = new ((function (window, document, L%s) {
%s
})(window, document, null%s))();
"""

REQUIRE = re.compile(r"^'require[ \t]+(\S+)(?:[ \t]+as[ \t]+([A-Za-z_]\S*))?';[ \t]*$", re.M)


def module_path(name):
    return os.path.join(RESOURCES, *name.split(".")) + ".js"


def modules_in_order(entry):
    """[(name, source, [(required name, argument)])], each module after those it requires."""
    ordered, seen = [], set()

    def visit(name, chain):
        if name in chain:
            raise ValueError("%s requires itself: %s" % (name, " -> ".join(chain + [name])))
        if name in seen:
            return
        with open(module_path(name), encoding="utf-8") as f:
            source = f.read()
        required = [(m.group(1), m.group(2) or re.sub(r"\W", "_", m.group(1))) for m in REQUIRE.finditer(source)]
        for dependency, _ in required:
            if dependency != "baseclass":
                visit(dependency, chain + [name])
        seen.add(name)
        ordered.append((name, source, required))

    visit(entry, [])
    return ordered


def script_data(value):
    """JSON that cannot end the <script> element it sits in, nor start markup inside it."""
    text = json.dumps(value, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def render_page(state, oracle=None, source="state file"):
    """The whole page as text; raises ValueError when the renderer cannot be embedded."""
    parts = []
    for name, module, required in modules_in_order(RENDERER):
        lowered = module.lower()
        if "</script" in lowered or "<!--" in lowered:
            raise ValueError("%s holds text that would end the page's script element" % module_path(name))
        parts.append(MODULE % (name, "".join(", " + argument for _, argument in required), module,
                               "".join(", modules['%s']" % dependency for dependency, _ in required)))
    script = PAGE_SCRIPT % ("".join(parts), RENDERER)
    with open(os.path.join(RESOURCES, "orvik", "orvik.css"), encoding="utf-8") as f:
        style = PAGE_CSS + f.read()
    if "</style" in style.lower():
        raise ValueError("the stylesheet holds text that would end the page's style element")
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode("ascii")
    title = "orvik mesh state" + (" — what orvik saw and what was true" if oracle else "")
    return "".join([
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>\n",
        "<meta http-equiv='Content-Security-Policy' content=\"%s\">\n" % (CONTENT_SECURITY_POLICY % digest),
        "<meta name='viewport' content='width=device-width, initial-scale=1'>\n",
        "<title>orvik mesh state</title><style>%s</style></head><body>\n" % style,
        "<header><h1>%s</h1></header>\n" % html.escape(title),
        "<main id='orvik-page'><noscript>This page draws the state with its own script; "
        "the browser has scripts turned off.</noscript></main>\n",
        "<footer>Rates in Mbit/s (the file holds kbit/s). Made from %s by orvik view; this page needs no "
        "network.</footer>\n" % html.escape(source, quote=True),
        "<script type='application/json' id='orvik-state'>%s</script>\n" % script_data(state),
        "<script type='application/json' id='orvik-options'>%s</script>\n" % script_data({"oracle": oracle}),
        "<script>%s</script>\n" % script,
        "</body></html>\n",
    ])


HISTORY_COLUMNS = ["at_ms", "combination", "sum_ma_kbps", "omni_sum_ma_kbps"]
RECEIVE_HISTORY_COLUMNS = ["at_ms", "chosen"]


def history_time(state, at_ms):
    """When a history row's moment (at_ms on the coordinator's monotonic clock)
    was, as "MM-DD HH:MM" local time: `written` less the time since."""
    written = state.get("written") or {}
    match = re.match(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)([+-]\d\d\d\d)$", str(written.get("local")))
    if not match or not number(written.get("uptime_ms")) or not number(at_ms):
        return "?"
    moment = datetime.datetime(*map(int, match.groups()[:6])) - datetime.timedelta(
        milliseconds=written["uptime_ms"] - at_ms)
    return moment.strftime("%m-%d %H:%M")


def combination_text(index):
    return "%d-%d" % (index % 4, index // 4) if isinstance(index, int) and 0 <= index < 16 else "?"


def history_lines(state, pair):
    rows = rows_named(state.get("history_columns") or HISTORY_COLUMNS, pair.get("history"))
    if not rows:
        return ["  no training of this pair has ended in a choice yet"]
    out = ["  last %d trainings, oldest first (combination left-right, chosen / all omni Mbit/s; ^ changed):"
           % len(rows)]
    for i, row in enumerate(rows):
        changed = i > 0 and row.get("combination") != rows[i - 1].get("combination")
        out.append("    %s  %-4s %10s / %s" % (history_time(state, row.get("at_ms")),
                                            combination_text(row.get("combination")) + ("^" if changed else ""),
                                            mbit(row.get("sum_ma_kbps")), mbit(row.get("omni_sum_ma_kbps"))))
    return out


def render_text(state, truth=None):
    out = []
    w = out.append
    settings = state.get("settings", {})
    w("orvik mesh state (%s), written %s" % (state.get("program_version", "?"), when(state.get("written"))))
    hour = settings.get("training_hour")
    w("broadcast %s:%s, retraining daily at %s, then every %s min (0: none), last training %s, last discovery %s"
      % (settings.get("broadcast_address"), settings.get("broadcast_port"),
         "%02d:00" % hour if isinstance(hour, int) else hour,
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
        for side, mac in zip(("left", "right"), key_macs(pair["key"])):
            end = pair[side]
            w("  %-5s %s %s  tx %s  rx %s" % (side, end["ip"], mac, pattern_name(end["tx_pattern"]),
                                                pattern_name(end.get("rx_pattern"))))
        w("  two-way sums, Mbit/s (* chosen, o omni%s):" % (", ! true best" if pair["key"] in truth_pairs else ""))
        w("  %-14s" % "left \\ right" + "".join("%12s" % ("%d %s" % (p, PATTERN_NAMES[p])) for p in range(4)))
        table = table_records(state, pair)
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
        again = windows_again(state, pair)
        if again:
            w("  measured again (two-way sum of each window, Mbit/s; the sweep's first; ? incomplete, "
              "- not counted):")
        for index, sums, counted, mean in again:
            w("    left %d, right %d: %s  (%s windows, mean %s)%s"
              % (index % 4, index // 4,
                 " ".join(mbit(v) + ("" if complete else "?") + ("" if used else "-") for v, complete, used in sums),
                 counted, mbit(mean), " *" if index == chosen.get("index") else ""))
        out.extend(history_lines(state, pair))
    w("")
    w("Receive patterns (scores in Mbit/s; [ ] chosen):")
    for rx in state.get("receive_selection", []):
        if rx["method"] == "scores":
            scores = "  ".join(("[%s]" if p == rx["chosen"] else " %s ") % mbit(rx["scores_kbps"][p])
                               for p in range(4))
        else:
            scores = "one neighbour: receives as it transmits"
        choices = rows_named(state.get("receive_history_columns") or RECEIVE_HISTORY_COLUMNS, rx.get("history"))
        w("  %-15s %s  chosen %s  %s  last choices: %s" % (
            rx["ip"], rx["mac"], pattern_name(rx["chosen"]), scores,
            " ".join(str(c.get("chosen")) for c in choices) or "-"))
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


def reject_constant(name):
    raise ValueError("%s is not JSON" % name)


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_constant=reject_constant)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("state", help="the coordinator's state file (orvik-state.json)")
    parser.add_argument("-o", "--output", help="write the page here (default: STATE with .html)")
    parser.add_argument("--text", action="store_true", help="print the tables for a terminal instead")
    parser.add_argument("--truth", help="a simulated world's truth (written by sim/demo)")
    args = parser.parse_args(argv)
    try:
        state = load_json(args.state)
        truth = load_json(args.truth) if args.truth else None
    except (OSError, ValueError) as e:
        print("orvik view: %s" % e, file=sys.stderr)
        return 1
    if not isinstance(state, dict) or state.get("format_version") != STATE_FORMAT:
        version = state.get("format_version") if isinstance(state, dict) else None
        print("orvik view: %s: state format %s, this view reads format %d"
              % (args.state, version, STATE_FORMAT), file=sys.stderr)
        return 1
    if args.text:
        sys.stdout.write(render_text(state, truth))
        return 0
    output = args.output or (args.state[:-5] if args.state.endswith(".json") else args.state) + ".html"
    # The whole page first, then the file: a failure leaves no empty page behind.
    try:
        page = render_page(state, truth, source=args.state)
        with open(output, "w", encoding="utf-8") as f:
            f.write(page)
    except (OSError, ValueError) as e:
        print("orvik view: %s" % e, file=sys.stderr)
        return 1
    print("orvik view: wrote %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
