'use strict';
'require baseclass';
'require orvik.model as model';
'require orvik.format as format';
'require orvik.dom as dom';

/*
 * A pair's last trainings as a small line: the chosen two-way rate and the
 * all-omni rate of each training, oldest on the left, a ring where the
 * chosen combination changed. Drawn from the pair's `history` rows as the
 * coordinator wrote them.
 *
 * Hooks: svg.orvik-trend[data-pair=KEY]; circle.orvik-trend-point[data-index=I]
 * (data-combination, data-sum-kbps, data-omni-kbps); circle.orvik-trend-change
 * [data-index=I] where the combination differs from the training before.
 */

const WIDTH = 330, HEIGHT = 170;
const LEFT = 48, RIGHT = 12, TOP = 14, BOTTOM = 36;

function shortCombination(index) {
	const i = model.int(index);
	return i === null || i < 0 || i > 15 ? '?' : (i % 4) + '-' + Math.floor(i / 4);
}

/* The axis' height for a range of rates: 1, 2 or 5 times a power of ten above it. */
function roundUp(range) {
	if (!(range > 0))
		return 1000;
	const power = Math.pow(10, Math.floor(Math.log10(range)));
	for (const step of [ 1, 2, 5, 10 ])
		if (step * power >= range * 1.05)
			return step * power;
	return 10 * power;
}

/* Runs of consecutive points with a value, as polyline point lists. */
function segments(points) {
	const out = [];
	let run = [];
	for (const p of points) {
		if (p === null) {
			if (run.length)
				out.push(run);
			run = [];
		}
		else
			run.push(p);
	}
	if (run.length)
		out.push(run);
	return out;
}

