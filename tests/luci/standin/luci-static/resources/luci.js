/* A stand-in of LuCI's client framework (luci-base's luci.js), reduced to
 * what the orvik views use: the class system and its loader for 'require'
 * lines, E() and the dom helpers, the poller, the view class, requests and _().
 * Each piece keeps LuCI's behaviour, quirks included (a bare string child of
 * E() becomes innerHTML; the poller runs a new function at once).
 * Requests go to window.standinBackend (the test's stand-in of the router):
 * post(url, data) and get(url) answer promises of { status, text }; class
 * files are read with XMLHttpRequest from the page's base URL. */
(function(window, document, undefined) {
	'use strict';

	var env = {};
	var superContext = {};
	var classIndex = 0;

	function toCamelCase(s) {
		return s.replace(/(?:^|[\. -])(.)/g, function(m0, m1) { return m1.toUpperCase(); });
	}

	/* baseclass */
	var Class = Object.assign(function() {}, {
		extend: function(properties) {
			var props = {
				__id__: { value: classIndex },
				__base__: { value: this.prototype },
				__name__: { value: properties.__name__ || ('anonymous' + classIndex++) }
			};

			var ClassConstructor = function() {
				if (!(this instanceof ClassConstructor))
					throw new TypeError('Constructor must not be called without "new"');

				if (Object.getPrototypeOf(this).hasOwnProperty('__init__')) {
					if (typeof(this.__init__) != 'function')
						throw new TypeError('Class __init__ member is not a function');

					this.__init__.apply(this, arguments);
				}
				else {
					this.super('__init__', arguments);
				}
			};

			for (var key in properties)
				if (!props[key] && properties.hasOwnProperty(key))
					props[key] = { value: properties[key], writable: true };

			ClassConstructor.prototype = Object.create(this.prototype, props);
			ClassConstructor.prototype.constructor = ClassConstructor;
			Object.assign(ClassConstructor, this);
			ClassConstructor.displayName = toCamelCase(props.__name__.value + 'Class');

			return ClassConstructor;
		},

		singleton: function(properties) {
			return Class.extend(properties).instantiate(Array.prototype.slice.call(arguments, 1));
		},

		instantiate: function(args) {
			return new (Function.prototype.bind.apply(this, [ null ].concat(args)))();
		},

		isSubclass: function(classValue) {
			return (typeof(classValue) == 'function' && classValue.prototype instanceof this);
		},

		prototype: {
			varargs: function(args, offset) {
				return Array.prototype.slice.call(arguments, 2).concat(Array.prototype.slice.call(args, offset));
			},

			super: function(key) {
				if (key == null)
					return null;

				var callArgs = Array.prototype.slice.call(arguments, 1);
				var slotIdx = this.__id__ + '.' + key;
				var symStack = superContext[slotIdx];
				var protoCtx = null;

				for (protoCtx = Object.getPrototypeOf(symStack ? symStack[0] : Object.getPrototypeOf(this));
				     protoCtx != null && !protoCtx.hasOwnProperty(key);
				     protoCtx = Object.getPrototypeOf(protoCtx)) {}

				if (protoCtx == null)
					return null;

				var res = protoCtx[key];

				if (callArgs.length > 0) {
					if (typeof(res) != 'function')
						throw new ReferenceError(key + ' is not a function in base class');

					if (Array.isArray(callArgs[0]) || Object.prototype.toString.call(callArgs[0]) == '[object Arguments]')
						callArgs = callArgs[0];

					if (symStack)
						symStack.unshift(protoCtx);
					else
						superContext[slotIdx] = [ protoCtx ];

					res = res.apply(this, callArgs);

					if (symStack && symStack.length > 1)
						symStack.shift(protoCtx);
					else
						delete superContext[slotIdx];
				}

				return res;
			},

			toString: function() {
				var s = '[' + this.constructor.displayName + ']', f = true;
				for (var k in this)
					if (this.hasOwnProperty(k)) {
						s += (f ? ' {\n' : '') + '  ' + k + ': ' + typeof(this[k]) + '\n';
						f = false;
					}
				return s + (f ? '' : '}');
			}
		}
	});

	/* request: a response record as LuCI's Request gives it */
	function Response(url, status, text) {
		this.url = url;
		this.status = status;
		this.ok = (status >= 200 && status <= 299);
		this.statusText = String(status);
		this._text = text;
	}
	Response.prototype.text = function() { return this._text; };
	Response.prototype.json = function() { return JSON.parse(this._text); };

	var Request = Class.singleton({
		__name__: 'LuCI.request',

		get: function(url) {
			return new Promise(function(resolve) {
				var xhr = new XMLHttpRequest();
				xhr.open('GET', url, true);
				xhr.onload = function() {
					/* file:// answers with status 0 */
					resolve(new Response(url, xhr.status || 200, xhr.responseText));
				};
				xhr.onerror = function() { resolve(new Response(url, 404, '')); };
				xhr.send();
			});
		},

		post: function(url, data) {
			var body = (typeof(data) == 'string') ? data : JSON.stringify(data);

			return Promise.resolve(window.standinBackend.post(url, body)).then(function(reply) {
				return new Response(url, reply.status, reply.text);
			});
		}
	});

	/* poll: LuCI's poller, unchanged */
	var Poll = Class.singleton({
		__name__: 'LuCI.poll',

		queue: [],

		add: function(fn, interval) {
			if (interval == null || interval <= 0)
				interval = env.pollinterval || null;

			if (isNaN(interval) || typeof(fn) != 'function')
				throw new TypeError('Invalid argument to LuCI.poll.add()');

			for (var i = 0; i < this.queue.length; i++)
				if (this.queue[i].fn === fn)
					return false;

			var e = { r: true, i: interval >>> 0, fn: fn };

			this.queue.push(e);

			if (this.tick != null && !this.active())
				this.start();

			return true;
		},

		remove: function(fn) {
			if (typeof(fn) != 'function')
				throw new TypeError('Invalid argument to LuCI.poll.remove()');

			var len = this.queue.length;

			for (var i = len; i > 0; i--)
				if (this.queue[i-1].fn === fn)
					this.queue.splice(i-1, 1);

			if (!this.queue.length && this.stop())
				this.tick = 0;

			return (this.queue.length != len);
		},

		start: function() {
			if (this.active())
				return false;

			this.tick = 0;

			if (this.queue.length) {
				this.timer = window.setInterval(this.step, 1000);
				this.step();
				document.dispatchEvent(new CustomEvent('poll-start'));
			}

			return true;
		},

		stop: function() {
			if (!this.active())
				return false;

			document.dispatchEvent(new CustomEvent('poll-stop'));
			window.clearInterval(this.timer);
			delete this.timer;
			delete this.tick;
			return true;
		},

		step: function() {
			for (var i = 0, e = null; (e = Poll.queue[i]) != null; i++) {
				if ((Poll.tick % e.i) != 0)
					continue;

				if (!e.r)
					continue;

				e.r = false;

				Promise.resolve(e.fn()).finally((function() { this.r = true; }).bind(e));
			}

			Poll.tick = (Poll.tick + 1) % Math.pow(2, 32);
		},

		active: function() {
			return (this.timer != null);
		}
	});

	/* dom: LuCI's DOM helpers */
	var domParser = new DOMParser();

	var DOM = Class.singleton({
		__name__: 'LuCI.dom',

		elem: function(e) {
			return (e != null && typeof(e) == 'object' && 'nodeType' in e);
		},

		parse: function(s) {
			try {
				return domParser.parseFromString(s, 'text/html').body.firstChild;
			}
			catch (e) {
				return null;
			}
		},

		matches: function(node, selector) {
			return this.elem(node) && node.matches ? node.matches(selector) : false;
		},

		parent: function(node, selector) {
			if (this.elem(node) && node.closest)
				return node.closest(selector);

			return null;
		},

		append: function(node, children) {
			if (!this.elem(node))
				return null;

			if (Array.isArray(children)) {
				for (var i = 0; i < children.length; i++)
					if (this.elem(children[i]))
						node.appendChild(children[i]);
					else if (children !== null && children !== undefined)
						node.appendChild(document.createTextNode('' + children[i]));

				return node.lastChild;
			}
			else if (typeof(children) === 'function') {
				return this.append(node, children(node));
			}
			else if (this.elem(children)) {
				return node.appendChild(children);
			}
			else if (children !== null && children !== undefined) {
				/* as in LuCI: a bare string child is markup */
				node.innerHTML = '' + children;
				return node.lastChild;
			}

			return null;
		},

		content: function(node, children) {
			if (!this.elem(node))
				return null;

			var dataNodes = node.querySelectorAll('[data-idref]');

			for (var i = 0; i < dataNodes.length; i++)
				delete this.registry[dataNodes[i].getAttribute('data-idref')];

			while (node.firstChild)
				node.removeChild(node.firstChild);

			return this.append(node, children);
		},

		attr: function(node, key, val) {
			if (!this.elem(node))
				return null;

			var attr = null;

			if (typeof(key) === 'object' && key !== null)
				attr = key;
			else if (typeof(key) === 'string')
				attr = {}, attr[key] = val;

			for (key in attr) {
				if (!attr.hasOwnProperty(key) || attr[key] == null)
					continue;

				switch (typeof(attr[key])) {
				case 'function':
					node.addEventListener(key, attr[key]);
					break;

				case 'object':
					node.setAttribute(key, JSON.stringify(attr[key]));
					break;

				default:
					node.setAttribute(key, attr[key]);
				}
			}
		},

		create: function() {
			var html = arguments[0];
			var attr = arguments[1];
			var data = arguments[2];
			var elem;

			if (!(attr instanceof Object) || Array.isArray(attr))
				data = attr, attr = null;

			if (Array.isArray(html)) {
				elem = document.createDocumentFragment();
				for (var i = 0; i < html.length; i++)
					elem.appendChild(this.create(html[i]));
			}
			else if (this.elem(html)) {
				elem = html;
			}
			else if (html.charCodeAt(0) === 60) {
				elem = this.parse(html);
			}
			else {
				elem = document.createElement(html);
			}

			if (!elem)
				return null;

			this.attr(elem, attr);
			this.append(elem, data);

			return elem;
		},

		registry: {},

		data: function(node, key, val) {
			if (!node || !node.getAttribute)
				return null;

			var id = node.getAttribute('data-idref');

			if (arguments.length > 2 && key != null && val != null) {
				if (id == null) {
					do { id = Math.floor(Math.random() * 0xffffffff).toString(16); }
					while (this.registry.hasOwnProperty(id));

					node.setAttribute('data-idref', id);
					this.registry[id] = {};
				}

				return (this.registry[id][key] = val);
			}
			else if (arguments.length == 2 && id != null) {
				return this.registry[id] ? this.registry[id][key] : null;
			}

			return null;
		},

		bindClassInstance: function(node, inst) {
			if (!(inst instanceof Class))
				throw new TypeError('Argument must be a class instance');

			return this.data(node, '_class', inst);
		},

		findClassInstance: function(node) {
			var inst = null;

			do {
				inst = this.data(node, '_class');
				node = node.parentNode;
			}
			while (!(inst instanceof Class) && node != null);

			return inst;
		},

		callClassMethod: function(node, method) {
			var inst = this.findClassInstance(node);

			if (inst == null || typeof(inst[method]) != 'function')
				return null;

			return inst[method].apply(inst, Array.prototype.slice.call(arguments, 2));
		}
	});

	/* view: LuCI's view class; the footer's Save & Apply is a plain button
	 * here (LuCI's is a combo button whose first choice it is). */
	var View = Class.extend({
		__name__: 'LuCI.view',

		__init__: function() {
			var vp = document.getElementById('view');

			DOM.content(vp, E('div', { 'class': 'spinning' }, _('Loading view…')));

			return Promise.resolve()
				.then(L.bind(this.load, this))
				.then(L.bind(this.render, this))
				.then(L.bind(function(nodes) {
					var vp = document.getElementById('view');

					DOM.content(vp, nodes);
					DOM.append(vp, this.addFooter());
				}, this)).catch(L.error);
		},

		load: function() {},

		render: function() {},

		handleSave: function(ev) {
			var tasks = [];

			document.getElementById('maincontent')
				.querySelectorAll('.cbi-map').forEach(function(map) {
					tasks.push(DOM.callClassMethod(map, 'save'));
				});

			return Promise.all(tasks);
		},

		handleSaveApply: function(ev, mode) {
			return this.handleSave(ev).then(function() {
				classes.ui.changes.apply(mode == '0');
			});
		},

		handleReset: function(ev) {
			var tasks = [];

			document.getElementById('maincontent')
				.querySelectorAll('.cbi-map').forEach(function(map) {
					tasks.push(DOM.callClassMethod(map, 'reset'));
				});

			return Promise.all(tasks);
		},

		addFooter: function() {
			var footer = E([]);

			if (this.handleSaveApply || this.handleSave || this.handleReset) {
				footer.appendChild(E('div', { 'class': 'cbi-page-actions' }, [
					this.handleSaveApply ? E('button', {
						'class': 'btn cbi-button cbi-button-apply important',
						/* LuCI's combo button calls (event, choice); '0' is
						 * the apply with rollback. */
						'click': L.bind(function(ev) { return this.handleSaveApply(ev, '0'); }, this)
					}, [ _('Save & Apply') ]) : '', ' ',
					this.handleSave ? E('button', {
						'class': 'cbi-button cbi-button-save',
						'click': classes.ui.createHandlerFn(this, 'handleSave')
					}, [ _('Save') ]) : '', ' ',
					this.handleReset ? E('button', {
						'class': 'cbi-button cbi-button-reset',
						'click': classes.ui.createHandlerFn(this, 'handleReset')
					}, [ _('Reset') ]) : ''
				]));
			}

			return footer;
		}
	});

	var classes = {
		baseclass: Class,
		dom: DOM,
		poll: Poll,
		request: Request,
		view: View
	};

	var LuCI = Class.extend({
		__name__: 'LuCI',

		__init__: function(setenv) {
			Object.assign(env, setenv);
		},

		env: env,

		raise: function(type, fmt) {
			var msg = Array.prototype.slice.call(arguments, 2).reduce(function(s, a) {
				return s.replace(/%[sd]/, String(a));
			}, fmt || 'Unspecified error');
			var e = new Error(msg);
			e.name = type || 'Error';
			throw e;
		},

		error: function(e) {
			/* as LuCI: the error is shown in the view and rethrown */
			var vp = document.getElementById('view');
			if (vp)
				DOM.content(vp, E('div', { 'class': 'alert-message error', 'data-error': 'view' },
					[ E('pre', {}, [ String(e && e.stack || e) ]) ]));
			throw e;
		},

		bind: function(fn, self) {
			return Function.prototype.bind.apply(fn, Array.prototype.slice.call(arguments, 1));
		},

		isObject: function(val) {
			return (val != null && typeof(val) == 'object');
		},

		isArguments: function(val) {
			return (Object.prototype.toString.call(val) == '[object Arguments]');
		},

		url: function() {
			return env.scriptname + '/' + Array.prototype.join.call(arguments, '/');
		},

		resource: function() {
			return env.resource + '/' + Array.prototype.join.call(arguments, '/');
		},

		hasViewPermission: function() {
			return true;
		},

		/* The class loader: fetches <base>/<name with / for .>.js, finds its
		 * 'require x [as y]' lines, loads those first, then runs the file as
		 * function(window, document, L, deps...) and instantiates what it
		 * returns. */
		require: function(name, from) {
			var L = this;
			from = from || [];

			if (classes[name] != null) {
				if (from.indexOf(name) != -1)
					L.raise('DependencyError', 'Circular dependency: class "%s" depends on "%s"',
						name, from.join('" which depends on "'));

				return Promise.resolve(classes[name]);
			}

			var url = env.base_url + '/' + name.replace(/\./g, '/') + '.js';
			from = [ name ].concat(from);

			var compileClass = function(res) {
				if (!res.ok)
					L.raise('NetworkError', 'HTTP error %d while loading class file "%s"', res.status, url);

				var source = res.text();
				var requirematch = /^require[ \t]+(\S+)(?:[ \t]+as[ \t]+([a-zA-Z_]\S*))?$/;
				var strictmatch = /^use[ \t]+strict$/;
				var depends = [];
				var args = '';

				for (var i = 0, off = -1, prev = -1, quote = -1, comment = -1, esc = false; i < source.length; i++) {
					var chr = source.charCodeAt(i);

					if (esc) {
						esc = false;
					}
					else if (comment != -1) {
						if ((comment == 47 && chr == 10) || (comment == 42 && prev == 42 && chr == 47))
							comment = -1;
					}
					else if ((chr == 42 || chr == 47) && prev == 47) {
						comment = chr;
					}
					else if (chr == 92) {
						esc = true;
					}
					else if (chr == quote) {
						var s = source.substring(off, i), m = requirematch.exec(s);

						if (m) {
							var dep = m[1], as = m[2] || dep.replace(/[^a-zA-Z0-9_]/g, '_');
							depends.push(LuCI.prototype.require.call(L, dep, from));
							args += ', ' + as;
						}
						else if (!strictmatch.exec(s)) {
							break;
						}

						off = -1;
						quote = -1;
					}
					else if (quote == -1 && (chr == 34 || chr == 39)) {
						off = i + 1;
						quote = chr;
					}

					prev = chr;
				}

				return Promise.all(depends).then(function(instances) {
					var _factory, _class;

					try {
						_factory = eval('(function(window, document, L' + args + ') { ' + source + ' })\n\n//# sourceURL=' + res.url + '\n');
					}
					catch (error) {
						L.raise('SyntaxError', '%s\n  in %s', error.message, res.url);
					}

					_class = _factory.apply(_factory, [ window, document, L ].concat(instances));

					if (!Class.isSubclass(_class))
						L.raise('TypeError', '"%s" factory yields invalid constructor', name);

					var instance = new _class();

					classes[name] = instance;

					return instance;
				});
			};

			classes[name] = Request.get(url).then(compileClass);

			return classes[name];
		},

		/* What LuCI does once the page is ready: load ui, rpc and form,
		 * start the poller, announce 'luci-loaded'. */
		boot: function() {
			return Promise.all([ this.require('ui'), this.require('rpc'), this.require('form') ]).then(L.bind(function(instances) {
				classes.ui = instances[0];
				Poll.start();
				this.loaded = true;
				document.dispatchEvent(new CustomEvent('luci-loaded'));
				return instances[0];
			}, this));
		}
	});

	LuCI.prototype.dom = DOM;
	LuCI.prototype.Poll = Poll;
	LuCI.prototype.Request = Request;
	LuCI.prototype.Class = Class;

	window.LuCI = LuCI;
	window.L = new LuCI(window.standinEnv || {});
	var L = window.L;

	window.E = function() { return DOM.create.apply(DOM, arguments); };
	/* No translations in the stand-in: _() and N_() give the source text. */
	window._ = function(s) { return s; };
	window.N_ = function(n, s, p) { return (n == 1) ? s : p; };
})(window, document);
