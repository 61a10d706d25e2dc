'use strict';
'require baseclass';
'require orvik.model as model';
'require orvik.format as format';
'require orvik.dom as dom';
'require orvik.mesh as mesh';
'require orvik.pair as pair';
'require orvik.tables as tables';

/*
 * The operator's page: a coordinator state document (format 3) drawn as DOM
 * and SVG, with LuCI's classes and the theme's colours (orvik.css beside
 * this file). The same modules serve LuCI's Status page on the router and
 * the self-contained page `./run view` writes on a PC.
 *
 * Hooks other code and the tests rely on, beside those of the modules:
 *   div.orvik-view                        the element render() returns
 *   p.orvik-sub                           the header line
 *   div.orvik-stat                        the summary figures
 *   div.orvik-training                    while a training runs, with
 *     div.orvik-pair-progress / div.orvik-stage-progress (LuCI's progress bar; data-value, data-max)
 */

function headerLine(state) {
	const s = model.obj(state.settings);
	let broadcast = model.text(s.broadcast_address, '?');
	if (s.broadcast_address_in_use !== undefined && s.broadcast_address_in_use !== s.broadcast_address)
		broadcast = _('%s (in use: %s)').format(broadcast, model.text(s.broadcast_address_in_use, '?'));
	return dom.el('p', { 'class': 'orvik-sub' }, [
		model.text(state.program_version, '?'),
		' · ', _('written'), ' ', dom.nowrap(format.when(state.written)),
		' · ', _('coordinator started'), ' ', dom.nowrap(format.when(state.coordinator_started)),
		' · ', _('discovery'), ' ', dom.nowrap(format.when(model.obj(state.discovery).last)),
		' · ', _('broadcast'), ' ', dom.nowrap(broadcast + ':' + model.text(s.broadcast_port, '?')),
		' · ', _('retraining %s').format(format.scheduleText(s)),
		' · ', _('last training started'), ' ', dom.nowrap(model.text(state.last_training, _('never')))
	]);
}

/* The summary figures. The pairs a running stage has swept have no choice
 * until it ends: then the sums wait too. */
function statCards(state, run, oracle) {
	const pairs = model.finishedPairs(state, run);
	const answering = model.arr(state.nodes).filter(n => model.obj(n).answering === true).length;
	const failures = model.int(model.obj(state.failures).total) || 0;
	let chosenSum = 0, omniSum = 0, rated = 0, pending = 0;
	for (const p of pairs) {
		const choice = model.choiceOf(state, p, run);
		if (choice.pending)
			pending++;
		else if (choice.sum !== null) {
			rated++;
			chosenSum += choice.sum;
			omniSum += choice.omni || 0;
		}
	}
	const waiting = _('pending until the stage ends');
	const stats = [
		[ String(answering), N_(answering, 'node answering', 'nodes answering'), false ],
		[ String(pairs.length), N_(pairs.length, 'pair trained', 'pairs trained'), false ],
		[ pending ? waiting : rated ? format.rate(chosenSum) : '–', _('sum of chosen two-way rates'), false ],
		[ pending ? waiting : rated ? format.gainText(chosenSum, omniSum) : '–', _('against all omni'), false ],
		[ String(failures), N_(failures, 'failure', 'failures'), failures > 0 ]
	];
	if (oracle)
		stats.push([ format.rate(model.obj(oracle.totals_kbps).best_per_pair), _('true best (noise-free)'), false ]);
	return dom.el('div', { 'class': 'orvik-stats' }, stats.map(s =>
		dom.el('div', { 'class': 'orvik-stat' + (s[2] ? ' orvik-bad' : '') + (s[0] === waiting ? ' orvik-waiting' : '') }, [
			dom.el('div', { 'class': 'orvik-v' }, s[0]), dom.el('div', { 'class': 'orvik-k' }, s[1]) ])));
}

