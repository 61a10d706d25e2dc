'use strict';
'require baseclass';
'require orvik.model as model';
'require orvik.format as format';
'require orvik.dom as dom';
'require orvik.trend as trend';

/*
 * A trained pair: its ends and choice, its training table as a 4x4 heatmap
 * of two-way sums, the combinations a confirmed training measured again
 * with the windows the coordinator counted and its mean (as the document
 * says; nothing is recomputed here), and its trend over the last trainings.
 *
 * Hooks: div.orvik-pair[data-pair=KEY]; table.orvik-heat[data-pair=KEY];
 * td.orvik-cell[data-index=I] (entry I: left pattern I % 4, right I / 4)
 * with .orvik-chosen / .orvik-omni / .orvik-pending (not measured yet in the
 * running sweep) / .orvik-measuring, div.orvik-sum (Mbit/s);
 * table.orvik-windows[data-pair=KEY] with tr.orvik-window-row[data-index=I]
 * (.orvik-chosen), span.orvik-window (.orvik-confirmation, .orvik-incomplete,
 * .orvik-not-counted), td.orvik-window-count, td.orvik-window-mean.
 */

const HEAT_STOPS = [ [ 247, 251, 255 ], [ 198, 219, 239 ], [ 107, 174, 214 ], [ 33, 113, 181 ], [ 8, 48, 107 ] ];

function blend(stops, fraction) {
	const f = Math.min(Math.max(fraction, 0), 1);
	const pos = f * (stops.length - 1);
	const i = Math.min(Math.floor(pos), stops.length - 2);
	const t = pos - i;
	const rgb = [ 0, 1, 2 ].map(k => Math.round(stops[i][k] + (stops[i + 1][k] - stops[i][k]) * t));
	return 'rgb(' + rgb.join(',') + ')';
}

/* Relative luminance of an 'rgb(r,g,b)' colour. */
function luminance(rgb) {
	const c = rgb.slice(4, -1).split(',').map(v => {
		const s = v / 255;
		return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
	});
	return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}

/* The cell's colour for its share of the pair's best sum; its text black or
 * white, whichever reads better on it. */
