'use strict';
'require baseclass';

/*
 * The state document (format 3) as the page reads it. Every value may be of
 * the wrong type: a document the coordinator did not write still renders,
 * showing what it holds. Nothing here decides what the coordinator decides
 * (which windows count, their means, the choice): it is read as written.
 */

const STEPS = 16;
const OMNI_INDEX = 15;
const STATE_FORMAT = 3;
const DEFAULT_COLUMNS = {
	table_columns: [ 'left_bitrate_ma_kbps', 'left_frames', 'left_feedbacks', 'right_bitrate_ma_kbps',
		'right_frames', 'right_feedbacks' ],
	window_columns: [ 'combination', 'at_ms', 'left_bitrate_ma_kbps', 'right_bitrate_ma_kbps', 'complete', 'counted' ],
	confirmed_columns: [ 'combination', 'windows_counted', 'mean_sum_ma_kbps' ],
	history_columns: [ 'at_ms', 'combination', 'sum_ma_kbps', 'omni_sum_ma_kbps' ],
	receive_history_columns: [ 'at_ms', 'chosen' ]
};

function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
function obj(v) { return isObject(v) ? v : {}; }
function arr(v) { return Array.isArray(v) ? v : []; }
function num(v) { return (typeof v === 'number' && isFinite(v)) ? v : null; }
function int(v) { return Number.isInteger(v) ? v : null; }

/* Any value as the text to show; strings exactly as they are. */
function text(v, missing) {
	if (v === null || v === undefined)
		return missing !== undefined ? missing : '–';
	if (typeof v === 'string')
		return v;
	if (typeof v === 'number' || typeof v === 'boolean')
		return String(v);
	return JSON.stringify(v);
}

/* Rows of a list the document names in `list` (e.g. 'table_columns') as
 * records of the default names, whatever order the document gives them in. */
function rowRecords(state, list, rows) {
	const defaults = DEFAULT_COLUMNS[list];
	const names = Array.isArray(obj(state)[list]) ? state[list] : defaults;
	const at = {};
	names.forEach((name, i) => { if (typeof name === 'string') at[name] = i; });
	return arr(rows).filter(Array.isArray).map(values => {
		const row = {};
		for (const name of defaults)
			row[name] = at[name] !== undefined ? values[at[name]] : null;
		return row;
	});
}

function twoWay(row) {
	return num(row.left_bitrate_ma_kbps) !== null && num(row.right_bitrate_ma_kbps) !== null
		? row.left_bitrate_ma_kbps + row.right_bitrate_ma_kbps : null;
}

/* A table's entries as records: entry i was measured with left pattern
 * i % 4 and right pattern i / 4 unless the document lists other reported
 * patterns for it; with its two-way sum. `source` holds `table` and
 * `reported_patterns` (a trained pair, or the running sweep). */
function tableRows(state, source) {
	const rows = rowRecords(state, 'table_columns', arr(obj(source).table).slice(0, STEPS));
	rows.forEach((row, i) => {
		row.left_pattern = i % 4;
		row.right_pattern = Math.floor(i / 4);
		row.sum_ma_kbps = twoWay(row);
	});
	for (const reported of arr(obj(source).reported_patterns))
		if (Array.isArray(reported) && int(reported[0]) !== null && reported[0] >= 0 && reported[0] < rows.length) {
			rows[reported[0]].left_pattern = reported[1];
			rows[reported[0]].right_pattern = reported[2];
		}
	return rows;
}

/* What the coordinator made of each combination measured again: index -> record. */
function confirmedRows(state, confirmed) {
	const byIndex = new Map();
	for (const row of rowRecords(state, 'confirmed_columns', confirmed))
		if (int(row.combination) !== null && !byIndex.has(row.combination))
			byIndex.set(row.combination, row);
	return byIndex;
}

/* The two MACs of a pair's key, "<left mac>-<right mac>". */
function keyMacs(key) {
	const k = text(key, '');
	const middle = (k.length - 1) / 2;
	const cut = Number.isInteger(middle) && k.charAt(middle) === '-' ? middle : k.indexOf('-');
	return cut < 0 ? [ k, '' ] : [ k.slice(0, cut), k.slice(cut + 1) ];
}