function line(points, classes) {
	return segments(points).map(run => run.length > 1
		? dom.svg('polyline', { 'class': classes, points: run.map(p => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join(' ') })
		: null);
}

function trend(state, pair) {
	const key = model.text(pair.key);
	const rows = model.history(state, pair);
	if (!rows.length)
		return dom.el('div', { 'class': 'orvik-trend-box' },
			dom.el('p', { 'class': 'orvik-trend-none' }, _('No training of this pair has ended in a choice yet.')));
	const values = [];
	for (const r of rows)
		for (const v of [ r.sum_ma_kbps, r.omni_sum_ma_kbps ])
			if (model.num(v) !== null)
				values.push(v);
	const top = Math.max(0, Math.max.apply(null, values.concat([ 0 ])));
	const bottom = Math.min(0, Math.min.apply(null, values.concat([ 0 ])));
	const span = roundUp(top - bottom);
	const x = i => rows.length > 1 ? LEFT + (WIDTH - LEFT - RIGHT) * i / (rows.length - 1) : (LEFT + WIDTH - RIGHT) / 2;
	const y = v => TOP + (HEIGHT - TOP - BOTTOM) * (1 - (v - bottom) / span);
	const drawing = dom.svg('svg', { 'class': 'orvik-trend', 'data-pair': key, viewBox: '0 0 ' + WIDTH + ' ' + HEIGHT,
		width: WIDTH, height: HEIGHT, role: 'img', 'aria-label': _('Chosen and all-omni two-way rate of the last trainings') });

	/* The rate axis: zero, the middle and the top, in Mbit/s. */
	for (const v of [ bottom, bottom + span / 2, bottom + span ]) {
		drawing.appendChild(dom.svg('line', { 'class': 'orvik-trend-grid', x1: LEFT, x2: WIDTH - RIGHT,
			y1: y(v).toFixed(1), y2: y(v).toFixed(1) }));
		drawing.appendChild(dom.svg('text', { 'class': 'orvik-trend-label', x: LEFT - 4, y: (y(v) + 4).toFixed(1),
			'text-anchor': 'end' }, format.mbit(v)));
	}

	const chosen = rows.map((r, i) => model.num(r.sum_ma_kbps) !== null ? [ x(i), y(r.sum_ma_kbps) ] : null);
	const omni = rows.map((r, i) => model.num(r.omni_sum_ma_kbps) !== null ? [ x(i), y(r.omni_sum_ma_kbps) ] : null);
	dom.append(drawing, [ line(omni, 'orvik-trend-omni'), line(chosen, 'orvik-trend-chosen') ]);

	rows.forEach((r, i) => {
		const when = format.historyTime(state, r.at_ms);
		const changed = i > 0 && r.combination !== rows[i - 1].combination;
		const title = _('%s: %s, %s; all omni %s').format(when, format.combinationName(r.combination),
			format.rate(r.sum_ma_kbps), format.rate(r.omni_sum_ma_kbps));
		if (omni[i] !== null)
			drawing.appendChild(dom.svg('circle', { 'class': 'orvik-trend-omni-point', cx: omni[i][0].toFixed(1),
				cy: omni[i][1].toFixed(1), r: 2.5 }, dom.svg('title', {}, title)));
		const at = chosen[i] !== null ? chosen[i] : [ x(i), y(bottom) ];
		if (changed)
			drawing.appendChild(dom.svg('circle', { 'class': 'orvik-trend-change', 'data-index': i,
				cx: at[0].toFixed(1), cy: at[1].toFixed(1), r: 7 }));
		drawing.appendChild(dom.svg('circle', { 'class': 'orvik-trend-point' + (chosen[i] === null ? ' orvik-trend-missing' : ''),
			'data-index': i, 'data-combination': model.text(r.combination, ''), 'data-sum-kbps': model.text(r.sum_ma_kbps, ''),
			'data-omni-kbps': model.text(r.omni_sum_ma_kbps, ''), cx: at[0].toFixed(1), cy: at[1].toFixed(1), r: 3.5 },
			dom.svg('title', {}, title)));
		/* The combination under the first point and under every change. */
		if (i === 0 || changed)
			drawing.appendChild(dom.svg('text', { 'class': 'orvik-trend-combination', 'data-index': i,
				x: at[0].toFixed(1), y: (HEIGHT - BOTTOM + 14).toFixed(1), 'text-anchor': 'middle' }, shortCombination(r.combination)));
	});
	/* When the first and the last of them were. */
	const first = format.historyTime(state, rows[0].at_ms);
	const last = format.historyTime(state, rows[rows.length - 1].at_ms);
	drawing.appendChild(dom.svg('text', { 'class': 'orvik-trend-label orvik-trend-first', x: LEFT, y: HEIGHT - 4,
		'text-anchor': rows.length > 1 ? 'start' : 'middle' }, rows.length > 1 ? first.slice(5, 16) : first.slice(0, 16)));
	if (rows.length > 1)
		drawing.appendChild(dom.svg('text', { 'class': 'orvik-trend-label orvik-trend-last', x: WIDTH - RIGHT, y: HEIGHT - 4,
			'text-anchor': 'end' }, last.slice(5, 16)));

	return dom.el('div', { 'class': 'orvik-trend-box' }, [
		dom.el('div', { 'class': 'orvik-caption' }, N_(rows.length, 'The last training (two-way rate, Mbit/s)',
			'The last %d trainings (two-way rate, Mbit/s)').format(rows.length)),
		drawing,
		dom.el('div', { 'class': 'orvik-legend' }, [
			dom.el('span', { 'class': 'orvik-key orvik-key-chosen' }), dom.el('span', {}, _('chosen')),
			dom.el('span', { 'class': 'orvik-key orvik-key-omni' }), dom.el('span', {}, _('all omni')),
			dom.el('span', { 'class': 'orvik-key orvik-key-change' }), dom.el('span', {}, _('combination changed (left-right)'))
		]),
		dom.el('div', { 'class': 'orvik-trend-kept' },
			_('The coordinator keeps them across retrainings and reloads of its settings; a restart starts afresh.'))
	]);
}

return baseclass.extend({
	__name__: 'OrvikTrend',
	trend: trend
});
