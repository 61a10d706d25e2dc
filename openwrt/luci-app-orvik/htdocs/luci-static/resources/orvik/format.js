'use strict';
'require baseclass';
'require orvik.model as model';

/*
 * Values as the page writes them: rates, moments, patterns, gains. Every
 * word goes through _() (LuCI's translation; the PC page's is the identity).
 */

/* kbit/s as Mbit/s with one decimal; zero and negative rates as they are. */
function mbit(kbps) {
	const n = model.num(kbps);
	return n === null ? '–' : (n / 1000).toFixed(1);
}

function rate(kbps) {
	return model.num(kbps) === null ? '–' : _('%s Mbit/s').format(mbit(kbps));
}

/* A moment's local time, "YYYY-MM-DD HH:MM:SS±hhmm", as every time on the page. */
function localText(local) {
	return typeof local === 'string' ? local.replace('T', ' ') : '?';
}

function when(moment) {
	if (moment === null || moment === undefined)
		return _('never');
	return localText(model.obj(moment).local);
}

const LOCAL_TIME = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)([+-])(\d\d)(\d\d)$/;

/* The local time `ms` milliseconds before a moment's, in the moment's zone
 * offset (the coordinator's clock: a moment's `uptime_ms` is monotonic and
 * the times of the history are told on it). Null when it cannot be told. */
function earlier(moment, ms) {
	const m = LOCAL_TIME.exec(model.obj(moment).local || '');
	if (m === null || model.num(ms) === null)
		return null;
	const offset = (m[7] === '-' ? -1 : 1) * (+m[8] * 60 + +m[9]) * 60000;
	const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) - ms);
	const two = n => (n < 10 ? '0' : '') + n;
	if (isNaN(d.getTime()))
		return null;
	return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + 'T' +
		two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + m[7] + m[8] + m[9];
}

/* When a row of a history (its at_ms on the coordinator's monotonic clock)
 * was, as local time text: the document's `written` less the time since. */
function historyTime(state, atMs) {
	const written = model.obj(model.obj(state).written);
	const since = model.num(written.uptime_ms) !== null && model.num(atMs) !== null ? written.uptime_ms - atMs : null;
	const local = since !== null && since >= 0 ? earlier(written, since) : null;
	return local !== null ? localText(local) : '?';
}

function patternLabel(p) {
	return p === 3 ? _('omni') : _('sector %d').format(p);
}

/* "2 (sector 2)"; a number that is no pattern as it is. */
function patternName(p) {
	const i = model.int(p);
	if (i === null)
		return model.text(p);
	return (i >= 0 && i < 4) ? _('%d (%s)').format(i, patternLabel(i)) : String(i);
}

/* A combination of the table: its left and right patterns. */
function combinationName(index) {
	const i = model.int(index);
	if (i === null || i < 0 || i > 15)
		return model.text(index);
	return _('left %s, right %s').format(patternName(i % 4), patternName(Math.floor(i / 4)));
}

/* Chosen against all-omni, in percent. */
function gainText(chosen, omni) {
	const c = model.num(chosen), o = model.num(omni);
	if (c === null || o === null || o <= 0)
		return '–';
	const g = Math.round((c / o - 1) * 100);
	return (g >= 0 ? _('+%d %%') : _('−%d %%')).format(Math.abs(g));
}

/* The retraining schedule of the settings: the start hour is a time of day
 * (0 is midnight); the period, when not 0, repeats it. */
function scheduleText(settings) {
	const s = model.obj(settings);
	const hour = model.int(s.training_hour), period = model.int(s.training_frequency_minutes);
	const at = hour !== null && hour >= 0 && hour < 24 ? (hour < 10 ? '0' : '') + hour + ':00' : model.text(s.training_hour, '?');
	if (period !== null && period > 0)
		return _('daily at %s, then every %d min').format(at, period);
	return _('daily at %s').format(at);
}

return baseclass.extend({
	__name__: 'OrvikFormat',
	mbit: mbit,
	rate: rate,
	when: when,
	localText: localText,
	historyTime: historyTime,
	patternLabel: patternLabel,
	patternName: patternName,
	combinationName: combinationName,
	gainText: gainText,
	scheduleText: scheduleText
});
