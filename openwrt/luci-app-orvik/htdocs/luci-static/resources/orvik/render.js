'use strict';
'require baseclass';

/*
 * The operator's page: a coordinator state document (format 3) drawn as DOM
 * and SVG. The same file serves LuCI's Status page on the router and the
 * self-contained page `./run view` writes on a PC.
 *
 * Everything taken from the document reaches the page as text nodes or
 * attribute values (textContent, setAttribute), never as markup, and every
 * value may be of the wrong type: a document the coordinator did not write
 * still renders, showing what it holds.
 *
 * Hooks other code and the tests rely on:
 *   div.orvik-view                      the element render() returns
 *   table.orvik-heat[data-pair=KEY]     one heatmap per trained pair
 *   td.orvik-cell[data-index=I]         entry I (left pattern I % 4, right I / 4);
 *     .orvik-chosen / .orvik-omni / .orvik-pending (not measured yet in the running sweep)
 *     div.orvik-sum                     the cell's two-way sum in Mbit/s
 *   table.orvik-windows[data-pair=KEY]  beside a heatmap: the combinations measured again
 *     tr.orvik-window-row[data-index=I] (.orvik-chosen)   one combination with its windows
 *     span.orvik-window                 one window's two-way rate, Mbit/s (.orvik-confirmation,
 *                                       .orvik-incomplete when an end reported nothing or a command failed,
 *                                       .orvik-not-counted when the coordinator's mean leaves it out)
 *     td.orvik-window-count / td.orvik-window-mean   the windows the coordinator counted, and its mean
 *                                       in Mbit/s (as the document says; nothing is recomputed here)
 *   line.orvik-link[data-pair=KEY]      a link of the mesh drawing
 *   progress.orvik-pair-progress / progress.orvik-stage-progress   while a training runs
 */

const PATTERN_NAMES = [ 'sector 0', 'sector 1', 'sector 2', 'omni' ];
const OMNI_INDEX = 15;
const STEPS = 16;
const SVG_NS = 'http://www.w3.org/2000/svg';
const STATE_FORMAT = 3;
const DEFAULT_WINDOW_COLUMNS = [ 'combination', 'at_ms', 'left_bitrate_ma_kbps', 'right_bitrate_ma_kbps',
	'complete', 'counted' ];
const DEFAULT_COLUMNS = [ 'left_bitrate_ma_kbps', 'left_frames', 'left_feedbacks', 'right_bitrate_ma_kbps',
	'right_frames', 'right_feedbacks' ];
const DEFAULT_CONFIRMED_COLUMNS = [ 'combination', 'windows_counted', 'mean_sum_ma_kbps' ];

