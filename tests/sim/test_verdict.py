"""The judge of the simulated mesh (sim/verdict.py) on hand-made status files,
radio states and oracles. No daemons run here."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
import verdict  # noqa: E402

MAC_A, MAC_B, MAC_C = "02:0a:00:00:01:22", "02:0a:00:00:02:22", "02:0a:00:00:03:22"
IPS = {"198.18.0.10": "a", "198.18.0.11": "b", "198.18.0.12": "c"}


def node(ip, mac, tx, rx):
    return {"ip": ip, "mac": mac, "tx_pattern": "%x" % tx, "rx_pattern": "%x" % rx}


def status(*pairs):
    """A parsed status file with pairs (key, left node entry, right node entry)."""
    return {"mesh_pairs": [{"key": key, "left_node": left, "right_node": right} for key, left, right in pairs]}


def oracle_pair(key, best_k, sums):
    return {"key": key, "left": "a", "right": "b", "sums_kbps": sums,
            "best": {"left": best_k % 4, "right": best_k // 4, "kbps": sums[best_k]}}


class StatusParsing(unittest.TestCase):
    def test_trailing_commas_allowed_broken_text_is_none(self):
        cases = [
            ('{"a": [1, 2,], "b": {"c": 1,},}\n', {"a": [1, 2], "b": {"c": 1}}),
            ('{"mesh_pairs": []}\n', {"mesh_pairs": []}),
            ('{"mesh_pairs": [', None),
            ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(verdict.lenient_json(text), expected)

    def test_only_a_whole_file_is_parsed(self):
        self.assertEqual(verdict.parse_status('{"a": 1}\n'), {"a": 1})
        self.assertIsNone(verdict.parse_status('{"a": 1}'))  # still being written
        self.assertIsNone(verdict.parse_status(""))


class RadioVersusStatus(unittest.TestCase):
    def judge(self, st, states, check_rx=True):
        return verdict.radio_vs_status(st, states.__getitem__, IPS.get, check_rx)

    def test_mismatches_named_once_per_node(self):
        pair_ab = ("k1", node("198.18.0.10", MAC_A, 1, 2), node("198.18.0.11", MAC_B, 0, 0))
        pair_bc = ("k2", node("198.18.0.11", MAC_B, 0, 0), node("198.18.0.12", MAC_C, 3, 0xFFFFFFFF))
        agreeing = {"a": {"tx_peer": {MAC_B: 1}, "tx_default": 3, "rx_pattern": 2},
                    "b": {"tx_peer": {}, "tx_default": 0, "rx_pattern": 0},
                    "c": {"tx_peer": {}, "tx_default": 3, "rx_pattern": 1}}
        cases = [
            ("all agree but c has no rx in the status", agreeing, True, ["c: status shows no rx pattern"]),
            ("rx not checked", agreeing, False, []),
            ("per-peer tx differs", dict(agreeing, a={"tx_peer": {MAC_B: 2}, "tx_default": 1, "rx_pattern": 2}), False,
             ["a: tx toward %s is 2, status says 1" % MAC_B]),
            ("default tx used when no per-peer pattern", dict(agreeing, a={"tx_peer": {}, "tx_default": 1, "rx_pattern": 2}),
             False, []),
            ("rx differences pass when rx is not checked", dict(agreeing, b={"tx_peer": {}, "tx_default": 0, "rx_pattern": 3}), False, []),
            ("b's rx differs, named once", dict(agreeing, b={"tx_peer": {}, "tx_default": 0, "rx_pattern": 3}), True,
             ["b: rx is 3, status says 0", "c: status shows no rx pattern"]),
        ]
        for what, states, check_rx, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.judge(status(pair_ab, pair_bc), states, check_rx), expected)

    def test_unreadable_status_and_unknown_node(self):
        self.assertEqual(self.judge(None, {}), ["status file unreadable"])
        stranger = ("k", node("198.18.0.99", MAC_A, 0, 0), node("198.18.0.11", MAC_B, 0, 0))
        states = {"b": {"tx_peer": {}, "tx_default": 0, "rx_pattern": 0}}
        self.assertEqual(self.judge(status(stranger), states), ["unknown ip 198.18.0.99"])


class ChosenVersusOracle(unittest.TestCase):
    SUMS = [100 + k for k in range(16)]

    def test_pairs(self):
        sums = list(self.SUMS)
        sums[5] = sums[15] = 900  # 1-1 and 3-3 tie for the best
        oracle = {"pairs": [oracle_pair("k", 5, sums)]}
        cases = [
            ("the best", 1, 1, (1, 1), 900, True),
            ("an exact tie with the best", 3, 3, (3, 3), 900, True),
            ("another", 2, 0, (2, 0), 102, False),
            ("a pattern outside 0..3", 4, 0, (4, 0), None, False),
        ]
        for what, tl, tr, chosen, kbps, equal in cases:
            with self.subTest(what):
                st = status(("k", node("198.18.0.10", MAC_A, tl, 0), node("198.18.0.11", MAC_B, tr, 0)))
                (v,) = verdict.chosen_pairs(st, oracle)
                self.assertEqual((v["chosen"], v["chosen_kbps"], v["equals_oracle"]), (chosen, kbps, equal))
                self.assertIs(v["oracle"], oracle["pairs"][0])

    def test_pair_missing_from_the_status_is_not_chosen(self):
        oracle = {"pairs": [oracle_pair("k", 0, self.SUMS), oracle_pair("other", 0, self.SUMS)]}
        st = status(("k", node("198.18.0.10", MAC_A, 3, 0), node("198.18.0.11", MAC_B, 3, 0)))
        for st_case in (st, None):
            found = {v["oracle"]["key"]: v for v in verdict.chosen_pairs(st_case, oracle)}
            self.assertEqual(sorted(found), ["k", "other"])
            self.assertEqual((found["other"]["chosen"], found["other"]["equals_oracle"]), (None, False))
        self.assertEqual(verdict.chosen_pairs(st, oracle)[0]["chosen"], (3, 3))

    def test_receive_patterns(self):
        st = status(("k", node("198.18.0.10", MAC_A, 0, 2), node("198.18.0.11", MAC_B, 0, 0xFFFFFFFF)))
        self.assertEqual(verdict.chosen_rx(st, IPS.get), {"a": 2, "b": None})
        self.assertEqual(verdict.chosen_rx(None, IPS.get), {})
        oracle_node = {"rx_best": 1, "rx_scores_kbps": [10, 50, 20, 50]}
        for rx, expected in ((1, (50, True)), (3, (50, True)), (0, (10, False)), (None, (None, False)),
                             (7, (None, False))):
            with self.subTest(rx=rx):
                self.assertEqual(verdict.rx_vs_oracle(oracle_node, rx), expected)


if __name__ == "__main__":
    unittest.main()
