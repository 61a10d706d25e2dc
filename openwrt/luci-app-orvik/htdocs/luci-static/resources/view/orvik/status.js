'use strict';
'require view';
'require poll';
'require rpc';
'require orvik.render as render';

/* Status > Orvik: the coordinator's state document, read through
 * `ubus call orvik status` and drawn by the shared renderer, refreshed at
 * LuCI's poll interval. Every text from the document reaches the page
 * through the renderer or as a text node: LuCI's E() takes a bare string
 * child as HTML. */

/* The coordinator rewrites the document at least every 30 s while it runs
 * (docs/state-json.md, "`written` promises"). A document whose write time
 * has not moved for two minutes, across answers or failed requests alike,
 * is stale. */
var STALE_AFTER_MS = 120000;

var STATE_FORMAT_VERSION = 3;

var callStatus = rpc.declare({
	object: 'orvik',
	method: 'status'
});

/* uhttpd answers a call it cannot make with a JSON-RPC error, which rpc.js
 * turns into an exception whose text carries a script location: tell the
 * cases apart here, by their codes, instead. */
rpc.addInterceptor(function(msg, req) {
	if (req == null || req.object !== 'orvik' || !L.isObject(msg) || !L.isObject(msg.error))
		return;

	var code = msg.error.code;

	return Promise.reject({ orvik: code === -32000 ? 'not_installed' : code === -32002 ? 'no_permission' : 'no_answer',
		detail: code === -32000 || code === -32002 ? null : _('error %d: %s').format(code, String(msg.error.message)) });
});

/* A failed request as { kind, detail }: never the exception's text, which
 * holds a stack. */
function failure(err) {
	if (err != null && typeof(err.orvik) == 'string')
		return { kind: err.orvik, detail: err.detail };

	var first = String(err && err.message || '').split('\n')[0];
	var http = /failed with HTTP error (\d+)/.exec(first);

	if (http)
		return { kind: 'no_answer', detail: _('HTTP status %d').format(+http[1]) };

	if (/timed out/.test(first))
		return { kind: 'no_answer', detail: _('no answer within %d seconds').format(L.env.rpctimeout || 20) };

	return { kind: 'no_answer', detail: null };
}

/* What an answer is: 'state' (a document to draw), 'not_running' (the
 * plugin answered with an error: no coordinator on this node),
 * 'unknown_format', or a failure (a ubus status instead of an answer). */
function classify(reply) {
	if (typeof(reply) == 'number')
		return { kind: 'no_answer', detail: _('ubus status %d: %s').format(reply, rpc.getStatusText(reply)) };

	if (!L.isObject(reply))
		return { kind: 'no_answer', detail: null };

	if (reply.error != null)
		return { kind: 'not_running', detail: String(reply.error) };

	/* The layout is told by format_version alone. */
	if (reply.format_version !== STATE_FORMAT_VERSION)
		return { kind: 'unknown_format', detail: null };

	return { kind: 'state' };
}

function writtenUptime(state) {
	return (L.isObject(state.written) && typeof(state.written.uptime_ms) == 'number') ? state.written.uptime_ms : null;
}