function heatStyle(fraction) {
	const background = blend(HEAT_STOPS, fraction);
	const l = luminance(background);
	return 'background-color:' + background + ';color:' + ((l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? '#000' : '#fff');
}

function heatmap(state, pair, run, choice, truthPair) {
	const key = model.text(pair.key);
	const running = model.isRunning(run, pair);
	/* The running pair's cells come from the sweep under way, not from its last training. */
	const rows = model.tableRows(state, running && run.table ? run : pair);
	/* While this pair's sweep runs, entries from steps_done on are not measured yet. */
	const measured = running ? run.done : model.STEPS;
	const best = truthPair ? model.obj(truthPair.best) : null;
	const truthBest = best && model.int(best.left) !== null && model.int(best.right) !== null ? best.left + 4 * best.right : null;
	const top = model.positiveMax(rows.slice(0, measured).map(r => r.sum_ma_kbps));
	const table = dom.el('table', { 'class': 'orvik-heat', 'data-pair': key }, [
		dom.el('tr', {}, [ dom.el('th'), dom.el('th', { colspan: 4 }, _('right end transmits with pattern')) ]),
		dom.el('tr', {}, [ dom.el('th', { 'class': 'orvik-rowh' }, _('left ↓')),
			[ 0, 1, 2, 3 ].map(p => dom.el('th', {}, format.patternName(p))) ])
	]);
	for (let left = 0; left < 4; left++) {
		const tr = dom.el('tr', {}, dom.el('th', { 'class': 'orvik-rowh' }, format.patternName(left)));
		for (let right = 0; right < 4; right++) {
			const index = left + 4 * right;
			const classes = [ 'orvik-cell' ];
			const tags = [];
			if (index === model.OMNI_INDEX) {
				classes.push('orvik-omni');
				tags.push(dom.el('span', { 'class': 'orvik-tag orvik-r' }, _('omni')));
			}
			if (index >= rows.length || index >= measured) {
				const now = running && index === measured;
				classes.push('orvik-pending');
				if (now)
					classes.push('orvik-measuring');
				tr.appendChild(dom.el('td', { 'class': classes.join(' '), 'data-index': index,
					title: now ? _('being measured now') : _('not measured yet') },
					[ tags, dom.el('div', { 'class': 'orvik-sum' }, now ? '…' : '–'),
					  dom.el('div', { 'class': 'orvik-dir' }, now ? _('measuring') : _('not measured')) ]));
				continue;
			}
			const row = rows[index];
			if (!choice.pending && index === choice.index && measured === model.STEPS) {
				classes.push('orvik-chosen');
				tags.unshift(dom.el('span', { 'class': 'orvik-tag' }, _('✔ chosen')));
			}
			if (truthBest !== null && index === truthBest)
				classes.push('orvik-truth');
			const f = model.fractionOf(row.sum_ma_kbps, top);
			const title = _('left→right %s (moving average), %s frames; right→left %s, %s frames; reported patterns %s/%s')
				.format(format.rate(row.left_bitrate_ma_kbps), model.text(row.left_frames),
					format.rate(row.right_bitrate_ma_kbps), model.text(row.right_frames),
					model.text(row.left_pattern), model.text(row.right_pattern));
			tr.appendChild(dom.el('td', { 'class': classes.join(' '), 'data-index': index,
				'data-sum-kbps': model.text(row.sum_ma_kbps, ''), title: title, style: heatStyle(f) }, [
				tags,
				dom.el('div', { 'class': 'orvik-sum' }, format.mbit(row.sum_ma_kbps)),
				dom.el('div', { 'class': 'orvik-dir' }, format.mbit(row.left_bitrate_ma_kbps) + ' + ' +
					format.mbit(row.right_bitrate_ma_kbps))
			]));
		}
		table.appendChild(tr);
	}
	return table;
}

/* The combinations a confirmed training measured again, each with every one of
 * its windows (the sweep's, from the table, first), how many of them the
 * coordinator counted and its mean, as the document says. */
function windowsTable(state, pair, run, choice) {
	const key = model.text(pair.key);
	const running = model.isRunning(run, pair);
	const source = running ? run : pair;
	const confirmed = model.confirmedRows(state, source.confirmed);
	if (!confirmed.size)
		return null;
	const windows = model.rowRecords(state, 'window_columns', source.windows);
	const table = model.tableRows(state, source);
	const chosen = running || choice.pending ? null : choice.index;
	const rows = Array.from(confirmed.keys()).sort((a, b) => a - b).map(combination => {
		const decided = confirmed.get(combination);
		const sweep = table[combination];
		const own = (sweep ? [ Object.assign({ sweep: true, complete: 1, counted: 1 }, sweep) ] : [])
			.concat(windows.filter(w => w.combination === combination));
		const isChosen = combination === chosen;
		return { 'class': 'orvik-window-row' + (isChosen ? ' orvik-chosen' : ''), attrs: { 'data-index': combination },
			cells: [
				[ isChosen ? '✔ ' : '', format.combinationName(combination) ],
				own.map(w => dom.el('span', {
					'class': 'orvik-window' + (w.sweep ? '' : ' orvik-confirmation') +
						(w.complete === 1 ? '' : ' orvik-incomplete') + (w.counted === 1 ? '' : ' orvik-not-counted'),
					'data-sum-kbps': model.text(model.twoWay(w), ''),
					title: (w.sweep ? _('sweep window') : _('confirmation window at %s s').format(
						model.num(w.at_ms) !== null ? (w.at_ms / 1000).toFixed(1) : '?')) + ': ' +
						_('left→right %s, right→left %s').format(format.rate(w.left_bitrate_ma_kbps),
							format.rate(w.right_bitrate_ma_kbps)) +
						(w.complete === 1 ? '' : '; ' + _('incomplete: an end reported nothing or a command failed')) +
						(w.counted === 1 ? '' : '; ' + _('not in the mean')) },
					format.mbit(model.twoWay(w)) + (w.complete === 1 ? '' : '*'))),
				{ 'class': 'orvik-num orvik-window-count', children: model.text(decided.windows_counted) },
				{ 'class': 'orvik-num orvik-window-mean', children: format.mbit(decided.mean_sum_ma_kbps) }
			] };
	});
	return dom.el('div', { 'class': 'orvik-windows-box' }, [
		dom.el('div', { 'class': 'orvik-caption' },
			_('Measured again (two-way, Mbit/s; the first of each row is the sweep\'s window, * incomplete)')),
		dom.table('orvik-windows', [ _('combination'), _('windows'), { text: _('count'), 'class': 'orvik-num' },
			{ text: _('mean'), 'class': 'orvik-num' } ], rows, { 'data-pair': key })
	]);
}

/* An end of the pair: its node, its interface, the patterns it transmits
 * toward the other end and receives with. While the pair is swept its
 * transmit pattern changes with every measurement and is not shown. */
function endText(state, end, mac, running) {
	const rx = end.rx_pattern !== undefined ? end.rx_pattern : model.interfaceOf(state, mac).rx_pattern;
	const parts = [ dom.nowrap(model.text(end.ip)), ' · ', dom.nowrap(model.text(mac)) ];
	if (!running && end.tx_pattern !== undefined && end.tx_pattern !== null)
		parts.push(' · ', dom.nowrap(_('tx %s').format(format.patternName(end.tx_pattern))));
	if (rx !== undefined && rx !== null)
		parts.push(' · ', dom.nowrap(_('rx %s').format(format.patternName(rx))));
	return parts;
}

function card(state, pair, run, truthPair) {
	const choice = model.choiceOf(state, pair, run);
	const complete = pair.measurements_complete;
	const running = model.isRunning(run, pair);
	let stateBadge;
	if (running)
		stateBadge = dom.badge('busy', _('%d of %d measured, training now').format(run.done, run.steps));
	else if (complete === model.STEPS)
		stateBadge = dom.badge('ok', _('16 of 16 measured'));
	else
		stateBadge = dom.badge('bad', _('%s of 16 measured').format(model.text(complete, '?')));
	const macs = model.keyMacs(pair.key);
	const rows = [
		[ _('left end'), endText(state, model.obj(pair.left), macs[0], running) ],
		[ _('right end'), endText(state, model.obj(pair.right), macs[1], running) ],
		[ _('trained'), dom.nowrap(format.when(pair.trained_at)) ]
	];
	if (choice.pending)
		rows.push([ _('chosen'), dom.el('span', { 'class': 'orvik-pending-choice' },
			_('pending: the coordinator chooses when this training stage ends')) ]);
	else if (pair.chosen !== undefined)
		rows.push([ _('chosen'), [ _('left %s, right %s:').format(format.patternName(model.obj(pair.left).tx_pattern),
			format.patternName(model.obj(pair.right).tx_pattern)), ' ', dom.el('b', {}, format.rate(choice.sum)) ] ],
		[ _('all omni'), [ _('%s · chosen is').format(format.rate(choice.omni)), ' ',
			dom.el('b', {}, format.gainText(choice.sum, choice.omni)) ] ]);
	if (truthPair) {
		const b = model.obj(truthPair.best);
		rows.push([ _('what was true'), _('best left %s, right %s: %s noise-free; the chosen cell is worth %s noise-free')
			.format(format.patternName(b.left), format.patternName(b.right), format.rate(b.kbps),
				format.rate(truthPair.chosen_kbps)) ]);
	}
	return dom.el('div', { 'class': 'cbi-section orvik-pair', 'data-pair': model.text(pair.key) }, [
		dom.el('h4', {}, [ dom.pairKey(macs[0], macs[1]), ' ', stateBadge ]),
		dom.kv('', rows),
		dom.el('div', { 'class': 'orvik-heat-row' }, [
			dom.el('div', { 'class': 'orvik-heat-box' }, [
				heatmap(state, pair, run, choice, truthPair),
				dom.el('div', { 'class': 'orvik-legend' }, [
					dom.el('span', {}, _('two-way sum, Mbit/s (moving average):')),
					dom.el('span', { 'class': 'orvik-swatch', style: 'background-color:' + blend(HEAT_STOPS, 0.05) }),
					dom.el('span', {}, _('low')),
					dom.el('span', { 'class': 'orvik-swatch', style: 'background-color:' + blend(HEAT_STOPS, 1) }),
					dom.el('span', {}, _('high')),
					dom.el('span', {}, _('· small: left→right + right→left')),
					dom.el('span', { 'class': 'orvik-swatch orvik-swatch-chosen' }), dom.el('span', {}, _('chosen')),
					truthPair ? [ dom.el('span', { 'class': 'orvik-swatch orvik-swatch-truth' }), dom.el('span', {}, _('true best')) ] : null
				])
			]),
			windowsTable(state, pair, run, choice),
			trend.trend(state, pair)
		])
	]);
}

/* A pair in its first sweep, as a card shows it: its ends from the mesh pairs, its table from the sweep. */
function runningPair(state, run) {
	const mesh = model.obj(model.arr(model.obj(state).mesh_pairs).map(model.obj).find(p => model.text(p.key) === model.text(run.pair)));
	return { key: run.pair, left: { ip: mesh.left_ip }, right: { ip: mesh.right_ip }, trained_at: run.started,
		table: run.table, reported_patterns: run.reported_patterns, windows: run.windows, confirmed: run.confirmed,
		history: [] };
}

/* Every trained pair's card, the pair a running sweep measures first. */
function cards(state, run, oracle) {
	const pairs = model.arr(model.obj(state).trained_pairs).map(model.obj);
	const truthPairs = model.obj(model.obj(oracle).pairs);
	const truthOf = key => model.isObject(truthPairs[key]) ? truthPairs[key] : null;
	const out = pairs.map(p => card(state, p, run, truthOf(model.text(p.key))));
	if (run && !pairs.some(p => model.isRunning(run, p))) {
		if (run.table)
			out.unshift(card(state, runningPair(state, run), run, truthOf(model.text(run.pair))));
		else {
			const macs = model.keyMacs(run.pair);
			out.unshift(dom.el('div', { 'class': 'cbi-section orvik-pair', 'data-pair': model.text(run.pair) }, [
				dom.el('h4', {}, [ dom.pairKey(macs[0], macs[1]), ' ', dom.badge('busy', _('training now')) ]),
				dom.el('p', {}, _('Its table shows here once the coordinator has recorded it.')) ]));
		}
	}
	if (!out.length)
		return dom.el('p', {}, _('No pair trained yet.'));
	return out;
}

return baseclass.extend({
	__name__: 'OrvikPair',
	cards: cards
});