const CSS = [
	'.orvik-view { --orvik-ink:#1b1f24; --orvik-muted:#57606a; --orvik-line:#d0d7de; --orvik-bad:#b42318; --orvik-good:#1a7f37;',
	'  color:var(--orvik-ink); font-variant-numeric:tabular-nums; }',
	'.orvik-view * { box-sizing:border-box; }',
	'.orvik-view h3.orvik-section { font-size:18px; margin:26px 0 10px; }',
	'.orvik-view h4 { font-size:15px; margin:0 0 6px; word-break:break-all; }',
	'.orvik-view .orvik-sub { color:var(--orvik-muted); font-size:14px; margin:0 0 12px; }',
	'.orvik-view .orvik-cards { display:flex; flex-wrap:wrap; gap:12px; }',
	'.orvik-view .orvik-stat { background:#fff; border:1px solid var(--orvik-line); border-radius:8px; padding:10px 16px; min-width:150px; }',
	'.orvik-view .orvik-stat .orvik-v { font-size:22px; font-weight:650; }',
	'.orvik-view .orvik-stat .orvik-k { color:var(--orvik-muted); font-size:13px; }',
	'.orvik-view .orvik-stat.orvik-bad .orvik-v { color:var(--orvik-bad); }',
	'.orvik-view .orvik-card { background:#fff; border:1px solid var(--orvik-line); border-radius:10px; padding:14px 16px; margin-bottom:12px; overflow-x:auto; }',
	'.orvik-view .orvik-grid { display:grid; grid-template-columns:repeat(auto-fill, minmax(540px, 1fr)); gap:14px; }',
	'.orvik-view .orvik-muted { color:var(--orvik-muted); }',
	'.orvik-view table.orvik-data { border-collapse:collapse; width:100%; background:#fff; border:1px solid var(--orvik-line); }',
	'.orvik-view table.orvik-data th, .orvik-view table.orvik-data td { text-align:left; padding:6px 9px; border-bottom:1px solid var(--orvik-line); font-size:14px; vertical-align:top; word-break:break-word; }',
	'.orvik-view table.orvik-data th { background:#eef2f6; font-weight:600; }',
	'.orvik-view table.orvik-data .orvik-num { text-align:right; }',
	'.orvik-view table.orvik-data td.orvik-pick { font-weight:700; background:#e6f1fb; }',
	'.orvik-view table.orvik-heat { border-collapse:separate; border-spacing:4px; margin:8px 0; }',
	'.orvik-view table.orvik-heat th { font-size:12px; color:var(--orvik-muted); font-weight:600; padding:2px 6px; }',
	'.orvik-view table.orvik-heat th.orvik-rowh { text-align:right; }',
	'.orvik-view td.orvik-cell { width:104px; height:70px; padding-top:12px; text-align:center; border-radius:6px; position:relative; border:2px solid transparent; }',
	'.orvik-view td.orvik-cell .orvik-sum { font-size:18px; font-weight:650; }',
	'.orvik-view td.orvik-cell .orvik-dir { font-size:11px; opacity:.85; }',
	'.orvik-view td.orvik-cell.orvik-chosen { border:3px solid #e8590c; box-shadow:0 0 0 2px #fff inset; }',
	'.orvik-view td.orvik-cell.orvik-truth { outline:2px dashed #7048e8; outline-offset:2px; }',
	'.orvik-view td.orvik-cell.orvik-pending { background:repeating-linear-gradient(45deg,#f6f8fa,#f6f8fa 6px,#eaeef2 6px,#eaeef2 12px); color:var(--orvik-muted); }',
	'.orvik-view td.orvik-cell.orvik-measuring { border:2px dashed #8a5a00; }',
	'.orvik-view .orvik-tag { position:absolute; top:2px; left:4px; font-size:10px; font-weight:700; text-transform:uppercase; }',
	'.orvik-view .orvik-tag.orvik-r { left:auto; right:4px; }',
	'.orvik-view .orvik-badge { display:inline-block; padding:1px 8px; border-radius:10px; font-size:12px; font-weight:600; }',
	'.orvik-view .orvik-badge.orvik-ok { background:#dafbe1; color:var(--orvik-good); }',
	'.orvik-view .orvik-badge.orvik-no { background:#ffebe9; color:var(--orvik-bad); }',
	'.orvik-view .orvik-badge.orvik-run { background:#fff4d6; color:#8a5a00; }',
	'.orvik-view .orvik-legend { display:flex; align-items:center; gap:8px; font-size:13px; color:var(--orvik-muted); flex-wrap:wrap; margin-top:6px; }',
	'.orvik-view .orvik-swatch { display:inline-block; width:16px; height:16px; border-radius:4px; }',
	'.orvik-view .orvik-bar { display:inline-block; width:160px; height:12px; border-radius:6px; }',
	'.orvik-view .orvik-kv { display:grid; grid-template-columns:max-content 1fr; gap:2px 14px; font-size:14px; }',
	'.orvik-view .orvik-kv > div { word-break:break-all; }',
	'.orvik-view .orvik-kv > div:nth-child(odd) { color:var(--orvik-muted); word-break:normal; }',
	'.orvik-view .orvik-training { border-color:#e0b252; background:#fffaf0; }',
	'.orvik-view .orvik-training progress { width:260px; height:14px; vertical-align:middle; margin:0 8px; }',
	'.orvik-view .orvik-heat-row { display:flex; flex-wrap:wrap; align-items:flex-start; gap:12px; }',
	'.orvik-view table.orvik-windows { width:auto; margin:8px 0; }',
	'.orvik-view table.orvik-windows caption { text-align:left; font-size:13px; color:var(--orvik-muted); padding-bottom:4px; }',
	'.orvik-view table.orvik-windows tr.orvik-chosen td { font-weight:700; background:#fff0e6; }',
	'.orvik-view span.orvik-window { display:inline-block; margin-right:6px; }',
	'.orvik-view span.orvik-window:not(.orvik-confirmation) { color:var(--orvik-muted); }',
	'.orvik-view span.orvik-window.orvik-incomplete { color:var(--orvik-bad); text-decoration:underline dotted; }',
	'.orvik-view span.orvik-window.orvik-not-counted { text-decoration:line-through; }',
	'.orvik-view svg text { font-family:inherit; }',
	'.orvik-view code { font-family:ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size:13px; }'
].join('\n');

/* ------------------------------------------------------------ values */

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

/* kbit/s as Mbit/s with one decimal; zero and negative rates show as they are. */
function mbit(kbps) {
	const n = num(kbps);
	return n === null ? '–' : (n / 1000).toFixed(1);
}

function when(moment) {
	if (moment === null || moment === undefined)
		return 'never';
	const local = obj(moment).local;
	return typeof local === 'string' ? local.replace('T', ' ') : '?';
}

function patternName(p) {
	const i = int(p);
	if (i === null)
		return text(p);
	return (i >= 0 && i < 4) ? i + ' (' + PATTERN_NAMES[i] + ')' : String(i);
}

function gainText(chosen, omni) {
	const c = num(chosen), o = num(omni);
	if (c === null || o === null || o <= 0)
		return '–';
	const g = (c / o - 1) * 100;
	return (g >= 0 ? '+' : '') + g.toFixed(0) + ' %';
}

/* ------------------------------------------------------------ colours */

function blend(stops, fraction) {
	const f = Math.min(Math.max(fraction, 0), 1);
	const pos = f * (stops.length - 1);
	const i = Math.min(Math.floor(pos), stops.length - 2);
	const t = pos - i;
	const rgb = [ 0, 1, 2 ].map(k => Math.round(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * t));
	return 'rgb(' + rgb.join(',') + ')';
}

const HEAT_STOPS = [ [ 247, 251, 255 ], [ 198, 219, 239 ], [ 107, 174, 214 ], [ 33, 113, 181 ], [ 8, 48, 107 ] ];
const LINK_STOPS = [ [ 200, 40, 40 ], [ 230, 150, 20 ], [ 40, 150, 60 ] ];
const NO_RATE_COLOUR = '#6e7781';
const UNTRAINED_COLOUR = '#9aa4ae';

/* value / top for a positive top, else 0: only a positive maximum scales. */
function fractionOf(value, top) {
	const v = num(value);
	if (v === null || top === null || top <= 0 || v <= 0)
		return 0;
	return v / top;
}

