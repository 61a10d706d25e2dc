"""The state file reader (sim/state_doc.py): a table's rows from format 2
and from format 1 are the same dicts; format 3's rows carry the patterns
from their position or the nodes' reports, and the sums the coordinator
chose by come from its confirmed combinations."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import state_doc  # noqa: E402

COLUMNS = ["left_pattern", "right_pattern", "left_bitrate_ma_kbps", "left_bitrate_exp_kbps", "left_frames",
           "left_feedbacks", "right_bitrate_ma_kbps", "right_bitrate_exp_kbps", "right_frames", "right_feedbacks",
           "sum_ma_kbps"]


class TableRows(unittest.TestCase):
    def test_both_layouts_give_the_same_rows(self):
        format2 = {"format_version": 2, "table_columns": COLUMNS,
                   "trained_pairs": [{"table": [[i % 4, i // 4, 1000 + i, 900, 10, 1, 500.5, 400, 20, 2, 1500.5 + i]
                                                for i in range(16)]}]}
        format1 = {"format_version": 1,
                   "trained_pairs": [{"table": [{"index": i, "left_pattern": i % 4, "right_pattern": i // 4,
                                                 "left": {"bitrate_ma_kbps": 1000 + i, "bitrate_exp_kbps": 900,
                                                          "frames": 10, "feedbacks": 1},
                                                 "right": {"bitrate_ma_kbps": 500.5, "bitrate_exp_kbps": 400,
                                                           "frames": 20, "feedbacks": 2},
                                                 "sum_ma_kbps": 1500.5 + i} for i in range(16)]}]}
        rows2 = state_doc.table_rows(format2, format2["trained_pairs"][0])
        rows1 = state_doc.table_rows(format1, format1["trained_pairs"][0])
        self.assertEqual(rows2, rows1)
        self.assertEqual(rows2[9], {"index": 9, "left_pattern": 1, "right_pattern": 2, "left_bitrate_ma_kbps": 1009,
                                    "left_bitrate_exp_kbps": 900, "left_frames": 10, "left_feedbacks": 1,
                                    "right_bitrate_ma_kbps": 500.5, "right_bitrate_exp_kbps": 400,
                                    "right_frames": 20, "right_feedbacks": 2, "sum_ma_kbps": 1509.5})

    def test_columns_are_named_by_the_document(self):
        state = {"format_version": 2, "table_columns": ["sum_ma_kbps", "left_pattern"],
                 "trained_pairs": [{"table": [[7.5, 3]]}]}
        self.assertEqual(state_doc.table_rows(state, state["trained_pairs"][0]),
                         [{"index": 0, "sum_ma_kbps": 7.5, "left_pattern": 3}])

    def test_pair_without_a_table(self):
        self.assertEqual(state_doc.table_rows({"format_version": 2, "table_columns": COLUMNS}, {"table": None}), [])


    def test_format_3_patterns_by_position_unless_reported_otherwise(self):
        state = {"format_version": 3, "table_columns": ["left_bitrate_ma_kbps", "left_frames", "left_feedbacks",
                                                        "right_bitrate_ma_kbps", "right_frames", "right_feedbacks"],
                 "confirmed_columns": ["combination", "windows_counted", "mean_sum_ma_kbps"]}
        pair = {"table": [[1000 + i, 10, 1, 500.5, 20, 2] for i in range(16)], "reported_patterns": [[6, 3, 3]],
                "confirmed": [[9, 3, 1400.25]]}
        rows = state_doc.table_rows(state, pair)
        self.assertEqual(rows[9], {"index": 9, "left_pattern": 1, "right_pattern": 2, "left_bitrate_ma_kbps": 1009,
                                   "left_frames": 10, "left_feedbacks": 1, "right_bitrate_ma_kbps": 500.5,
                                   "right_frames": 20, "right_feedbacks": 2, "sum_ma_kbps": 1509.5})
        self.assertEqual((rows[6]["left_pattern"], rows[6]["right_pattern"]), (3, 3))
        # The sweep's sum of 9 is in its row; the coordinator chose by its windows' mean.
        sums = state_doc.decided_sums(state, pair)
        self.assertEqual(sums[9], 1400.25)
        self.assertEqual(sums[10], 1510.5)


class WindowRows(unittest.TestCase):
    def test_rows_by_the_documents_columns_and_none_from_an_older_file(self):
        state = {"format_version": 2, "window_columns": ["combination", "at_ms", "confirmation"],
                 "trained_pairs": [{"windows": [[0, 6000, False], [10, 102000, True]]}, {"windows": None}, {}]}
        pairs = state["trained_pairs"]
        self.assertEqual(state_doc.window_rows(state, pairs[0]),
                         [{"combination": 0, "at_ms": 6000, "confirmation": False},
                          {"combination": 10, "at_ms": 102000, "confirmation": True}])
        self.assertEqual([state_doc.window_rows(state, p) for p in pairs[1:]], [[], []])
        self.assertEqual(state_doc.window_rows({"format_version": 2}, pairs[0]), [])

    def test_history_by_the_documents_columns(self):
        state = {"format_version": 3, "history_columns": ["at_ms", "combination", "sum_ma_kbps", "omni_sum_ma_kbps"]}
        pair = {"history": [[1000, 9, 1500.5, 900], [605000000, None, None, 850]]}
        self.assertEqual(state_doc.history_rows(state, pair),
                         [{"at_ms": 1000, "combination": 9, "sum_ma_kbps": 1500.5, "omni_sum_ma_kbps": 900},
                          {"at_ms": 605000000, "combination": None, "sum_ma_kbps": None, "omni_sum_ma_kbps": 850}])
        self.assertEqual(state_doc.history_rows({"format_version": 2}, pair), [])


if __name__ == "__main__":
    unittest.main()
