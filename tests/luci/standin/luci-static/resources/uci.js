'use strict';
'require baseclass';
'require rpc';

/* Stand-in of LuCI's uci module: configs loaded with `ubus call uci get`,
 * changes kept in the page until save() sends them (`uci set` per section
 * with the changed values, `uci delete` with the removed options). */

return baseclass.extend({
	__init__: function() {
		this.state = { values: {}, changes: {}, deletes: {} };
	},

	callLoad: rpc.declare({
		object: 'uci',
		method: 'get',
		params: [ 'config' ],
		expect: { values: {} },
		reject: true
	}),

	callSet: rpc.declare({
		object: 'uci',
		method: 'set',
		params: [ 'config', 'section', 'values' ],
		reject: true
	}),

	callDelete: rpc.declare({
		object: 'uci',
		method: 'delete',
		params: [ 'config', 'section', 'options' ],
		reject: true
	}),

	load: function(packages) {
		var self = this;
		var names = Array.isArray(packages) ? packages : [ packages ];

		return Promise.all(names.map(function(name) {
			return self.callLoad(name).then(function(values) {
				self.state.values[name] = values;
				return name;
			});
		}));
	},

	unload: function(packages) {
		var names = Array.isArray(packages) ? packages : [ packages ];
		for (var i = 0; i < names.length; i++) {
			delete this.state.values[names[i]];
			delete this.state.changes[names[i]];
			delete this.state.deletes[names[i]];
		}
	},

	get: function(conf, sid, opt) {
		var c = this.state.changes[conf], d = this.state.deletes[conf], v = this.state.values[conf];

		if (opt == null)
			return (v && v[sid]) ? v[sid] : null;

		if (d && d[sid] && d[sid][opt])
			return null;

		if (c && c[sid] && c[sid][opt] != null)
			return c[sid][opt];

		return (v && v[sid] && v[sid][opt] != null) ? v[sid][opt] : null;
	},

	set: function(conf, sid, opt, val) {
		if (val == null)
			return this.unset(conf, sid, opt);

		var c = this.state.changes[conf] = this.state.changes[conf] || {};
		c[sid] = c[sid] || {};
		c[sid][opt] = String(val);

		var d = this.state.deletes[conf];
		if (d && d[sid])
			delete d[sid][opt];
	},

	unset: function(conf, sid, opt) {
		var d = this.state.deletes[conf] = this.state.deletes[conf] || {};
		d[sid] = d[sid] || {};
		d[sid][opt] = true;

		var c = this.state.changes[conf];
		if (c && c[sid])
			delete c[sid][opt];
	},

	save: function() {
		var self = this, tasks = [], names = {};

		Object.keys(this.state.changes).forEach(function(conf) {
			names[conf] = true;
			Object.keys(self.state.changes[conf]).forEach(function(sid) {
				if (Object.keys(self.state.changes[conf][sid]).length)
					tasks.push(self.callSet(conf, sid, self.state.changes[conf][sid]));
			});
		});

		Object.keys(this.state.deletes).forEach(function(conf) {
			names[conf] = true;
			Object.keys(self.state.deletes[conf]).forEach(function(sid) {
				var options = Object.keys(self.state.deletes[conf][sid]);
				if (options.length)
					tasks.push(self.callDelete(conf, sid, options));
			});
		});

		return Promise.all(tasks).then(function() {
			var reload = Object.keys(names);
			self.unload(reload);
			return reload.length ? self.load(reload) : [];
		});
	}
});
