"""Reading the coordinator's state file (orvik-state.json, docs/state-json.md).

Format 3 writes a training table as rows of the sweep's values in the order of
`table_columns` (an entry's patterns follow from its position, the nodes'
reports of them are listed in `reported_patterns` where they differ), and
beside it, for every combination measured again, what the coordinator made of
it (`confirmed`). Format 2 wrote rows with every value; format 1 an object per
entry. Readers ask this module for a table's rows and get the same dicts from
any layout.
"""


def _named(columns, rows):
    if not columns:
        return []
    return [dict(zip(columns, row)) for row in (rows or []) if isinstance(row, list)]


def table_rows(state, pair):
    """The 16 entries of `pair`'s table (an element of state["trained_pairs"])
    as dicts of the column names, each with its "index" (entry i was measured
    with left pattern i % 4 and right pattern i // 4), the patterns reported
    and the two-way sum; [] when it has none. In format 3 a combination
    measured again shows its sweep window (see decided_sums)."""
    table = pair.get("table") or []
    version = state.get("format_version", 1)
    if version >= 3:
        rows = [dict(row, index=i, left_pattern=i % 4, right_pattern=i // 4)
                for i, row in enumerate(_named(state["table_columns"], table))]
        for index, left, right in pair.get("reported_patterns") or []:
            rows[index].update(left_pattern=left, right_pattern=right)
        for row in rows:
            row["sum_ma_kbps"] = row["left_bitrate_ma_kbps"] + row["right_bitrate_ma_kbps"]
        return rows
    if version == 2:
        return [dict(row, index=i) for i, row in enumerate(_named(state["table_columns"], table))]
    rows = []
    for row in table:
        flat = {"index": row["index"], "left_pattern": row["left_pattern"],
                "right_pattern": row["right_pattern"], "sum_ma_kbps": row["sum_ma_kbps"]}
        for side in ("left", "right"):
            for name in ("bitrate_ma_kbps", "bitrate_exp_kbps", "frames", "feedbacks"):
                flat["%s_%s" % (side, name)] = row[side][name]
        rows.append(flat)
    return rows


def decided_sums(state, pair):
    """The two-way sum the coordinator chose `pair`'s combination by, per
    table entry: the sweep's, or for a combination measured again the mean of
    the windows it counted (format 3's `confirmed`). Earlier formats held that
    mean in the table itself."""
    sums = {row["index"]: row["sum_ma_kbps"] for row in table_rows(state, pair)}
    for row in _named(state.get("confirmed_columns"), pair.get("confirmed")):
        sums[row["combination"]] = row["mean_sum_ma_kbps"]
    return sums


def window_rows(state, pair):
    """The confirmation windows of the latest training of `pair` (an element
    of state["trained_pairs"], or state["training"] while one runs) as dicts
    of the names in state["window_columns"], in the order measured; [] when
    the document has none (or names no columns). Format 2 listed the sweep's
    windows too."""
    return _named(state.get("window_columns"), pair.get("windows"))


def history_rows(state, pair):
    """`pair`'s last trainings, oldest first, as dicts of the names in
    state["history_columns"]; [] before format 3."""
    return _named(state.get("history_columns"), pair.get("history"))