function positiveMax(values) {
	let top = null;
	for (const v of values)
		if (num(v) !== null && v > 0 && (top === null || v > top))
			top = v;
	return top;
}

/* ------------------------------------------------------------ DOM */

function append(node, children) {
	for (const child of (Array.isArray(children) ? children : [ children ])) {
		if (child === null || child === undefined || child === false)
			continue;
		if (Array.isArray(child))
			append(node, child);
		else if (typeof child === 'string')
			node.appendChild(document.createTextNode(child));
		else
			node.appendChild(child);
	}
	return node;
}

function setAttributes(node, attrs) {
	for (const name in attrs)
		if (attrs[name] !== null && attrs[name] !== undefined)
			node.setAttribute(name, String(attrs[name]));
	return node;
}

function el(tag, attrs, children) {
	return append(setAttributes(document.createElement(tag), attrs || {}), children);
}

function svg(tag, attrs, children) {
	return append(setAttributes(document.createElementNS(SVG_NS, tag), attrs || {}), children);
}

function badge(kind, label) {
	return el('span', { 'class': 'orvik-badge orvik-' + kind }, label);
}

function kv(rows) {
	return el('div', { 'class': 'orvik-kv' }, rows.map(r => [ el('div', {}, r[0]), el('div', {}, r[1]) ]));
}

/* ------------------------------------------------------------ model */

/* Rows as records of the names a list of the document gives (or the default
 * list), whichever order it gives them in. */
function rowRecords(columns, defaults, rows) {
	const names = Array.isArray(columns) ? columns : defaults;
	const at = {};
	names.forEach((name, i) => { if (typeof name === 'string') at[name] = i; });
	return arr(rows).filter(Array.isArray).map(values => {
		const row = {};
		for (const name of defaults)
			row[name] = at[name] !== undefined ? values[at[name]] : null;
		return row;
	});
}

/* A pair's table entries as records. Entry i was measured with left pattern
 * i % 4 and right pattern i / 4 unless the document lists other reported
 * patterns for it; its two-way sum is what the cell shows. */
function tableRows(state, pair) {
	const rows = rowRecords(state.table_columns, DEFAULT_COLUMNS, arr(pair.table).slice(0, STEPS));
	rows.forEach((row, i) => {
		row.left_pattern = i % 4;
		row.right_pattern = Math.floor(i / 4);
		row.sum_ma_kbps = num(row.left_bitrate_ma_kbps) !== null && num(row.right_bitrate_ma_kbps) !== null
			? row.left_bitrate_ma_kbps + row.right_bitrate_ma_kbps : null;
	});
	for (const reported of arr(pair.reported_patterns))
		if (Array.isArray(reported) && int(reported[0]) !== null && reported[0] >= 0 && reported[0] < rows.length) {
			rows[reported[0]].left_pattern = reported[1];
			rows[reported[0]].right_pattern = reported[2];
		}
	return rows;
}

/* A training's confirmation windows as records. */
function windowRows(state, windows) {
	return rowRecords(state.window_columns, DEFAULT_WINDOW_COLUMNS, windows);
}