function trainingCard(state, run) {
	const index = run.done < run.steps ? run.done : null;
	/* After the sweep's 16 come the confirmation windows of a confirmed training. */
	const measuring = index === null ? _('the last measurement is done')
		: index >= model.STEPS ? _('confirmation window %d of %d (the leading combinations again)')
			.format(index - model.STEPS + 1, run.steps - model.STEPS)
		: _('combination %d of %d: left pattern %s, right pattern %s').format(index + 1, model.STEPS,
			format.patternName(index % 4), format.patternName(Math.floor(index / 4)));
	const macs = model.keyMacs(run.pair);
	const done = _('%d of %d measured').format(run.done, run.steps);
	const rows = [
		[ _('pair'), dom.pairKey(macs[0], macs[1]) ],
		[ _('measuring'), measuring ],
		[ _('this pair'), dom.progress('orvik-pair-progress', run.done, run.steps, done) ]
	];
	if (run.stagePairs !== null) {
		const stage = _('%d of %d pairs trained').format(run.stageDone, run.stagePairs);
		rows.push([ _('this stage'), dom.progress('orvik-stage-progress', run.stageDone, run.stagePairs, stage) ]);
	}
	else
		rows.push([ _('this stage'), _('pairs not known') ]);
	rows.push([ _('sweep started'), dom.nowrap(format.when(run.started)) ]);
	return [ dom.el('h4', {}, [ dom.badge('busy', _('training now')), ' ', dom.pairKey(macs[0], macs[1]) ]),
		dom.kv('', rows) ];
}

/* A plain-text summary line, e.g. for a page title. */
function summary(state) {
	const s = model.obj(state);
	const run = model.trainingNow(s);
	const answering = model.arr(s.nodes).filter(n => model.obj(n).answering === true).length;
	const pairs = model.finishedPairs(s, run).length;
	const parts = [ N_(answering, '%d node answering', '%d nodes answering').format(answering),
		N_(pairs, '%d pair trained', '%d pairs trained').format(pairs) ];
	if (run)
		parts.push(_('training %s: %d of %d').format(model.text(run.pair), run.done, run.steps));
	const failures = model.int(model.obj(s.failures).total);
	if (failures)
		parts.push(N_(failures, '%d failure', '%d failures').format(failures));
	return _('orvik: %s').format(parts.join(', '));
}

return baseclass.extend({
	__name__: 'OrvikRender',

	/* state: a parsed state document (format 3); options (all optional):
	 *   oracle: the simulated mesh's oracle data for the demo page (null on a router):
	 *     { pairs: { KEY: { best: { left, right, kbps }, chosen_kbps } },
	 *       nodes: { IP: { rx_best } }, totals_kbps: { best_per_pair } }
	 * returns one DOM element (<div class="orvik-view">) */
	render: function(state, options) {
		const s = model.obj(state);
		const oracle = model.isObject(model.obj(options).oracle) ? options.oracle : null;
		const view = dom.el('div', { 'class': 'orvik-view' });
		if (s.format_version !== model.STATE_FORMAT)
			view.appendChild(dom.el('div', { 'class': 'alert-message warning orvik-format' },
				_('This page reads state format %d; the document says %s.').format(model.STATE_FORMAT,
					model.text(s.format_version, _('nothing')))));
		const run = model.trainingNow(s);
		dom.append(view, [
			headerLine(s),
			statCards(s, run, oracle),
			run ? dom.section('orvik-training', _('Training now'), trainingCard(s, run)) : null,
			dom.section('orvik-mesh-section', _('Mesh'), mesh.drawing(s, run)),
			dom.section('orvik-pairs', _('Training tables'), pair.cards(s, run, oracle)),
			dom.section('orvik-receive-section', _('Receive patterns'), tables.receiveTable(s, oracle)),
			dom.section('orvik-nodes-section', _('Nodes'), tables.nodesTable(s)),
			dom.section('orvik-failures-section', _('Failures'), tables.failuresTable(s))
		]);
		return view;
	},

	summary: function(state) {
		return summary(state);
	},

	/* A moment as the page writes every time (for the views around it). */
	when: function(moment) {
		return format.when(moment);
	}
});
