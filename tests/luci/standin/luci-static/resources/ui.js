'use strict';
'require validation';
'require baseclass';
'require request';
'require view';
'require dom';

/* Stand-in of LuCI's ui module: the widgets the settings form uses
 * (text field, select, checkbox) with LuCI's markup and validation wiring,
 * the modal dialog, notifications, handler functions, view instantiation
 * and the apply of saved changes (apply with rollback, then confirm). */

var modalDiv = null;

function modal() {
	if (modalDiv == null) {
		modalDiv = document.body.appendChild(E('div', { 'id': 'modal_overlay', 'tabindex': -1 }, [
			E('div', { 'class': 'modal', 'role': 'dialog', 'aria-modal': true })
		]));
	}

	return modalDiv;
}

var UIElement = baseclass.extend({
	getValue: function() {
		if (dom.matches(this.node, 'select') || dom.matches(this.node, 'input'))
			return this.node.value;

		return null;
	},

	setValue: function(value) {
		if (dom.matches(this.node, 'select') || dom.matches(this.node, 'input'))
			this.node.value = value;
	},

	isValid: function() {
		return (this.validState !== false);
	},

	getValidationError: function() {
		return this.validationError || '';
	},

	triggerValidation: function() {
		if (typeof(this.vfunc) != 'function')
			return false;

		var wasValid = this.isValid();
		this.vfunc();
		return (wasValid != this.isValid());
	},

	setUpdateEvents: function(targetNode) {
		var events = Array.prototype.slice.call(arguments, 1);
		var datatype = this.options.datatype;
		var optional = this.options.hasOwnProperty('optional') ? this.options.optional : true;
		var validate = this.options.validate;

		if (!datatype && !validate)
			return;

		this.vfunc = UI.prototype.addValidator.apply(UI.prototype,
			[ targetNode, datatype || 'string', optional, validate ].concat(events));

		this.node.addEventListener('validation-success', L.bind(function(ev) {
			this.validState = true;
			this.validationError = '';
		}, this));

		this.node.addEventListener('validation-failure', L.bind(function(ev) {
			this.validState = false;
			this.validationError = ev.detail.message;
		}, this));
	},

	setChangeEvents: function(targetNode) {
		var node = this.node;
		for (var i = 1; i < arguments.length; i++)
			targetNode.addEventListener(arguments[i], function() { node.setAttribute('data-changed', true); });
	}
});

var UITextfield = UIElement.extend({
	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({ optional: true, password: false }, options);
	},

	render: function() {
		var frameEl = E('div', { 'id': this.options.id });
		var inputEl = E('input', {
			'id': this.options.id ? 'widget.' + this.options.id : null,
			'name': this.options.name,
			'type': 'text',
			'class': 'cbi-input-text',
			'readonly': this.options.readonly ? '' : null,
			'disabled': this.options.disabled ? '' : null,
			'maxlength': this.options.maxlength,
			'placeholder': this.options.placeholder,
			'value': this.value
		});

		frameEl.appendChild(inputEl);

		this.node = frameEl;
		this.setUpdateEvents(inputEl, 'keyup', 'blur');
		this.setChangeEvents(inputEl, 'change');
		dom.bindClassInstance(frameEl, this);

		return frameEl;
	},

	getValue: function() {
		return this.node.querySelector('input').value;
	},

	setValue: function(value) {
		this.node.querySelector('input').value = value;
	}
});

var UISelect = UIElement.extend({
	__init__: function(value, choices, options) {
		this.values = (value == null) ? [] : [ value ];
		this.choices = choices;
		this.options = Object.assign({ multiple: false, widget: 'select', orientation: 'horizontal' }, options);
	},

	render: function() {
		var frameEl = E('div', { 'id': this.options.id });
		var keys = Object.keys(this.choices);
		var selectEl = E('select', {
			'id': this.options.id ? 'widget.' + this.options.id : null,
			'name': this.options.name,
			'class': 'cbi-input-select'
		});

		for (var i = 0; i < keys.length; i++)
			selectEl.appendChild(E('option', {
				'value': keys[i],
				'selected': (this.values.indexOf(keys[i]) > -1) ? '' : null
			}, [ this.choices[keys[i]] || keys[i] ]));

		frameEl.appendChild(selectEl);

		this.node = frameEl;
		this.setUpdateEvents(selectEl, 'change', 'click', 'blur');
		this.setChangeEvents(selectEl, 'change');
		dom.bindClassInstance(frameEl, this);

		return frameEl;
	},

	getValue: function() {
		return this.node.querySelector('select').value;
	},

	setValue: function(value) {
		this.node.querySelector('select').value = value;
	}
});