/* What the coordinator made of each combination measured again: index -> record. */
function confirmedRows(state, confirmed) {
	const byIndex = new Map();
	for (const row of rowRecords(state.confirmed_columns, DEFAULT_CONFIRMED_COLUMNS, confirmed))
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

function chosenRate(pair) {
	return num(obj(pair.chosen).sum_ma_kbps);
}

function trainingNow(state) {
	const t = obj(state.training);
	if (t.in_progress !== true)
		return null;
	const steps = int(t.steps) !== null && t.steps > 0 ? t.steps : STEPS;
	const done = int(t.steps_done) !== null ? Math.min(Math.max(t.steps_done, 0), steps) : 0;
	const stagePairs = int(t.stage_pairs) !== null && t.stage_pairs > 0 ? t.stage_pairs : null;
	const stageDone = int(t.stage_pairs_done) !== null ? Math.max(t.stage_pairs_done, 0) : 0;
	/* The running sweep's table as measured so far (null from a coordinator that writes none). */
	return { pair: t.pair, steps: steps, done: done, stagePairs: stagePairs,
		stageDone: stagePairs !== null ? Math.min(stageDone, stagePairs) : stageDone,
		table: Array.isArray(t.table) ? t.table : null, reported_patterns: t.reported_patterns,
		windows: Array.isArray(t.windows) ? t.windows : null, confirmed: t.confirmed };
}

/* Every link once: trained pairs with their rate, then mesh pairs not trained. */
function links(state) {
	const seen = new Map();
	for (const p of arr(state.trained_pairs).map(obj))
		seen.set(text(p.key), { left: text(obj(p.left).ip), right: text(obj(p.right).ip), key: text(p.key),
			rate: chosenRate(p), trained: true });
	for (const p of arr(state.mesh_pairs).map(obj))
		if (!seen.has(text(p.key)))
			seen.set(text(p.key), { left: text(p.left_ip), right: text(p.right_ip), key: text(p.key),
				rate: null, trained: false });
	return Array.from(seen.values());
}

function meshIps(state, linkList) {
	const ips = [];
	for (const n of arr(state.nodes).map(obj))
		if (ips.indexOf(text(n.ip)) < 0)
			ips.push(text(n.ip));
	for (const l of linkList)
		for (const ip of [ l.left, l.right ])
			if (ips.indexOf(ip) < 0)
				ips.push(ip);
	return ips;
}

/* ------------------------------------------------------------ sections */

function headerLine(state) {
	const s = obj(state.settings);
	let broadcast = text(s.broadcast_address, '?');
	if (s.broadcast_address_in_use !== undefined && s.broadcast_address_in_use !== s.broadcast_address)
		broadcast += ' (in use: ' + text(s.broadcast_address_in_use, '?') + ')';
	return el('p', { 'class': 'orvik-sub' }, [
		text(state.program_version, '?'), ' · written ', when(state.written),
		' · coordinator started ', when(state.coordinator_started),
		' · discovery ', when(obj(state.discovery).last),
		' · broadcast ', broadcast, ':', text(s.broadcast_port, '?'),
		' · training hour ', text(s.training_hour, '?'), ', every ', text(s.training_frequency_minutes, '?'), ' min',
		' · last training started ', text(state.last_training, 'never')
	]);
}

/* Trained pairs but the one a running sweep is measuring. */
function finishedPairs(state) {
	const run = trainingNow(state);
	return arr(state.trained_pairs).map(obj).filter(p => !run || text(p.key) !== text(run.pair));
}

function statCards(state, oracle) {
	const pairs = finishedPairs(state);
	const answering = arr(state.nodes).filter(n => obj(n).answering === true).length;
	const failures = int(obj(state.failures).total) || 0;
	let chosenSum = 0, omniSum = 0, rated = 0;
	for (const p of pairs) {
		if (chosenRate(p) === null)
			continue;
		rated++;
		chosenSum += chosenRate(p);
		omniSum += num(obj(p.omni).sum_ma_kbps) || 0;
	}
	const stats = [
		[ String(answering), 'nodes answering', false ],
		[ String(pairs.length), 'pairs trained', false ],
		[ rated ? mbit(chosenSum) + ' Mbit/s' : '–', 'sum of chosen two-way rates', false ],
		[ rated ? gainText(chosenSum, omniSum) : '–', 'against all omni', false ],
		[ String(failures), 'failures', failures > 0 ]
	];
	if (oracle)
		stats.push([ mbit(obj(oracle.totals_kbps).best_per_pair) + ' Mbit/s', 'true best (noise-free)', false ]);
	return el('div', { 'class': 'orvik-cards' }, stats.map(s =>
		el('div', { 'class': 'orvik-stat' + (s[2] ? ' orvik-bad' : '') }, [
			el('div', { 'class': 'orvik-v' }, s[0]), el('div', { 'class': 'orvik-k' }, s[1]) ])));
}

function trainingCard(state, run) {
	const index = run.done < run.steps ? run.done : null;
	/* After the sweep's 16 come the confirmation windows of a confirmed training. */
	const measuring = index === null ? 'the last measurement is done'
		: index >= STEPS ? 'confirmation window ' + (index - STEPS + 1) + ' of ' + (run.steps - STEPS) +
		  ' (the leading combinations again)'
		: 'combination ' + (index + 1) + ' of ' + STEPS + ': left pattern ' + patternName(index % 4) +
		  ', right pattern ' + patternName(Math.floor(index / 4));
	const rows = [
		[ 'pair', el('code', {}, text(run.pair)) ],
		[ 'measuring', measuring ],
		[ 'this pair', [ el('progress', { 'class': 'orvik-pair-progress', max: run.steps, value: run.done }),
			run.done + ' of ' + run.steps + ' measured' ] ]
	];
	if (run.stagePairs !== null)
		rows.push([ 'this stage', [ el('progress', { 'class': 'orvik-stage-progress', max: run.stagePairs, value: run.stageDone }),
			run.stageDone + ' of ' + run.stagePairs + ' pairs trained' ] ]);
	else
		rows.push([ 'this stage', [ el('progress', { 'class': 'orvik-stage-progress' }), 'pairs not known' ] ]);
	rows.push([ 'sweep started', when(obj(state.training).started) ]);
	return el('div', { 'class': 'orvik-card orvik-training' }, [
		el('h4', {}, [ badge('run', 'training now'), ' ', text(run.pair) ]), kv(rows) ]);
}

function meshDrawing(state) {
	const linkList = links(state);
	const ips = meshIps(state, linkList);
	if (!ips.length)
		return el('p', { 'class': 'orvik-muted' }, 'No node has answered discovery yet.');
	const width = 760, height = 420;
	const cx = width / 2, cy = height / 2 + 6, radius = Math.min(width, height) / 2 - 70;
	const pos = new Map();
	ips.forEach((ip, i) => {
		const angle = -Math.PI / 2 + 2 * Math.PI * i / ips.length;
		pos.set(ip, ips.length > 1 ? [ cx + radius * Math.cos(angle), cy + radius * Math.sin(angle) ] : [ cx, cy ]);
	});
	const top = positiveMax(linkList.map(l => l.rate));
	const drawing = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, width: '100%', role: 'img',
		'aria-label': 'mesh drawing', style: 'max-width:' + width + 'px;display:block;margin:0 auto' });
	for (const l of linkList) {
		if (!pos.has(l.left) || !pos.has(l.right))
			continue;
		const [ x1, y1 ] = pos.get(l.left), [ x2, y2 ] = pos.get(l.right);
		let colour = UNTRAINED_COLOUR, label = 'not trained';
		if (l.trained && l.rate === null)
			colour = NO_RATE_COLOUR, label = 'no rate';
		else if (l.trained && l.rate <= 0)
			colour = NO_RATE_COLOUR, label = mbit(l.rate) + ' Mbit/s';
		else if (l.trained)
			colour = blend(LINK_STOPS, fractionOf(l.rate, top)), label = mbit(l.rate) + ' Mbit/s';
		drawing.appendChild(svg('line', { 'class': 'orvik-link', 'data-pair': l.key, 'data-rate-kbps': l.rate,
			x1: x1.toFixed(1), y1: y1.toFixed(1), x2: x2.toFixed(1), y2: y2.toFixed(1), stroke: colour,
			'stroke-width': l.trained ? 7 : 3, 'stroke-linecap': 'round',
			'stroke-dasharray': (!l.trained || l.rate === null || l.rate <= 0) ? '7 6' : null }));
		const mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
		drawing.appendChild(svg('rect', { x: (mx - 56).toFixed(1), y: (my - 11).toFixed(1), width: 112, height: 22,
			rx: 11, fill: '#fff', stroke: colour }));
		drawing.appendChild(svg('text', { 'class': 'orvik-link-label', 'data-pair': l.key, x: mx.toFixed(1),
			y: (my + 4.5).toFixed(1), 'text-anchor': 'middle', 'font-size': 13, 'font-weight': 600, fill: '#1b1f24' },
			label));
	}
	const byIp = new Map();
	for (const n of arr(state.nodes).map(obj))
		if (!byIp.has(text(n.ip)))
			byIp.set(text(n.ip), n);
	for (const ip of ips) {
		const [ x, y ] = pos.get(ip);
		const node = byIp.get(ip) || {};
		const up = node.answering === true || node.registered === true;
		const rx = obj(arr(node.interfaces)[0]).rx_pattern;
		drawing.appendChild(svg('circle', { cx: x.toFixed(1), cy: y.toFixed(1), r: 24, fill: up ? '#0b5cad' : '#b42318',
			stroke: '#fff', 'stroke-width': 3 }));
		drawing.appendChild(svg('text', { x: x.toFixed(1), y: (y + 4).toFixed(1), 'text-anchor': 'middle',
			'font-size': 12, 'font-weight': 700, fill: '#fff' },
			'rx ' + (rx === null || rx === undefined ? '–' : text(rx))));
		drawing.appendChild(svg('text', { 'class': 'orvik-node-label', x: x.toFixed(1), y: (y + 44).toFixed(1),
			'text-anchor': 'middle', 'font-size': 14, 'font-weight': 600, fill: '#1b1f24', stroke: '#fff',
			'stroke-width': 5, 'paint-order': 'stroke' }, ip));
		if (!up)
			drawing.appendChild(svg('text', { x: x.toFixed(1), y: (y + 60).toFixed(1), 'text-anchor': 'middle',
				'font-size': 12, fill: '#b42318' }, 'not answering'));
	}
	const legend = el('div', { 'class': 'orvik-legend' }, [
		el('span', {}, 'Link colour = two-way rate of the chosen combination:'), el('span', {}, 'slow'),
		el('span', { 'class': 'orvik-bar', style: 'background:linear-gradient(90deg,' + blend(LINK_STOPS, 0) + ',' +
			blend(LINK_STOPS, 0.5) + ',' + blend(LINK_STOPS, 1) + ')' }),
		el('span', { 'class': 'orvik-legend-top' }, top !== null ? 'fast (' + mbit(top) + ' Mbit/s)' : 'fast (no link has a positive rate)'),
		el('span', {}, '· dashed dark grey: trained, zero, negative or no rate'),
		el('span', {}, '· dashed light grey: paired, not trained'),
		el('span', {}, '· red node: not answering')
	]);
	return [ drawing, legend ];
}