/* The running training, or null. */
function trainingNow(state) {
	const t = obj(obj(state).training);
	if (t.in_progress !== true)
		return null;
	const steps = int(t.steps) !== null && t.steps > 0 ? t.steps : STEPS;
	const done = int(t.steps_done) !== null ? Math.min(Math.max(t.steps_done, 0), steps) : 0;
	const stagePairs = int(t.stage_pairs) !== null && t.stage_pairs > 0 ? t.stage_pairs : null;
	const stageDone = int(t.stage_pairs_done) !== null ? Math.max(t.stage_pairs_done, 0) : 0;
	return { pair: t.pair, steps: steps, done: done, stagePairs: stagePairs,
		stageDone: stagePairs !== null ? Math.min(stageDone, stagePairs) : stageDone,
		started: t.started, table: Array.isArray(t.table) ? t.table : null,
		reported_patterns: t.reported_patterns,
		windows: Array.isArray(t.windows) ? t.windows : null, confirmed: t.confirmed };
}

function isRunning(run, pair) {
	return run !== null && text(run.pair) === text(obj(pair).key);
}

/* A pair's trainings that ended in a choice, oldest first. */
function history(state, pair) {
	return rowRecords(state, 'history_columns', obj(pair).history);
}

/* A pair's choice as the page shows it: { pending, index, sum, omni }. The
 * coordinator chooses for every pair of a stage when the stage ends, and
 * the pair's history gains the training then. Until then a pair swept in
 * the running stage holds the patterns set before, measured in its new
 * sweep: no choice yet (pending). The pair being swept again keeps its
 * table and choice of its last training; in its first training it has none. */
function choiceOf(state, pair, run) {
	const p = obj(pair);
	const rows = history(state, p);
	const last = rows.length ? rows[rows.length - 1] : null;
	let pending = false;
	if (isRunning(run, p))
		pending = last === null;
	else if (run !== null)
		pending = last === null || last.at_ms !== num(obj(p.trained_at).uptime_ms);
	if (pending)
		return { pending: true, index: null, sum: null, omni: null };
	return { pending: false, index: int(obj(p.chosen).index), sum: num(obj(p.chosen).sum_ma_kbps),
		omni: num(obj(p.omni).sum_ma_kbps) };
}

/* Trained pairs but the one a running sweep is measuring. */
function finishedPairs(state, run) {
	return arr(obj(state).trained_pairs).map(obj).filter(p => !isRunning(run, p));
}

/* Every link once: trained pairs with their choice, then mesh pairs not trained. */
function links(state, run) {
	const seen = new Map();
	for (const p of arr(obj(state).trained_pairs).map(obj))
		seen.set(text(p.key), { left: text(obj(p.left).ip), right: text(obj(p.right).ip), key: text(p.key),
			trained: true, choice: choiceOf(state, p, run) });
	for (const p of arr(obj(state).mesh_pairs).map(obj))
		if (!seen.has(text(p.key)))
			seen.set(text(p.key), { left: text(p.left_ip), right: text(p.right_ip), key: text(p.key),
				trained: false, choice: null });
	return Array.from(seen.values());
}

/* The registered interface with this MAC, or {}. */
function interfaceOf(state, mac) {
	for (const node of arr(obj(state).nodes).map(obj))
		for (const i of arr(node.interfaces).map(obj))
			if (i.mac === mac)
				return i;
	return {};
}

function positiveMax(values) {
	let top = null;
	for (const v of values)
		if (num(v) !== null && v > 0 && (top === null || v > top))
			top = v;
	return top;
}

/* value / top for a positive top, else 0: only a positive maximum scales. */
function fractionOf(value, top) {
	const v = num(value);
	if (v === null || top === null || top <= 0 || v <= 0)
		return 0;
	return v / top;
}

return baseclass.extend({
	__name__: 'OrvikModel',
	STEPS: STEPS,
	OMNI_INDEX: OMNI_INDEX,
	STATE_FORMAT: STATE_FORMAT,
	isObject: isObject,
	obj: obj,
	arr: arr,
	num: num,
	int: int,
	text: text,
	twoWay: twoWay,
	rowRecords: rowRecords,
	tableRows: tableRows,
	confirmedRows: confirmedRows,
	keyMacs: keyMacs,
	trainingNow: trainingNow,
	isRunning: isRunning,
	history: history,
	choiceOf: choiceOf,
	finishedPairs: finishedPairs,
	links: links,
	interfaceOf: interfaceOf,
	positiveMax: positiveMax,
	fractionOf: fractionOf
});
