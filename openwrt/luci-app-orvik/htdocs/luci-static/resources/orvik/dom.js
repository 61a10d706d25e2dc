'use strict';
'require baseclass';

/*
 * The page's elements. Every text reaches the page as a text node or an
 * attribute value (textContent, setAttribute), never as markup: LuCI's E()
 * would take a bare string child as HTML. Tables are LuCI's (table.table,
 * tr.tr, th.th, td.td with data-title), so that the theme draws them and
 * narrow screens get its responsive layout.
 */

const SVG_NS = 'http://www.w3.org/2000/svg';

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

/* A value that must not wrap: an address, a MAC, a time. */
function nowrap(text) {
	return el('span', { 'class': 'orvik-nowrap' }, text);
}

/* A pair's key, "<left mac>-<right mac>": each MAC whole, a break only between them. */
function pairKey(left, right) {
	return right === '' ? nowrap(left) : [ nowrap(left), nowrap('-'), el('wbr'), nowrap(right) ];
}

/* A badge: kind 'ok', 'bad', 'busy' or 'plain'. */
function badge(kind, label) {
	return el('span', { 'class': 'label orvik-badge orvik-' + kind }, label);
}

/* LuCI's table: headings (text or { text, class }) and rows ({ cells, class,
 * attrs }; a cell: children, or { children, class, attrs }); attributes of
 * the table. Each cell carries its heading as data-title for the narrow layout. */
function table(classes, headings, rows, attrs) {
	const head = headings.map(h => isPlain(h) ? h : { text: h });
	return el('table', Object.assign({ 'class': 'table ' + classes }, attrs || {}), [
		el('tr', { 'class': 'tr table-titles' }, head.map(h => el('th', { 'class': 'th ' + (h.class || '') }, h.text))),
		rows.map(row => el('tr', Object.assign({ 'class': 'tr ' + (row.class || '') }, row.attrs || {}),
			row.cells.map((cell, i) => {
				const c = isPlain(cell) ? cell : { children: cell };
				return el('td', Object.assign({ 'class': 'td ' + (c.class || (head[i] && head[i].class) || ''),
					'data-title': head[i] ? textOf(head[i].text) : null }, c.attrs || {}), c.children);
			})))
	]);
}

/* A plain record (a cell or heading with its class), not a node or a list. */
function isPlain(v) {
	return v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype;
}

function textOf(children) {
	return typeof children === 'string' ? children : el('span', {}, children).textContent;
}

/* Label and value rows, as LuCI's status tables write them. */
function kv(classes, rows) {
	return el('table', { 'class': 'table orvik-kv ' + classes }, rows.map(r =>
		el('tr', { 'class': 'tr' }, [ el('td', { 'class': 'td left', 'width': '33%' }, r[0]),
			el('td', { 'class': 'td left' }, r[1]) ])));
}

/* LuCI's progress bar, its label (the title) above it; value and max also
 * as data attributes. */
function progress(classes, value, max, label) {
	const width = max > 0 ? Math.round(Math.min(Math.max(value / max, 0), 1) * 100) : 0;
	return el('div', { 'class': 'cbi-progressbar ' + classes, title: label, 'data-value': value, 'data-max': max },
		el('div', { style: 'width:' + width + '%' }));
}

/* A section of the page as LuCI draws one. */
function section(classes, title, children) {
	return el('div', { 'class': 'cbi-section ' + classes }, [ title ? el('h3', {}, title) : null, children ]);
}

return baseclass.extend({
	__name__: 'OrvikDom',
	append: append,
	el: el,
	svg: svg,
	nowrap: nowrap,
	pairKey: pairKey,
	badge: badge,
	table: table,
	kv: kv,
	progress: progress,
	section: section
});
