/* The test's hand on a LuCI view, loaded by the test router after LuCI's
 * own scripts: once the view is drawn it takes the scenario's steps as a
 * user would (type into a field, then keyup, blur and change; tick a box;
 * press a footer button; wait), notes what a field showed, and sends the
 * page's DOM to the parent frame at the scenario's moments (seconds after
 * the view was first drawn: a page among many takes a few seconds of the
 * browser's virtual time to load). Its place in the steps survives the
 * reloads LuCI does after Save & Apply. What it noted goes into
 * <pre id="orvik-test-notes">.
 *
 * A moment may also be {after: N, wait: S, label}: S seconds after the
 * router answered its N-th `orvik status` call (it says at /test/answered).
 *
 * A field that is LuCI's dropdown (the device selector) is set as a user
 * would: an offered choice clicked, any other value typed into its "custom"
 * input and entered (which LuCI refuses while the input is marked invalid).
 *
 * With `measure`, every snapshot also notes how the browser laid the view
 * out (measure() below): values that wrapped, text with too little contrast
 * against what is behind it, the page's width and the tables' cell layout.
 *
 * Scenario (JSON in #orvik-test-scenario): { frame, measure, snapshots: [moment, ...],
 * steps: [ {set: cbid, value}, {check: cbid}, {toggle: cbid},
 * {press: 'apply'|'save'|'reset'}, {wait: ms}, {snapshot: label} ] } */
