'use strict';
'require view';
'require poll';
'require rpc';
'require orvik.render as render';

/* Status > Orvik: the coordinator's state document, read through
 * `ubus call orvik status` and drawn by the shared renderer, refreshed by
 * LuCI's poller. Every text from the document reaches the page through the
 * renderer or as a text node: LuCI's E() takes a bare string child as HTML. */

var POLL_SECONDS = 5;

/* The coordinator rewrites the document at least every second while it
 * loops, and after every measurement (about 6 to 8 s apart) while it trains;
 * a training whose nodes stop answering repeats each command for a while.
 * A document whose write time has not moved for two minutes is stale. */
var STALE_AFTER_MS = 120000;

var STATE_FORMAT_VERSION = 3;

var callStatus = rpc.declare({
	object: 'orvik',
	method: 'status',
	expect: { '': {} }
});

function monotonicNow() {
	return window.performance.now();
}

/* What a reply is: 'state' (a document to draw), 'not_running' (the plugin
 * answered with an error: no coordinator on this node), 'unavailable' (no
 * answer at all: plugin missing or access denied), 'unknown_format'. */
function classify(reply) {
	if (reply == null || typeof(reply) != 'object' || Array.isArray(reply) || Object.keys(reply).length == 0)
		return 'unavailable';

	if (reply.error != null)
		return 'not_running';

	/* The layout is told by format_version alone. */
	if (reply.format_version !== STATE_FORMAT_VERSION)
		return 'unknown_format';

	return 'state';
}

/* A translated template with its one placeholder filled in; the value
 * stays plain text (no replacement patterns, no markup). */
function fill(template, placeholder, value) {
	return template.split(placeholder).join(String(value));
}

function writtenUptime(state) {
	return (state.written && typeof(state.written.uptime_ms) == 'number') ? state.written.uptime_ms : null;
}

function writtenLocal(state) {
	return (state.written && typeof(state.written.local) == 'string') ? state.written.local : '?';
}

return view.extend({
	handleSave: null,
	handleSaveApply: null,
	handleReset: null,

	/* The last document drawn, its text, and since when (browser clock)
	 * its write time has stood still. */
	shownText: null,
	lastWritten: null,
	writtenSince: 0,
	noticeBox: null,
	stateBox: null,

	load: function() {
		return callStatus().catch(function(err) {
			return { error: String(err && err.message || err), transport: true };
		});
	},

	notice: function(kind, text, detail) {
		var children = [ E('p', {}, [ text ]) ];

		if (detail != null && detail !== '')
			children.push(E('p', { 'class': 'orvik-notice-detail' }, [ String(detail) ]));

		return E('div', { 'class': 'alert-message warning orvik-notice', 'data-notice': kind }, children);
	},

	/* The notice for a reply, or null when the document is current. */
	noticeFor: function(kind, reply) {
		switch (kind) {
		case 'unavailable':
			return this.notice('unavailable',
				_('The orvik status is not available on this router: is the orvik package installed?'));

		case 'not_running':
			if (reply.transport)
				return this.notice('unreachable', _('The router did not answer the status request.'), reply.error);

			return this.notice('not_running',
				_('The orvik coordinator is not running on this node. It runs on the mesh\'s root node only (Services > Orvik: root node).'),
				reply.error);

		case 'unknown_format':
			return this.notice('unknown_format',
				fill(_('The coordinator\'s state document has a layout this page does not know (format version %s).'),
					'%s', reply.format_version));

		default:
			if (this.isStale(reply))
				return this.notice('stale',
					fill(_('The coordinator\'s state has not changed for over two minutes (last written %s): the coordinator may have stopped or hung.'),
						'%s', writtenLocal(reply)));

			return null;
		}
	},

	/* Tracks the write time across polls: stale once it has stood still for
	 * STALE_AFTER_MS of the browser's monotonic clock. */
	isStale: function(state) {
		var written = writtenUptime(state);
		var now = monotonicNow();

		if (written == null || written !== this.lastWritten) {
			this.lastWritten = written;
			this.writtenSince = now;
			return written == null;
		}

		return (now - this.writtenSince) >= STALE_AFTER_MS;
	},

	update: function(reply) {
		var kind = classify(reply);
		var noticeNode = this.noticeFor(kind, reply);
		var noticeBox = this.noticeBox;
		var stateBox = this.stateBox;

		var noticeKey = noticeNode ? noticeNode.getAttribute('data-notice') : '';

		if (noticeBox.getAttribute('data-shown') !== noticeKey) {
			noticeBox.setAttribute('data-shown', noticeKey);
			while (noticeBox.firstChild)
				noticeBox.removeChild(noticeBox.firstChild);
			if (noticeNode)
				noticeBox.appendChild(noticeNode);
		}

		if (kind != 'state') {
			this.shownText = null;
			this.lastWritten = null;
			while (stateBox.firstChild)
				stateBox.removeChild(stateBox.firstChild);
			return;
		}

		/* Redrawn only when the document changed: no flicker while idle. */
		var text = JSON.stringify(reply);

		if (text === this.shownText)
			return;

		this.shownText = text;

		var drawn;

		try {
			drawn = render.render(reply, { oracle: null });
		}
		catch (err) {
			drawn = this.notice('render_failed', _('The coordinator\'s state could not be drawn.'), String(err));
		}

		while (stateBox.firstChild)
			stateBox.removeChild(stateBox.firstChild);
		stateBox.appendChild(drawn);
	},

	poll: function() {
		return callStatus().then(L.bind(this.update, this), L.bind(function(err) {
			this.update({ error: String(err && err.message || err), transport: true });
		}, this));
	},

	render: function(reply) {
		this.noticeBox = E('div', { 'class': 'orvik-notice-box', 'data-shown': '-' });
		this.stateBox = E('div', { 'class': 'orvik-state-box' });

		this.update(reply);
		poll.add(L.bind(this.poll, this), POLL_SECONDS);

		return E('div', { 'class': 'cbi-map orvik-status-page' }, [
			E('h2', {}, [ _('Orvik') ]),
			E('div', { 'class': 'cbi-map-descr' }, [
				fill(_('The antenna training of the mesh backhaul, as the coordinator on this node sees it. Refreshed every %d seconds.'),
					'%d', POLL_SECONDS)
			]),
			this.noticeBox,
			this.stateBox
		]);
	}
});
