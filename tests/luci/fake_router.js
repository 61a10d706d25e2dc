/* The router behind the LuCI stand-in, for the view tests: answers the
 * JSON-RPC posts to the ubus URL (orvik status from the scenario's list of
 * replies, uci get/set/delete over the scenario's config) and LuCI's apply
 * and confirm URLs, and records every request. A scenario (JSON in
 * <script id="scenario">) says which view to open and what to do on it. */
(function(window, document) {
	'use strict';

	var scenario = JSON.parse(document.getElementById('scenario').textContent);
	var statusCalls = 0;
	var config = JSON.parse(JSON.stringify(scenario.uci || {}));

	window.standinEnv = {
		base_url: scenario.base_url,
		resource: scenario.base_url,
		scriptname: '/cgi-bin/luci',
		sessionid: '0123456789abcdef0123456789abcdef',
		pollinterval: 5
	};

	function ubusCall(object, method, params) {
		if (object == 'orvik' && method == 'status') {
			var replies = scenario.status || [];
			var index = Math.min(statusCalls, replies.length - 1);
			var reply = replies[index] || { code: 4 };
			var n = statusCalls++;

			if (reply.code != null)
				return [ reply.code ];

			var data = JSON.parse(JSON.stringify(reply.data));

			/* A coordinator at work rewrites the document: every answer
			 * carries a later write time. */
			if (scenario.advance_written && data.written)
				data.written.uptime_ms += 5000 * n;

			return [ 0, data ];
		}

		if (object == 'uci' && method == 'get') {
			if (!config[params.config])
				return [ 6 ];
			return [ 0, { values: JSON.parse(JSON.stringify(config[params.config])) } ];
		}

		if (object == 'uci' && method == 'set') {
			var section = config[params.config][params.section];
			for (var key in params.values)
				section[key] = params.values[key];
			return [ 0 ];
		}

		if (object == 'uci' && method == 'delete') {
			(params.options || []).forEach(function(option) {
				delete config[params.config][params.section][option];
			});
			return [ 0 ];
		}

		return [ 3 ];
	}

	window.standinBackend = {
		calls: [],

		post: function(url, body) {
			var request = JSON.parse(body);

			if (/\/admin\/ubus$/.test(url)) {
				var p = request.params;
				this.calls.push({ ubus: p[1] + '.' + p[2], params: p[3] });
				return { status: 200, text: JSON.stringify({ jsonrpc: '2.0', id: request.id, result: ubusCall(p[1], p[2], p[3]) }) };
			}

			this.calls.push({ url: url.replace(/^.*\/cgi-bin\/luci\//, '') });
			return { status: 204, text: '' };
		}
	};

	/* Steps on the rendered view: set a field (as typing would: value,
	 * then keyup, blur and change), note a field's validity, toggle a
	 * checkbox, press a footer button, wait. Then the requests go into <pre id="standin-calls">. */
	function field(cbid) {
		return document.getElementById('widget.' + cbid) || document.querySelector('[id="' + cbid + '"] input, [id="' + cbid + '"] select');
	}

	function step(actions, i) {
		if (i >= actions.length) {
			var out = document.createElement('pre');
			out.id = 'standin-calls';
			out.style.display = 'none';
			out.textContent = JSON.stringify(window.standinBackend.calls);
			document.body.appendChild(out);
			return;
		}

		var a = actions[i], delay = 0;

		if (a.set != null) {
			var input = field(a.set);
			input.value = a.value;
			[ 'keyup', 'blur', 'change' ].forEach(function(type) {
				input.dispatchEvent(new Event(type, { bubbles: true }));
			});
		}
		else if (a.check != null) {
			var checked = field(a.check);
			window.standinBackend.calls.push({
				check: a.check,
				value: checked.value,
				invalid: checked.classList.contains('cbi-input-invalid'),
				error: checked.getAttribute('data-tooltip')
			});
		}
		else if (a.toggle != null) {
			field(a.toggle).click();
		}
		else if (a.press != null) {
			document.querySelector('.cbi-page-actions .cbi-button-' + a.press).click();
			delay = 100;
		}
		else if (a.wait != null) {
			delay = a.wait;
		}

		window.setTimeout(function() { step(actions, i + 1); }, delay);
	}

	/* In a frame, the page's DOM goes to the parent at the scenario's
	 * moments (seconds after the view was asked for). */
	function snapshots(started) {
		(scenario.snapshots || []).forEach(function(at) {
			window.setTimeout(function() {
				window.parent.postMessage({ frame: scenario.frame, at: at, html: document.documentElement.outerHTML }, '*');
			}, Math.max(0, at * 1000 - (Date.now() - started)));
		});
	}

	window.standinDrive = function() {
		var started = Date.now();
		snapshots(started);
		var ready = function() {
			if (document.querySelector('#view .cbi-page-actions, #view .orvik-status-page') || Date.now() - started > 10000)
				step(scenario.actions || [], 0);
			else
				window.setTimeout(ready, 50);
		};
		ready();
	};
})(window, document);