return view.extend({
	handleSave: null,
	handleSaveApply: null,
	handleReset: null,

	/* The document drawn (null: none), its text, and since when (the
	 * browser's monotonic clock) its write time has stood still. */
	shown: null,
	shownText: null,
	writtenSince: 0,
	noticeBox: null,
	stateBox: null,

	load: function() {
		return this.request();
	},

	/* The status call as { kind, reply, detail }; it never rejects. */
	request: function() {
		return callStatus().then(function(reply) {
			var c = classify(reply);
			return { kind: c.kind, detail: c.detail, reply: reply };
		}, function(err) {
			var f = failure(err);
			return { kind: f.kind, detail: f.detail, reply: null };
		});
	},

	notice: function(kind, text, detail) {
		var children = [ E('p', {}, [ text ]) ];

		if (detail != null && detail !== '')
			children.push(E('p', { 'class': 'orvik-notice-detail' }, [ String(detail) ]));

		return E('div', { 'class': 'alert-message warning orvik-notice', 'data-notice': kind }, children);
	},

	/* The notice of an answer or failure; `kept`: the last drawing stays below it. */
	noticeFor: function(answer, kept) {
		var shown = kept ? ' ' + _('Below: the state from its last answer.') : '';

		switch (answer.kind) {
		case 'not_installed':
			return this.notice('not_installed',
				_('The orvik status is not available on this router: its status plugin is missing. Is the orvik package installed?') + shown);

		case 'no_permission':
			return this.notice('no_permission',
				_('Your login may not read the orvik status: it needs the access group luci-app-orvik.') + shown);

		case 'no_answer':
			return this.notice('no_answer', _('The router did not answer the status request.') + shown, answer.detail);

		case 'not_running':
			return this.notice('not_running',
				_('The orvik coordinator is not running on this node. It runs on the mesh\'s root node only (Services > Orvik: root node).'),
				answer.detail);

		case 'unknown_format':
			return this.notice('unknown_format',
				_('The coordinator\'s state document has a layout this page does not know (format version %s).')
					.format(L.isObject(answer.reply) ? String(answer.reply.format_version) : '?'));
		}

		return null;
	},

	/* The stale notice, or null: the write time of the document shown has
	 * stood still for STALE_AFTER_MS, whatever the requests since gave. */
	staleNotice: function() {
		if (this.shown === null || window.performance.now() - this.writtenSince < STALE_AFTER_MS)
			return null;

		return this.notice('stale',
			_('The coordinator\'s state has not changed for over two minutes (last written %s): the coordinator may have stopped or hung.')
				.format(render.when(this.shown.written)));
	},

	showNotices: function(notices) {
		var key = notices.map(function(n) { return n.getAttribute('data-notice') + ':' + n.textContent; }).join('|');

		if (this.noticeBox.getAttribute('data-shown') === key)
			return;

		this.noticeBox.setAttribute('data-shown', key);
		while (this.noticeBox.firstChild)
			this.noticeBox.removeChild(this.noticeBox.firstChild);
		notices.forEach(L.bind(function(n) { this.noticeBox.appendChild(n); }, this));
	},

	clear: function() {
		this.shown = null;
		this.shownText = null;
		while (this.stateBox.firstChild)
			this.stateBox.removeChild(this.stateBox.firstChild);
	},

	draw: function(state) {
		if (this.shown === null || writtenUptime(state) !== writtenUptime(this.shown))
			this.writtenSince = window.performance.now();

		this.shown = state;

		/* Redrawn only when the document changed: no flicker while idle. */
		var text = JSON.stringify(state);

		if (text === this.shownText)
			return;

		this.shownText = text;

		var drawn;

		try {
			drawn = render.render(state, { oracle: null });
		}
		catch (err) {
			drawn = this.notice('render_failed', _('The coordinator\'s state could not be drawn.'),
				String(err && err.message || err).split('\n')[0]);
		}

		while (this.stateBox.firstChild)
			this.stateBox.removeChild(this.stateBox.firstChild);
		this.stateBox.appendChild(drawn);
	},

	/* A document is drawn; the plugin's own answers (not running, unknown
	 * format) replace the drawing; a request that got no answer leaves the
	 * last drawing in place, and its time keeps counting towards staleness. */
	update: function(answer) {
		var notices = [];

		if (answer.kind === 'state') {
			this.draw(answer.reply);
		}
		else if (answer.kind === 'not_running' || answer.kind === 'unknown_format') {
			this.clear();
			notices.push(this.noticeFor(answer, false));
		}
		else {
			notices.push(this.noticeFor(answer, this.shown !== null));
		}

		var stale = this.staleNotice();

		if (stale)
			notices.push(stale);

		this.showNotices(notices);
	},

	poll: function() {
		return this.request().then(L.bind(this.update, this));
	},

	render: function(answer) {
		this.noticeBox = E('div', { 'class': 'orvik-notice-box', 'data-shown': '-' });
		this.stateBox = E('div', { 'class': 'orvik-state-box' });

		document.head.appendChild(E('link', { 'rel': 'stylesheet', 'href': L.resource('orvik/orvik.css') }));

		this.update(answer);
		/* LuCI's own interval (luci.main.pollinterval). */
		poll.add(L.bind(this.poll, this));

		return E('div', { 'class': 'cbi-map orvik-status-page' }, [
			E('h2', {}, [ _('Orvik') ]),
			E('div', { 'class': 'cbi-map-descr' }, [
				_('The antenna training of the mesh backhaul, as the coordinator on this node sees it. Refreshed every %d seconds.')
					.format(L.env.pollinterval)
			]),
			this.noticeBox,
			this.stateBox
		]);
	}
});