function heatmap(state, pair, run, truthPair) {
	const key = text(pair.key);
	/* The running pair's cells come from the sweep under way, not from its last training. */
	const rows = tableRows(state, run && run.table && text(run.pair) === key
		? { table: run.table, reported_patterns: run.reported_patterns } : pair);
	const chosen = int(obj(pair.chosen).index);
	/* While this pair's sweep runs, entries from steps_done on are not measured yet. */
	const measured = (run && text(run.pair) === key) ? run.done : STEPS;
	const best = truthPair ? obj(truthPair.best) : null;
	const truthBest = best && int(best.left) !== null && int(best.right) !== null ? best.left + 4 * best.right : null;
	const top = positiveMax(rows.slice(0, measured).map(r => r.sum_ma_kbps));
	const table = el('table', { 'class': 'orvik-heat', 'data-pair': key }, [
		el('tr', {}, [ el('th'), el('th', { colspan: 4 }, 'right end transmits with pattern') ]),
		el('tr', {}, [ el('th', { 'class': 'orvik-rowh' }, 'left ↓'),
			PATTERN_NAMES.map((name, p) => el('th', {}, p + ' · ' + name)) ])
	]);
	for (let left = 0; left < 4; left++) {
		const tr = el('tr', {}, el('th', { 'class': 'orvik-rowh' }, left + ' · ' + PATTERN_NAMES[left]));
		for (let right = 0; right < 4; right++) {
			const index = left + 4 * right;
			const classes = [ 'orvik-cell' ];
			const tags = [];
			if (index === OMNI_INDEX) {
				classes.push('orvik-omni');
				tags.push(el('span', { 'class': 'orvik-tag orvik-r' }, 'omni'));
			}
			if (index >= rows.length || index >= measured) {
				classes.push('orvik-pending');
				if (run && index === measured && text(run.pair) === key)
					classes.push('orvik-measuring');
				tr.appendChild(el('td', { 'class': classes.join(' '), 'data-index': index,
					title: index === measured ? 'being measured now' : 'not measured yet' },
					[ tags, el('div', { 'class': 'orvik-sum' }, index === measured && run ? '…' : '–'),
					  el('div', { 'class': 'orvik-dir' }, index === measured && run ? 'measuring' : 'not measured') ]));
				continue;
			}
			const row = rows[index];
			if (index === chosen && measured === STEPS) {
				classes.push('orvik-chosen');
				tags.unshift(el('span', { 'class': 'orvik-tag' }, '✔ chosen'));
			}
			if (truthBest !== null && index === truthBest)
				classes.push('orvik-truth');
			const f = fractionOf(row.sum_ma_kbps, top);
			const title = 'left→right ' + mbit(row.left_bitrate_ma_kbps) + ' Mbit/s (ma), ' + text(row.left_frames) +
				' frames; right→left ' + mbit(row.right_bitrate_ma_kbps) + ' Mbit/s (ma), ' + text(row.right_frames) +
				' frames; reported patterns ' + text(row.left_pattern) + '/' + text(row.right_pattern);
			tr.appendChild(el('td', { 'class': classes.join(' '), 'data-index': index,
				'data-sum-kbps': text(row.sum_ma_kbps, ''), title: title,
				style: 'background:' + blend(HEAT_STOPS, f) + ';color:' + (f > 0.55 ? '#fff' : '#1b1f24') }, [
				tags,
				el('div', { 'class': 'orvik-sum' }, mbit(row.sum_ma_kbps)),
				el('div', { 'class': 'orvik-dir' }, mbit(row.left_bitrate_ma_kbps) + ' + ' + mbit(row.right_bitrate_ma_kbps))
			]));
		}
		table.appendChild(tr);
	}
	return table;
}

