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
 * Scenario (JSON in #orvik-test-scenario): { frame, snapshots: [moment, ...],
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
		writeNotes();
		if (window.parent !== window)
			window.parent.postMessage({ frame: scenario.frame, at: String(label),
				html: document.documentElement.outerHTML }, '*');
	}

	function field(cbid) {
		return document.getElementById('widget.' + cbid) ||
			document.querySelector('[data-widget-id="widget.' + cbid + '"]');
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
		out.textContent = JSON.stringify({ notes: state.notes, loads: state.loads });
		document.body.appendChild(out);
	}

	function step() {
		if (state.step >= (scenario.steps || []).length)
			return writeNotes();

		var s = scenario.steps[state.step++], delay = 0;
		save();

		if (s.set != null) {
			var input = field(s.set);
			input.value = s.value;
			[ 'keyup', 'blur', 'change' ].forEach(function(type) {
				input.dispatchEvent(new Event(type, { bubbles: true }));
			});
		}
		else if (s.check != null) {
			var checked = field(s.check);
			state.notes.push({ check: s.check, value: checked.value,
				invalid: checked.classList.contains('cbi-input-invalid') });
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