var UICheckbox = UIElement.extend({
	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({ value_enabled: '1', value_disabled: '0' }, options);
	},

	render: function() {
		var id = 'cb%08x'.replace('%08x', Math.floor(Math.random() * 0xffffffff).toString(16));
		var frameEl = E('div', { 'id': this.options.id, 'class': 'cbi-checkbox' });

		frameEl.appendChild(E('input', {
			'id': id,
			'name': this.options.name,
			'type': 'checkbox',
			'value': this.options.value_enabled,
			'checked': (this.value == this.options.value_enabled) ? '' : null
		}));
		frameEl.appendChild(E('label', { 'for': id }));

		this.node = frameEl;
		this.setUpdateEvents(frameEl.lastElementChild.previousElementSibling, 'click', 'blur');
		this.setChangeEvents(frameEl.lastElementChild.previousElementSibling, 'change');
		dom.bindClassInstance(frameEl, this);

		return frameEl;
	},

	isChecked: function() {
		return this.node.querySelector('input[type=checkbox]').checked;
	},

	getValue: function() {
		return this.isChecked() ? this.options.value_enabled : this.options.value_disabled;
	},

	setValue: function(value) {
		this.node.querySelector('input[type=checkbox]').checked = (value == this.options.value_enabled);
	}
});

var UI = baseclass.extend({
	showModal: function(title, children) {
		var dlg = modal().firstElementChild;

		dlg.setAttribute('class', 'modal');
		for (var i = 2; i < arguments.length; i++)
			dlg.classList.add(arguments[i]);

		dom.content(dlg, dom.create('h4', {}, title));
		dom.append(dlg, children);

		document.body.classList.add('modal-overlay-active');

		return dlg;
	},

	hideModal: function() {
		document.body.classList.remove('modal-overlay-active');
	},

	addNotification: function(title, children) {
		var mc = document.querySelector('#maincontent') || document.body;
		var msg = E('div', { 'class': 'alert-message fade-in', 'style': 'display:flex' }, [
			E('div', { 'style': 'flex:10' }),
			E('div', { 'style': 'flex:1 1 auto; display:flex' }, [
				E('button', {
					'class': 'btn',
					'click': function(ev) { dom.parent(ev.target, '.alert-message').classList.add('fade-out'); }
				}, [ _('Dismiss') ])
			])
		]);

		if (title != null)
			dom.append(msg.firstElementChild, E('h4', {}, title));

		dom.append(msg.firstElementChild, children);

		for (var i = 2; i < arguments.length; i++)
			msg.classList.add(arguments[i]);

		mc.insertBefore(msg, mc.firstElementChild);

		return msg;
	},

	addValidator: function(field, type, optional, vfunc) {
		if (type == null)
			return;

		var events = Array.prototype.slice.call(arguments, 4);

		if (events.length == 0)
			events.push('blur', 'keyup');

		try {
			var cbiValidator = validation.create(field, type, optional, vfunc);
			var validatorFn = cbiValidator.validate.bind(cbiValidator);

			for (var i = 0; i < events.length; i++)
				field.addEventListener(events[i], validatorFn);

			validatorFn();

			return validatorFn;
		}
		catch (e) { }
	},

	createHandlerFn: function(ctx, fn) {
		var args = Array.prototype.slice.call(arguments, 2);

		if (typeof(fn) == 'string')
			fn = ctx[fn];

		if (typeof(fn) != 'function')
			return null;

		return L.bind.apply(L, [ function() {
			var t = arguments[args.length].currentTarget;

			t.classList.add('spinning');
			t.disabled = true;

			Promise.resolve(fn.apply(ctx, arguments)).finally(function() {
				t.classList.remove('spinning');
				t.disabled = false;
			});
		}, ctx ].concat(args));
	},

	instantiateView: function(path) {
		var className = 'view.' + path.replace(/\//g, '.');

		return L.require(className).then(function(instance) {
			if (!(instance instanceof view))
				throw new TypeError('Loaded class ' + className + ' is not a descendant of View');

			return instance;
		}).catch(function(err) {
			dom.content(document.querySelector('#view'), null);
			L.error(err);
		});
	},

	/* LuCI posts the apply to admin/uci/apply_rollback (apply_unchecked
	 * when not checked) and, with rollback, confirms at admin/uci/confirm
	 * once the router answers again; then it says so and reloads the page
	 * (not done here: the test reads the page after the apply). */
	changes: baseclass.singleton({
		apply: function(checked) {
			return request.post(L.url('admin/uci', checked ? 'apply_rollback' : 'apply_unchecked'), { sid: L.env.sessionid })
				.then(function(res) {
					if (!res.ok)
						throw new Error('apply failed with HTTP ' + res.status);

					return checked ? request.post(L.url('admin/uci/confirm'), { sid: L.env.sessionid }) : res;
				})
				.then(function() {
					UI.prototype.addNotification(null, E('p', {}, [ _('Configuration changes applied.') ]), 'notice');
				});
		}
	}),

	AbstractElement: UIElement,
	Textfield: UITextfield,
	Select: UISelect,
	Checkbox: UICheckbox
});

return UI;
