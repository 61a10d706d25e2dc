'use strict';
'require baseclass';
'require orvik.model as model';
'require orvik.format as format';
'require orvik.dom as dom';

/*
 * The mesh: nodes on a circle, each link coloured by the two-way rate of
 * its pair's chosen combination (red slow, green fast). Colours other than
 * the rate scale come from the theme (orvik.css).
 *
 * Hooks: line.orvik-link[data-pair=KEY] (data-rate-kbps), text.orvik-link-label
 * [data-pair=KEY], text.orvik-node-label, span.orvik-legend-top.
 */

const LINK_STOPS = [ [ 200, 40, 40 ], [ 230, 150, 20 ], [ 40, 150, 60 ] ];

function blend(fraction) {
	const f = Math.min(Math.max(fraction, 0), 1);
	const pos = f * (LINK_STOPS.length - 1);
	const i = Math.min(Math.floor(pos), LINK_STOPS.length - 2);
	const t = pos - i;
	return 'rgb(' + [ 0, 1, 2 ].map(k => Math.round(LINK_STOPS[i][k] + (LINK_STOPS[i + 1][k] - LINK_STOPS[i][k]) * t)).join(',') + ')';
}

function nodeIps(state, linkList) {
	const ips = [];
	for (const n of model.arr(state.nodes).map(model.obj))
		if (ips.indexOf(model.text(n.ip)) < 0)
			ips.push(model.text(n.ip));
	for (const l of linkList)
		for (const ip of [ l.left, l.right ])
			if (ips.indexOf(ip) < 0)
				ips.push(ip);
	return ips;
}

function drawing(state, run) {
	const linkList = model.links(state, run);
	const ips = nodeIps(state, linkList);
	if (!ips.length)
		return dom.el('p', {}, _('No node has answered discovery yet.'));
	const width = 760, height = 420;
	const cx = width / 2, cy = height / 2 + 6, radius = Math.min(width, height) / 2 - 70;
	const pos = new Map();
	ips.forEach((ip, i) => {
		const angle = -Math.PI / 2 + 2 * Math.PI * i / ips.length;
		pos.set(ip, ips.length > 1 ? [ cx + radius * Math.cos(angle), cy + radius * Math.sin(angle) ] : [ cx, cy ]);
	});
	const rated = l => l.choice !== null && !l.choice.pending ? l.choice.sum : null;
	const top = model.positiveMax(linkList.map(rated));
	const picture = dom.svg('svg', { 'class': 'orvik-mesh', viewBox: '0 0 ' + width + ' ' + height, width: '100%',
		role: 'img', 'aria-label': _('The mesh: nodes and links') });
	for (const l of linkList) {
		if (!pos.has(l.left) || !pos.has(l.right))
			continue;
		const [ x1, y1 ] = pos.get(l.left), [ x2, y2 ] = pos.get(l.right);
		const r = rated(l);
		let colour = null, label, kind;
		if (!l.trained)
			label = _('not trained'), kind = 'untrained';
		else if (l.choice.pending)
			label = _('choice pending'), kind = 'pending';
		else if (r === null)
			label = _('no rate'), kind = 'norate';
		else if (r <= 0)
			label = format.rate(r), kind = 'norate';
		else
			colour = blend(model.fractionOf(r, top)), label = format.rate(r), kind = 'rated';
		picture.appendChild(dom.svg('line', { 'class': 'orvik-link orvik-link-' + kind, 'data-pair': l.key,
			'data-rate-kbps': r, x1: x1.toFixed(1), y1: y1.toFixed(1), x2: x2.toFixed(1), y2: y2.toFixed(1),
			stroke: colour, 'stroke-width': l.trained ? 7 : 3, 'stroke-linecap': 'round',
			'stroke-dasharray': kind === 'rated' ? null : '7 6' }));
		const mx = (x1 + x2) / 2, my = (y1 + y2) / 2;
		picture.appendChild(dom.svg('rect', { 'class': 'orvik-link-box orvik-link-' + kind, x: (mx - 60).toFixed(1),
			y: (my - 11).toFixed(1), width: 120, height: 22, rx: 11, stroke: colour }));
		picture.appendChild(dom.svg('text', { 'class': 'orvik-link-label', 'data-pair': l.key, x: mx.toFixed(1),
			y: (my + 4.5).toFixed(1), 'text-anchor': 'middle' }, label));
	}
	const byIp = new Map();
	for (const n of model.arr(state.nodes).map(model.obj))
		if (!byIp.has(model.text(n.ip)))
			byIp.set(model.text(n.ip), n);
	for (const ip of ips) {
		const [ x, y ] = pos.get(ip);
		const node = byIp.get(ip) || {};
		const up = node.answering === true || node.registered === true;
		const rx = model.obj(model.arr(node.interfaces)[0]).rx_pattern;
		picture.appendChild(dom.svg('circle', { 'class': 'orvik-node-dot' + (up ? '' : ' orvik-down'),
			cx: x.toFixed(1), cy: y.toFixed(1), r: 24 }));
		picture.appendChild(dom.svg('text', { 'class': 'orvik-node-rx', x: x.toFixed(1), y: (y + 4).toFixed(1),
			'text-anchor': 'middle' }, _('rx %s').format(rx === null || rx === undefined ? '–' : model.text(rx))));
		picture.appendChild(dom.svg('text', { 'class': 'orvik-node-label', x: x.toFixed(1), y: (y + 44).toFixed(1),
			'text-anchor': 'middle' }, ip));
		if (!up)
			picture.appendChild(dom.svg('text', { 'class': 'orvik-node-down', x: x.toFixed(1), y: (y + 62).toFixed(1),
				'text-anchor': 'middle' }, _('not answering')));
	}
	const legend = dom.el('div', { 'class': 'orvik-legend' }, [
		dom.el('span', {}, _('Link colour: two-way rate of the chosen combination:')), dom.el('span', {}, _('slow')),
		dom.el('span', { 'class': 'orvik-bar', style: 'background:linear-gradient(90deg,' + blend(0) + ',' + blend(0.5) +
			',' + blend(1) + ')' }),
		dom.el('span', { 'class': 'orvik-legend-top' }, top !== null ? _('fast (%s)').format(format.rate(top))
			: _('fast (no link has a positive rate)')),
		dom.el('span', {}, _('· dashed: trained with zero, negative or no rate, choice pending, or not trained')),
		dom.el('span', {}, _('· red node: not answering'))
	]);
	return [ picture, legend ];
}

return baseclass.extend({
	__name__: 'OrvikMesh',
	drawing: drawing
});