/* The combinations a confirmed training measured again, each with every one of
 * its windows (the sweep's, from the table, first), how many of them the
 * coordinator counted and its mean, as the document says. */
function windowsTable(state, pair, run) {
	const key = text(pair.key);
	const running = run && text(run.pair) === key;
	const source = running ? run : pair;
	const confirmed = confirmedRows(state, source.confirmed);
	if (!confirmed.size)
		return null;
	const rows = windowRows(state, source.windows);
	const table = tableRows(state, running ? { table: run.table, reported_patterns: run.reported_patterns } : pair);
	const chosen = running ? null : int(obj(pair.chosen).index);
	const two_way = w => num(w.left_bitrate_ma_kbps) !== null && num(w.right_bitrate_ma_kbps) !== null
		? w.left_bitrate_ma_kbps + w.right_bitrate_ma_kbps : null;
	const body = Array.from(confirmed.keys()).sort((a, b) => a - b).map(combination => {
		const decided = confirmed.get(combination);
		const sweep = table[combination];
		const own = (sweep ? [ Object.assign({ sweep: true, complete: 1, counted: 1 }, sweep) ] : [])
			.concat(rows.filter(w => w.combination === combination));
		const isChosen = combination === chosen;
		return el('tr', { 'class': 'orvik-window-row' + (isChosen ? ' orvik-chosen' : ''), 'data-index': combination }, [
			el('td', {}, [ isChosen ? '✔ ' : '', patternName(combination % 4) + ' / ' + patternName(Math.floor(combination / 4)) ]),
			el('td', {}, own.map(w => el('span', {
				'class': 'orvik-window' + (w.sweep ? '' : ' orvik-confirmation') +
					(w.complete === 1 ? '' : ' orvik-incomplete') + (w.counted === 1 ? '' : ' orvik-not-counted'),
				'data-sum-kbps': text(two_way(w), ''),
				title: (w.sweep ? 'sweep window' : 'confirmation window at ' +
					(num(w.at_ms) !== null ? (w.at_ms / 1000).toFixed(1) + ' s' : '?')) + ': left→right ' +
					mbit(w.left_bitrate_ma_kbps) + ', right→left ' + mbit(w.right_bitrate_ma_kbps) + ' Mbit/s' +
					(w.complete === 1 ? '' : '; incomplete: an end reported nothing or a command failed') +
					(w.counted === 1 ? '' : '; not in the mean') },
				mbit(two_way(w)) + (w.complete === 1 ? '' : '*')))),
			el('td', { 'class': 'orvik-num orvik-window-count' }, text(decided.windows_counted)),
			el('td', { 'class': 'orvik-num orvik-window-mean' }, mbit(decided.mean_sum_ma_kbps))
		]);
	});
	return el('table', { 'class': 'orvik-data orvik-windows', 'data-pair': key }, [
		el('caption', {}, 'Measured again (two-way, Mbit/s; grey: the sweep\'s window, * incomplete)'),
		el('tr', {}, [ el('th', {}, 'left / right'), el('th', {}, 'windows'), el('th', { 'class': 'orvik-num' }, 'count'),
			el('th', { 'class': 'orvik-num' }, 'mean') ]),
		body ]);
}

function endText(end, mac) {
	return text(end.ip) + ' · ' + text(mac) + ' · tx ' + patternName(end.tx_pattern) + ' · rx ' + patternName(end.rx_pattern);
}

