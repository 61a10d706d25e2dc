'use strict';
'require baseclass';
'require orvik.model as model';
'require orvik.format as format';
'require orvik.dom as dom';

/*
 * The receive choices, the nodes and the failures, as LuCI's tables.
 *
 * Hooks: table.orvik-receive (td.orvik-pick: the chosen pattern; span.orvik-rx-choice
 * per earlier choice, .orvik-changed where it changed), tr.orvik-node,
 * table.orvik-failures.
 */

/* The failure kinds the coordinator writes, as the page names them. */
function kindName(kind) {
	switch (kind) {
	case 'node_gone': return _('node gone');
	case 'command_failed': return _('command failed');
	case 'node_tool_failure': return _('node tool failure');
	case 'training_cut_short': return _('training cut short');
	default: return model.text(kind);
	}
}

function receiveHistory(state, rx) {
	const rows = model.rowRecords(state, 'receive_history_columns', rx.history);
	return rows.map((r, i) => dom.el('span', {
		'class': 'orvik-rx-choice' + (i > 0 && r.chosen !== rows[i - 1].chosen ? ' orvik-changed' : ''),
		title: _('%s: pattern %s').format(format.historyTime(state, r.at_ms), format.patternName(r.chosen))
	}, model.text(r.chosen)));
}

function receiveTable(state, oracle) {
	const truthNodes = oracle ? model.obj(oracle.nodes) : null;
	const rows = model.arr(state.receive_selection).map(model.obj).map(rx => {
		const scores = model.arr(rx.scores_kbps);
		const byScores = rx.method === 'scores';
		const t = truthNodes ? model.obj(truthNodes[model.text(rx.ip)]) : null;
		const cells = [ dom.nowrap(model.text(rx.ip)), dom.nowrap(model.text(rx.mac)),
			byScores ? _('best total score')
				: rx.method === 'single_neighbour' ? _('one neighbour: receives as it transmits') : model.text(rx.method) ];
		for (let p = 0; p < 4; p++)
			cells.push({ 'class': 'orvik-num' + (p === rx.chosen ? ' orvik-pick' : ''),
				children: byScores ? format.mbit(scores[p]) : '–' });
		cells.push({ 'class': 'orvik-pick', children: dom.nowrap(format.patternName(rx.chosen)) });
		if (truthNodes)
			cells.push(t.rx_best !== undefined ? format.patternName(t.rx_best) : '–');
		cells.push(receiveHistory(state, rx), dom.nowrap(format.when(rx.at)));
		return { cells: cells };
	});
	if (!rows.length)
		return dom.el('p', {}, _('No receive selection yet.'));
	const headings = [ _('node'), _('MAC'), _('how') ];
	for (let p = 0; p < 4; p++)
		headings.push({ text: format.patternName(p), 'class': 'orvik-num' });
	headings.push(_('chosen'));
	if (truthNodes)
		headings.push(_('true best'));
	headings.push(_('last choices, oldest first'), _('at'));
	return [
		dom.table('orvik-receive', headings, rows),
		dom.el('p', {}, _('Scores: Mbit/s the node\'s peers deliver with each receive pattern, relative to all-omni, summed over its pairs.'))
	];
}

function nodesTable(state) {
	const rows = model.arr(state.nodes).map(model.obj).map(node => {
		const interfaces = model.arr(node.interfaces).map(model.obj).map(i => dom.el('div', {}, [
			dom.nowrap(model.text(i.mac)), ' ',
			N_(model.int(i.neighbours) || 0, '(radio %s, %s neighbour)', '(radio %s, %s neighbours)')
				.format(model.text(i.radio_index), model.text(i.neighbours)) ]));
		const failed = model.int(node.failed_commands);
		return { 'class': 'orvik-node', cells: [
			dom.nowrap(model.text(node.ip)),
			node.answering === true ? dom.badge('ok', _('answering')) : dom.badge('bad', _('not answering')),
			interfaces.length ? interfaces : '–',
			dom.nowrap(format.when(node.last_seen)),
			{ 'class': 'orvik-num', children: failed ? dom.badge('bad', String(failed)) : model.text(node.failed_commands, '0') },
			dom.nowrap(format.when(node.last_failed_command))
		] };
	});
	if (!rows.length)
		return dom.el('p', {}, _('No node known yet.'));
	return dom.table('orvik-nodes', [ _('node'), _('status'), _('interfaces'), _('last answered'),
		{ text: _('failed commands'), 'class': 'orvik-num' }, _('last failure') ], rows);
}

function failuresTable(state) {
	const failures = model.obj(state.failures);
	const recent = model.arr(failures.recent).map(model.obj);
	if (!recent.length)
		return dom.el('p', {}, [ dom.badge('ok', _('no failures')), ' ', _('since the coordinator started.') ]);
	const kinds = Object.keys(model.obj(failures.by_kind)).filter(k => failures.by_kind[k])
		.map(k => _('%s: %s').format(kindName(k), model.text(failures.by_kind[k]))).join(', ');
	return [
		dom.el('p', {}, _('%s in all since the start (%s); the newest %d, newest first:')
			.format(model.text(failures.total, '?'), kinds, recent.length)),
		dom.table('orvik-failures', [ _('when'), _('what'), _('node'), _('detail') ],
			recent.slice().reverse().map(f => ({ cells: [
				dom.nowrap(format.when(f.at)),
				dom.badge('bad', kindName(f.kind)),
				dom.nowrap(model.text(f.node)),
				model.text(f.detail) ] })))
	];
}

return baseclass.extend({
	__name__: 'OrvikTables',
	receiveTable: receiveTable,
	nodesTable: nodesTable,
	failuresTable: failuresTable
});
