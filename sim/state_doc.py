"""Reading the coordinator's state file (orvik-state.json, docs/state-json.md).

Format 2 writes each training table as rows of values in the order of the
document's `table_columns`; format 1 wrote each row as an object. Readers ask
this module for a table's rows and get the same dicts from either layout.
"""

def table_rows(state, pair):
    """The 16 entries of `pair`'s table (an element of state["trained_pairs"])
    as dicts of the column names, each with its "index" (entry i was measured
    with left pattern i % 4 and right pattern i // 4); [] when it has none."""
    table = pair.get("table") or []
    if state.get("format_version", 1) >= 2:
        columns = state["table_columns"]
        return [dict(zip(columns, row), index=i) for i, row in enumerate(table)]
    rows = []
    for row in table:
        flat = {"index": row["index"], "left_pattern": row["left_pattern"],
                "right_pattern": row["right_pattern"], "sum_ma_kbps": row["sum_ma_kbps"]}
        for side in ("left", "right"):
            for name in ("bitrate_ma_kbps", "bitrate_exp_kbps", "frames", "feedbacks"):
                flat["%s_%s" % (side, name)] = row[side][name]
        rows.append(flat)
    return rows


def window_rows(state, pair):
    """Every measurement window of the latest training of `pair` (an element of
    state["trained_pairs"], or state["training"] while one runs) as dicts of
    the names in state["window_columns"], in the order measured; [] when the
    document has none (or names no columns)."""
    columns = state.get("window_columns")
    if not columns:
        return []
    return [dict(zip(columns, row)) for row in (pair.get("windows") or [])]
