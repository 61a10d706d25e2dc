'use strict';
'require baseclass';
'require request';

/* Stand-in of LuCI's rpc module: ubus calls as JSON-RPC posts to the ubus
 * URL, answers unpacked exactly as LuCI does ([code, data] result, `expect`
 * with its type fallback, `filter`, `reject`). */

var rpcRequestID = 1;
var rpcSessionID = L.env.sessionid || '00000000000000000000000000000000';
var rpcBaseURL = L.url('admin/ubus');

return baseclass.extend({
	call: function(req, cb) {
		return request.post(rpcBaseURL, req).then(cb, cb);
	},

	parseCallReply: function(req, res) {
		var msg = null;

		if (res instanceof Error)
			return req.reject(res);

		try {
			if (!res.ok)
				L.raise('RPCError', 'RPC call to %s/%s failed with HTTP error %d: %s',
					req.object, req.method, res.status, res.statusText || '?');

			msg = res.json();
		}
		catch (e) {
			return req.reject(e);
		}

		this.handleCallReply(req, msg);
	},

	handleCallReply: function(req, msg) {
		var type = Object.prototype.toString;
		var ret = null;

		try {
			if (!L.isObject(msg) || msg.jsonrpc != '2.0')
				L.raise('RPCError', 'RPC call to %s/%s returned invalid message frame',
					req.object, req.method);

			if (L.isObject(msg.error) && msg.error.code && msg.error.message)
				L.raise('RPCError', 'RPC call to %s/%s failed with error %d: %s',
					req.object, req.method, msg.error.code, msg.error.message || '?');
		}
		catch (e) {
			return req.reject(e);
		}

		if (!req.object && !req.method) {
			ret = msg.result;
		}
		else if (Array.isArray(msg.result)) {
			if (req.raise && msg.result[0] !== 0)
				return req.reject(new Error('RPC call to ' + req.object + '/' + req.method +
					' failed with ubus code ' + msg.result[0]));

			ret = (msg.result.length > 1) ? msg.result[1] : msg.result[0];
		}

		if (req.expect) {
			for (var key in req.expect) {
				if (ret != null && key != '')
					ret = ret[key];

				if (ret == null || type.call(ret) != type.call(req.expect[key]))
					ret = req.expect[key];

				break;
			}
		}

		if (typeof(req.filter) == 'function') {
			req.priv[0] = ret;
			req.priv[1] = req.params;
			ret = req.filter.apply(this, req.priv);
		}

		req.resolve(ret);
	},

	declare: function(options) {
		var rpc = this;

		return function() {
			var args = Array.prototype.slice.call(arguments);

			return new Promise(function(resolve, reject) {
				var p_off = 0;
				var params = {};

				if (Array.isArray(options.params)) {
					for (p_off = 0; p_off < options.params.length; p_off++)
						params[options.params[p_off]] = args[p_off];
				}

				var priv = [ undefined, undefined ];
				for (; p_off < args.length; p_off++)
					priv.push(args[p_off]);

				var req = {
					expect: options.expect,
					filter: options.filter,
					resolve: resolve,
					reject: reject,
					params: params,
					priv: priv,
					object: options.object,
					method: options.method,
					raise: options.reject
				};

				var msg = {
					jsonrpc: '2.0',
					id: rpcRequestID++,
					method: 'call',
					params: [ rpcSessionID, options.object, options.method, params ]
				};

				rpc.call(msg, rpc.parseCallReply.bind(rpc, req));
			});
		};
	},

	getSessionID: function() { return rpcSessionID; },
	setSessionID: function(sid) { rpcSessionID = sid; },
	getBaseURL: function() { return rpcBaseURL; },
	setBaseURL: function(url) { rpcBaseURL = url; }
});