function pairCard(state, pair, run, truthPair) {
	const chosen = obj(pair.chosen);
	const omni = obj(pair.omni).sum_ma_kbps;
	const complete = pair.measurements_complete;
	const running = run && text(run.pair) === text(pair.key);
	let stateBadge;
	if (running)
		stateBadge = badge('run', run.done + ' of ' + run.steps + ' measured, training now');
	else if (complete === STEPS)
		stateBadge = badge('ok', '16 of 16 measured');
	else
		stateBadge = badge('no', (complete === null || complete === undefined ? '?' : text(complete)) + ' of 16 measured');
	const macs = keyMacs(pair.key);
	const rows = [
		[ 'left end', endText(obj(pair.left), macs[0]) ],
		[ 'right end', endText(obj(pair.right), macs[1]) ],
		[ 'trained', when(pair.trained_at) ]
	];
	/* A pair in its first sweep has made no choice yet. */
	if (pair.chosen !== undefined)
		rows.push([ 'chosen', [ 'left ' + patternName(obj(pair.left).tx_pattern) + ', right ' +
			patternName(obj(pair.right).tx_pattern) + ': ',
			el('b', {}, mbit(chosen.sum_ma_kbps) + ' Mbit/s') ] ],
		[ 'all omni', [ mbit(omni) + ' Mbit/s · chosen is ', el('b', {}, gainText(chosen.sum_ma_kbps, omni)) ] ]);
	if (truthPair) {
		const b = obj(truthPair.best);
		rows.push([ 'what was true', 'best left ' + patternName(b.left) + ', right ' + patternName(b.right) + ': ' +
			mbit(b.kbps) + ' Mbit/s noise-free; the chosen cell is worth ' + mbit(truthPair.chosen_kbps) + ' Mbit/s noise-free' ]);
	}
	return el('section', { 'class': 'orvik-card orvik-pair', 'data-pair': text(pair.key) }, [
		el('h4', {}, [ text(pair.key), ' ', stateBadge ]),
		kv(rows),
		el('div', { 'class': 'orvik-heat-row' }, [ heatmap(state, pair, run, truthPair), windowsTable(state, pair, run) ]),
		el('div', { 'class': 'orvik-legend' }, [
			el('span', {}, 'two-way sum, Mbit/s (moving average):'),
			el('span', { 'class': 'orvik-swatch', style: 'background:' + blend(HEAT_STOPS, 0.05) }), el('span', {}, 'low'),
			el('span', { 'class': 'orvik-swatch', style: 'background:' + blend(HEAT_STOPS, 1) }), el('span', {}, 'high'),
			el('span', {}, '· small: left→right + right→left'),
			el('span', { 'class': 'orvik-swatch', style: 'border:3px solid #e8590c' }), el('span', {}, 'chosen'),
			truthPair ? [ el('span', { 'class': 'orvik-swatch', style: 'outline:2px dashed #7048e8' }), el('span', {}, 'true best') ] : null
		])
	]);
}

/* A pair in its first sweep, as a card shows it: its ends from the mesh pairs, its table from the sweep. */
function runningPair(state, run) {
	const mesh = obj(arr(state.mesh_pairs).map(obj).find(p => text(p.key) === text(run.pair)));
	return { key: run.pair, left: { ip: mesh.left_ip }, right: { ip: mesh.right_ip },
		trained_at: obj(state.training).started, table: run.table, reported_patterns: run.reported_patterns,
		windows: run.windows, confirmed: run.confirmed };
}

function trainingTables(state, run, oracle) {
	const pairs = arr(state.trained_pairs).map(obj);
	const truthPairs = obj(obj(oracle).pairs);
	const truthOf = key => isObject(truthPairs[key]) ? truthPairs[key] : null;
	const cards = pairs.map(p => pairCard(state, p, run, truthOf(text(p.key))));
	if (run && run.table && !pairs.some(p => text(p.key) === text(run.pair)))
		cards.unshift(pairCard(state, runningPair(state, run), run, truthOf(text(run.pair))));
	else if (run && !pairs.some(p => text(p.key) === text(run.pair)))
		cards.unshift(el('section', { 'class': 'orvik-card orvik-pair', 'data-pair': text(run.pair) }, [
			el('h4', {}, [ text(run.pair), ' ', badge('run', 'training now') ]),
			el('p', { 'class': 'orvik-muted' }, 'Its table shows here once the coordinator has recorded it.') ]));
	if (!cards.length)
		return el('p', { 'class': 'orvik-muted' }, 'No pair trained yet.');
	return el('div', { 'class': 'orvik-grid' }, cards);
}

function receiveTable(state, oracle) {
	const truthNodes = oracle ? obj(oracle.nodes) : null;
	const rows = arr(state.receive_selection).map(obj).map(rx => {
		const scores = arr(rx.scores_kbps);
		const byScores = rx.method === 'scores';
		const cells = [ 0, 1, 2, 3 ].map(p => el('td', { 'class': 'orvik-num' + (p === rx.chosen ? ' orvik-pick' : '') },
			byScores ? mbit(scores[p]) : '–'));
		const t = truthNodes ? obj(truthNodes[text(rx.ip)]) : null;
		return el('tr', {}, [
			el('td', {}, text(rx.ip)), el('td', {}, el('code', {}, text(rx.mac))),
			el('td', {}, byScores ? 'best total score'
				: rx.method === 'single_neighbour' ? 'one neighbour: receives as it transmits' : text(rx.method)),
			cells, el('td', { 'class': 'orvik-pick' }, patternName(rx.chosen)),
			truthNodes ? el('td', {}, t.rx_best !== undefined ? patternName(t.rx_best) : '–') : null,
			el('td', {}, when(rx.at))
		]);
	});
	if (!rows.length)
		return el('p', { 'class': 'orvik-muted' }, 'No receive selection yet.');
	return [
		el('table', { 'class': 'orvik-data orvik-receive' }, [
			el('tr', {}, [ el('th', {}, 'node'), el('th', {}, 'MAC'), el('th', {}, 'how'),
				PATTERN_NAMES.map((n, p) => el('th', { 'class': 'orvik-num' }, p + ' · ' + n)),
				el('th', {}, 'chosen'), truthNodes ? el('th', {}, 'true best') : null, el('th', {}, 'at') ]),
			rows ]),
		el('p', { 'class': 'orvik-muted' }, 'Scores: Mbit/s the node\'s peers deliver with each receive pattern, ' +
			'relative to all-omni, summed over its pairs.')
	];
}