(function() {
	'use strict';

	var scenario = JSON.parse(document.getElementById('orvik-test-scenario').textContent);
	var key = 'orvik-test-driver';
	var state = JSON.parse(window.sessionStorage.getItem(key) || 'null') ||
		{ start: Date.now(), drawn: null, step: 0, notes: [], loads: 0 };

	state.loads++;
	save();

	function save() {
		window.sessionStorage.setItem(key, JSON.stringify(state));
	}

	function snapshot(label) {
		if (scenario.measure)
			state.layout = measure();
		writeNotes();
		if (window.parent !== window)
			window.parent.postMessage({ frame: scenario.frame, at: String(label),
				html: document.documentElement.outerHTML }, '*');
	}

	function field(cbid) {
		return document.getElementById('widget.' + cbid) ||
			document.querySelector('[data-widget-id="widget.' + cbid + '"]') ||
			document.getElementById(cbid);
	}

	function isDropdown(node) {
		return node.classList.contains('cbi-dropdown');
	}

	function setDropdown(sb, value) {
		var offered = Array.prototype.filter.call(sb.querySelectorAll('li[data-value]'), function(li) {
			return li.getAttribute('data-value') === value;
		})[0];

		sb.setAttribute('data-orvik-typed', value);
		sb.click();
		if (offered) {
			offered.click();
			return;
		}
		var input = sb.querySelector('.create-item-input');
		input.focus();
		input.value = value;
		input.dispatchEvent(new Event('keyup', { bubbles: true }));
		input.dispatchEvent(new KeyboardEvent('keydown', { keyCode: 13, bubbles: true }));
	}

	/* What was set, and whether the selector took it: a value typed into its
	 * input is refused while the input is marked invalid. */
	function checkDropdown(sb) {
		var input = sb.querySelector('.create-item-input');
		var instance = L.dom.findClassInstance(sb);
		var typed = sb.getAttribute('data-orvik-typed');
		return { value: typed, selected: instance.getValue(),
			invalid: input.classList.contains('cbi-input-invalid') || instance.getValue() !== typed,
			tooltip: input.getAttribute('data-tooltip') };
	}

	function button(name) {
		if (name == 'apply')
			return document.querySelector('.cbi-page-actions .cbi-button-apply');
		return document.querySelector('.cbi-page-actions .cbi-button-' + name);
	}

	function writeNotes() {
		var out = document.getElementById('orvik-test-notes') || document.createElement('pre');
		out.id = 'orvik-test-notes';
		out.style.display = 'none';
		out.textContent = JSON.stringify({ notes: state.notes, loads: state.loads, layout: state.layout || null });
		document.body.appendChild(out);
	}

	function step() {
		if (state.step >= (scenario.steps || []).length)
			return writeNotes();

		var s = scenario.steps[state.step++], delay = 0;
		save();

		if (s.set != null && isDropdown(field(s.set))) {
			setDropdown(field(s.set), s.value);
		}
		else if (s.set != null) {
			var input = field(s.set);
			input.value = s.value;
			[ 'keyup', 'blur', 'change' ].forEach(function(type) {
				input.dispatchEvent(new Event(type, { bubbles: true }));
			});
		}
		else if (s.check != null) {
			var checked = field(s.check);
			state.notes.push(Object.assign({ check: s.check }, isDropdown(checked) ? checkDropdown(checked) : {
				value: checked.value, invalid: checked.classList.contains('cbi-input-invalid'),
				tooltip: checked.getAttribute('data-tooltip') }));
			save();
		}
		else if (s.toggle != null) {
			field(s.toggle).click();
		}
		else if (s.press != null) {
			button(s.press).click();
			delay = 100;
		}
		else if (s.wait != null) {
			delay = s.wait;
		}
		else if (s.snapshot != null) {
			snapshot(s.snapshot);
		}

		window.setTimeout(step, delay);
	}

	/* ---- how the browser laid the view out */

	function rgba(text) {
		var m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text || '');
		return m ? [ +m[1], +m[2], +m[3], m[4] != null ? +m[4] : 1 ] : null;
	}

	function over(top, bottom) {
		var a = top[3];
		return [ 0, 1, 2 ].map(function(i) { return top[i] * a + bottom[i] * (1 - a); }).concat([ 1 ]);
	}

	function luminance(c) {
		var l = c.slice(0, 3).map(function(v) {
			v /= 255;
			return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
		});
		return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
	}

	function contrast(a, b) {
		var x = luminance(a) + 0.05, y = luminance(b) + 0.05;
		return x > y ? x / y : y / x;
	}

	/* The colour behind an element: the backgrounds of it and its
	 * ancestors, composed, over the page's. */
	function backgroundOf(node) {
		var layers = [];
		for (var n = node; n && n.nodeType === 1; n = n.parentElement) {
			var c = rgba(getComputedStyle(n).backgroundColor);
			if (c && c[3] > 0)
				layers.push(c);
			if (c && c[3] >= 1)
				break;
		}
		var colour = [ 255, 255, 255, 1 ];
		for (var i = layers.length - 1; i >= 0; i--)
			colour = over(layers[i], colour);
		return colour;
	}

	/* Behind SVG text: the topmost shape under its middle, else the HTML behind the drawing. */
	function svgBackground(text) {
		var box = text.getBoundingClientRect();
		var under = document.elementsFromPoint(box.left + box.width / 2, box.top + box.height / 2);
		for (var i = 0; i < under.length; i++) {
			var n = under[i];
			if (n === text || n.tagName === 'svg' || n.tagName === 'text' || !(n instanceof SVGElement))
				continue;
			var fill = rgba(getComputedStyle(n).fill);
			if (fill && fill[3] > 0)
				return over(fill, backgroundOf(text.ownerSVGElement));
		}
		return backgroundOf(text.ownerSVGElement);
	}

	function opacityOf(node) {
		var o = 1;
		for (var n = node; n && n.nodeType === 1; n = n.parentElement)
			o *= +getComputedStyle(n).opacity;
		return o;
	}

	/* Lines a range of text takes: its boxes' distinct tops. */
	function lines(range) {
		var tops = {};
		Array.prototype.forEach.call(range.getClientRects(), function(r) {
			if (r.width > 0.5)
				tops[Math.round(r.top)] = true;
		});
		return Object.keys(tops).length;
	}

	var VALUES = [ /\d{1,3}(\.\d{1,3}){3}/g, /([0-9a-f]{2}:){5}[0-9a-f]{2}/g,
		/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}/g ];

	function measure() {
		var view = document.getElementById('view');
		var out = { width: window.innerWidth, scrollWidth: document.documentElement.scrollWidth,
			wrapped: [], low_contrast: [], texts: 0, cells: [] };
		var walker = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);

		for (var t = walker.nextNode(); t; t = walker.nextNode()) {
			if (!/\S/.test(t.data))
				continue;
			var range = document.createRange();
			range.selectNodeContents(t);
			if (range.getClientRects().length === 0)
				continue;  /* not drawn */
			var el = t.parentElement;
			var svgText = el.closest('text');
			var fg = rgba(svgText ? getComputedStyle(svgText).fill : getComputedStyle(el).color);
			if (fg) {
				var bg = svgText ? svgBackground(svgText) : backgroundOf(el);
				fg[3] *= opacityOf(svgText || el);
				var ratio = contrast(over(fg, bg), bg);
				out.texts++;
				if (ratio < 4.5)
					out.low_contrast.push({ text: t.data.trim().slice(0, 60), color: String(fg), background: String(bg),
						ratio: Math.round(ratio * 100) / 100, 'class': (svgText || el).getAttribute('class') });
			}
			VALUES.forEach(function(re) {
				re.lastIndex = 0;
				for (var m = re.exec(t.data); m; m = re.exec(t.data)) {
					var r = document.createRange();
					r.setStart(t, m.index);
					r.setEnd(t, m.index + m[0].length);
					if (lines(r) > 1)
						out.wrapped.push(m[0]);
				}
			});
		}
		Array.prototype.forEach.call(view.querySelectorAll('.label'), function(badge) {
			var r = document.createRange();
			r.selectNodeContents(badge);
			if (lines(r) > 1)
				out.wrapped.push(badge.textContent);
		});
		Array.prototype.forEach.call(view.querySelectorAll('.orvik-view table.table'), function(table) {
			var td = table.querySelector('td.td');
			if (td)
				out.cells.push({ 'class': table.getAttribute('class'), display: getComputedStyle(td).display,
					title: td.getAttribute('data-title') });
		});
		return out;
	}

	function afterAnswers(moment) {
		var xhr = new XMLHttpRequest();
		xhr.open('GET', '/test/answered');
		xhr.onload = function() {
			if (JSON.parse(xhr.responseText).status >= moment.after)
				window.setTimeout(function() { snapshot(moment.label); }, moment.wait * 1000);
			else
				window.setTimeout(function() { afterAnswers(moment); }, 200);
		};
		xhr.send();
	}

	/* The steps start once the view is drawn (or has failed to be). */
	var waited = 0;
	(function ready() {
		if (document.querySelector('#view .cbi-map, #view .orvik-status-page, #view .alert-message') || waited > 60000) {
			if (state.drawn == null) {
				state.drawn = Date.now();
				save();
				(scenario.snapshots || []).forEach(function(at) {
					if (typeof(at) == 'number')
						window.setTimeout(function() { snapshot(at); }, at * 1000);
					else
						afterAnswers(at);
				});
			}
			return step();
		}
		waited += 50;
		window.setTimeout(ready, 50);
	})();
})();