function nodesTable(state) {
	const rows = arr(state.nodes).map(obj).map(node => {
		const interfaces = arr(node.interfaces).map(obj).map(i => text(i.mac) + ' (radio ' + text(i.radio_index) + ', ' +
			text(i.neighbours) + ' neighbour' + (i.neighbours === 1 ? '' : 's') + ')').join(', ') || '–';
		const failed = int(node.failed_commands);
		return el('tr', { 'class': 'orvik-node' }, [
			el('td', {}, text(node.ip)),
			el('td', {}, node.answering === true ? badge('ok', 'answering') : badge('no', 'not answering')),
			el('td', {}, interfaces), el('td', {}, when(node.last_seen)),
			el('td', { 'class': 'orvik-num' }, failed ? el('b', { style: 'color:#b42318' }, String(failed))
				: text(node.failed_commands, '0')),
			el('td', {}, when(node.last_failed_command))
		]);
	});
	if (!rows.length)
		return el('p', { 'class': 'orvik-muted' }, 'No node known yet.');
	return el('table', { 'class': 'orvik-data orvik-nodes' }, [
		el('tr', {}, [ 'node', 'status', 'interfaces', 'last answered' ].map(h => el('th', {}, h))
			.concat([ el('th', { 'class': 'orvik-num' }, 'failed commands'), el('th', {}, 'last failure') ])),
		rows ]);
}

function failuresTable(state) {
	const failures = obj(state.failures);
	const recent = arr(failures.recent).map(obj);
	if (!recent.length)
		return el('p', {}, [ badge('ok', 'no failures'), ' since the coordinator started.' ]);
	const kinds = Object.keys(obj(failures.by_kind)).filter(k => failures.by_kind[k])
		.map(k => k.replace(/_/g, ' ') + ' ' + text(failures.by_kind[k])).join(', ');
	return [
		el('p', {}, text(failures.total, '?') + ' in all since the start (' + kinds + '); the newest ' + recent.length +
			', newest first:'),
		el('table', { 'class': 'orvik-data orvik-failures' }, [
			el('tr', {}, [ 'when', 'what', 'node', 'detail' ].map(h => el('th', {}, h))),
			recent.slice().reverse().map(f => el('tr', {}, [
				el('td', {}, when(f.at)),
				el('td', {}, badge('no', typeof f.kind === 'string' ? f.kind.replace(/_/g, ' ') : text(f.kind))),
				el('td', {}, text(f.node)), el('td', {}, text(f.detail)) ])) ])
	];
}

function summary(state) {
	const s = obj(state);
	const answering = arr(s.nodes).filter(n => obj(n).answering === true).length;
	const pairs = finishedPairs(s).length;
	const run = trainingNow(s);
	let line = 'orvik: ' + answering + ' node' + (answering === 1 ? '' : 's') + ' answering, ' + pairs + ' pair' +
		(pairs === 1 ? '' : 's') + ' trained';
	if (run)
		line += ', training ' + text(run.pair) + ': ' + run.done + ' of ' + run.steps;
	const failures = int(obj(s.failures).total);
	if (failures)
		line += ', ' + failures + ' failure' + (failures === 1 ? '' : 's');
	return line;
}

return baseclass.extend({
	__name__: 'OrvikRender',

	/* state: a parsed state document (format 3); options (all optional):
	 *   oracle: the simulated mesh's oracle data for the demo page (null on a router):
	 *     { pairs: { KEY: { best: { left, right, kbps }, chosen_kbps } },
	 *       nodes: { IP: { rx_best } }, totals_kbps: { best_per_pair } }
	 * returns one DOM element (<div class="orvik-view">) */
	render: function(state, options) {
		const s = obj(state);
		const oracle = isObject(obj(options).oracle) ? options.oracle : null;
		const view = el('div', { 'class': 'orvik-view' }, el('style', {}, CSS));
		if (s.format_version !== STATE_FORMAT)
			view.appendChild(el('p', { 'class': 'orvik-badge orvik-no orvik-format' },
				'This page reads state format ' + STATE_FORMAT + '; the document says ' + text(s.format_version, 'nothing') + '.'));
		const run = trainingNow(s);
		append(view, [
			headerLine(s),
			statCards(s, oracle),
			run ? [ el('h3', { 'class': 'orvik-section' }, 'Training now'), trainingCard(s, run) ] : null,
			el('h3', { 'class': 'orvik-section' }, 'Mesh'), el('div', { 'class': 'orvik-card' }, meshDrawing(s)),
			el('h3', { 'class': 'orvik-section' }, 'Training tables'), trainingTables(s, run, oracle),
			el('h3', { 'class': 'orvik-section' }, 'Receive patterns'), receiveTable(s, oracle),
			el('h3', { 'class': 'orvik-section' }, 'Nodes'), nodesTable(s),
			el('h3', { 'class': 'orvik-section' }, 'Failures'), failuresTable(s)
		]);
		return view;
	},

	/* a short plain-text summary line, e.g. for a page title */
	summary: function(state) {
		return summary(state);
	}
});
