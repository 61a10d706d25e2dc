'use strict';
'require ui';
'require uci';
'require baseclass';
'require dom';

/* Stand-in of LuCI's form module: Map over one UCI config, NamedSection,
 * and the Value, ListValue and Flag options, with LuCI's markup (cbi-map,
 * cbi-section, cbi-value ...), its parse rules (an invalid or empty
 * required field rejects the save with LuCI's message, nothing is sent)
 * and its save path (uci.save, reload, re-render). */

function isEqual(x, y) {
	return String(x == null ? '' : x) === String(y == null ? '' : y);
}

var CBIAbstractElement = baseclass.extend({
	__init__: function(title, description) {
		this.title = title || '';
		this.description = description || '';
		this.children = [];
	},

	append: function(obj) {
		this.children.push(obj);
	},

	stripTags: function(s) {
		var doc = new DOMParser().parseFromString(String(s || ''), 'text/html');
		return doc.body.textContent || '';
	},

	renderChildren: function(tab_name) {
		var tasks = [];
		var args = Array.prototype.slice.call(arguments, 1);

		for (var i = 0; i < this.children.length; i++)
			tasks.push(this.children[i].render.apply(this.children[i], [ i ].concat(args)));

		return Promise.all(tasks);
	},

	parse: function() {
		var args = arguments;
		return Promise.all(this.children.map(function(child) { return child.parse.apply(child, args); }));
	}
});

var CBIMap = CBIAbstractElement.extend({
	__init__: function(config, title, description) {
		this.super('__init__', [ title, description ]);
		this.config = config;
		this.data = uci;
	},

	section: function(cbiClass) {
		if (!CBIAbstractSection.isSubclass(cbiClass))
			L.raise('TypeError', 'Class must be a descendant of CBIAbstractSection');

		var obj = cbiClass.instantiate([ this ].concat(Array.prototype.slice.call(arguments, 1)));
		this.append(obj);
		return obj;
	},

	load: function() {
		return this.data.load(this.config);
	},

	parse: function() {
		return Promise.all(this.children.map(function(child) { return child.parse(); }));
	},

	save: function(cb, silent) {
		return this.parse()
			.then(cb)
			.then(this.data.save.bind(this.data))
			.then(this.load.bind(this))
			.catch(L.bind(function(e) {
				if (!silent) {
					ui.showModal(_('Save error'), [
						E('p', {}, [ _('An error occurred while saving the form:') ]),
						E('p', {}, [ E('em', { 'style': 'white-space:pre-wrap' }, [ e.message ]) ]),
						E('div', { 'class': 'right' }, [
							E('button', { 'class': 'cbi-button', 'click': ui.hideModal }, [ _('Dismiss') ])
						])
					]);
				}

				return Promise.reject(e);
			}, this)).then(this.renderContents.bind(this));
	},

	reset: function() {
		return this.renderContents();
	},

	render: function() {
		return this.load().then(this.renderContents.bind(this));
	},

	renderContents: function() {
		var mapEl = this.root || (this.root = E('div', { 'id': 'cbi-' + this.config, 'class': 'cbi-map' }));

		dom.bindClassInstance(mapEl, this);

		return this.renderChildren(null).then(L.bind(function(nodes) {
			dom.content(mapEl, null);

			if (this.title != null && this.title != '')
				mapEl.appendChild(E('h2', { 'name': 'content' }, this.title));

			if (this.description != null && this.description != '')
				mapEl.appendChild(E('div', { 'class': 'cbi-map-descr' }, this.description));

			dom.append(mapEl, nodes);

			return mapEl;
		}, this));
	}
});

var CBIAbstractSection = CBIAbstractElement.extend({
	__init__: function(map, sectionType, title, description) {
		this.super('__init__', [ title, description ]);
		this.sectiontype = sectionType;
		this.map = map;
		this.config = map.config;
	},

	option: function(cbiClass) {
		if (!CBIAbstractValue.isSubclass(cbiClass))
			L.raise('TypeError', 'Class must be a descendant of CBIAbstractValue');

		var obj = cbiClass.instantiate([ this.map, this ].concat(Array.prototype.slice.call(arguments, 1)));
		this.append(obj);
		return obj;
	}
});

var CBINamedSection = CBIAbstractSection.extend({
	__init__: function(map, section_id) {
		this.super('__init__', [ map ].concat(Array.prototype.slice.call(arguments, 2)));
		this.section = section_id;
	},

	cfgsections: function() {
		return [ this.section ];
	},

	parse: function() {
		var section_id = this.section;
		return Promise.all(this.children.map(function(child) { return child.parse(section_id); }));
	},

	render: function() {
		var section_id = this.section;

		return this.renderChildren(null, section_id, false).then(L.bind(function(nodes) {
			var sectionEl = E('div', {
				'id': 'cbi-' + this.config + '-' + section_id,
				'class': 'cbi-section',
				'data-section-id': section_id
			});

			if (typeof(this.title) === 'string' && this.title !== '')
				sectionEl.appendChild(E('h3', {}, this.title));

			if (typeof(this.description) === 'string' && this.description !== '')
				sectionEl.appendChild(E('div', { 'class': 'cbi-section-descr' }, this.description));

			sectionEl.appendChild(E('div', { 'class': 'cbi-section-node', 'id': 'cbi-' + this.config + '-' + section_id }, nodes));

			dom.bindClassInstance(sectionEl, this);

			return sectionEl;
		}, this));
	}
});

var CBIAbstractValue = CBIAbstractElement.extend({
	__init__: function(map, section, option, title, description) {
		this.super('__init__', [ title, description ]);
		this.section = section;
		this.option = option;
		this.map = map;
		this.config = map.config;
		this.default = null;
		this.optional = false;
		this.rmempty = true;
		this.datatype = null;
		this.widgets = {};
	},

	cbid: function(section_id) {
		return 'cbid.' + this.config + '.' + section_id + '.' + this.option;
	},

	cfgvalue: function(section_id) {
		return this.map.data.get(this.config, section_id, this.option);
	},

	validate: function(section_id, value) {
		return true;
	},

	getValidator: function(section_id) {
		return L.bind(this.validate, this, section_id);
	},

	getUIElement: function(section_id) {
		return this.widgets[section_id] || null;
	},

	formvalue: function(section_id) {
		var elem = this.getUIElement(section_id);
		return elem ? elem.getValue() : null;
	},

	isValid: function(section_id) {
		var elem = this.getUIElement(section_id);
		return elem ? elem.isValid() : true;
	},

	getValidationError: function(section_id) {
		var elem = this.getUIElement(section_id);
		return elem ? elem.getValidationError() : '';
	},

	write: function(section_id, formvalue) {
		return this.map.data.set(this.config, section_id, this.option, formvalue);
	},

	remove: function(section_id) {
		return this.map.data.unset(this.config, section_id, this.option);
	},

	parse: function(section_id) {
		if (!this.isValid(section_id)) {
			var title = this.stripTags(this.title).trim();
			var error = this.getValidationError(section_id);

			return Promise.reject(new TypeError(
				_('Option "%s" contains an invalid input value.').replace('%s', function() { return title || this.option; }.bind(this)) + ' ' + error));
		}

		var cval = this.cfgvalue(section_id);
		var fval = this.formvalue(section_id);

		if (fval == null || fval == '') {
			if (this.rmempty || this.optional)
				return Promise.resolve(this.remove(section_id));

			var name = this.stripTags(this.title).trim() || this.option;

			return Promise.reject(new TypeError(_('Option "%s" must not be empty.').replace('%s', function() { return name; })));
		}
		else if (!isEqual(cval, fval)) {
			return Promise.resolve(this.write(section_id, fval));
		}

		return Promise.resolve();
	},

	render: function(option_index, section_id) {
		var cfgvalue = this.cfgvalue(section_id);
		var optionEl = E('div', {
			'class': 'cbi-value',
			'id': 'cbi-' + this.config + '-' + section_id + '-' + this.option,
			'data-index': option_index,
			'data-field': this.cbid(section_id),
			'data-name': this.option,
			'data-widget': this.__name__
		});

		if (typeof(this.title) === 'string' && this.title !== '') {
			optionEl.appendChild(E('label', {
				'class': 'cbi-value-title',
				'for': 'widget.' + this.cbid(section_id)
			}, this.title));
			optionEl.appendChild(E('div', { 'class': 'cbi-value-field' }));
		}

		(optionEl.lastChild || optionEl).appendChild(this.renderWidget(section_id, option_index, cfgvalue));

		if (typeof(this.description) === 'string' && this.description !== '')
			dom.append(optionEl.lastChild || optionEl,
				E('div', { 'class': 'cbi-value-description' }, this.description.trim()));

		return Promise.resolve(optionEl);
	}
});

var CBIValue = CBIAbstractValue.extend({
	__name__: 'CBI.Value',

	value: function(key, val) {
		this.keylist = this.keylist || [];
		this.keylist.push(String(key));
		this.vallist = this.vallist || [];
		this.vallist.push(dom.elem(val) ? val : String(val != null ? val : key));
	},

	transformChoices: function() {
		if (!Array.isArray(this.keylist) || this.keylist.length == 0)
			return null;

		var choices = {};
		for (var i = 0; i < this.keylist.length; i++)
			choices[this.keylist[i]] = this.vallist[i];

		return choices;
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var value = (cfgvalue != null) ? cfgvalue : this.default;
		var widget = new ui.Textfield(value, {
			id: this.cbid(section_id),
			optional: this.optional || this.rmempty,
			datatype: this.datatype,
			placeholder: this.placeholder,
			validate: this.getValidator(section_id)
		});

		this.widgets[section_id] = widget;

		return widget.render();
	}
});

/* As in LuCI, a ListValue hands no datatype to its select: its choices are
 * what it accepts. */
var CBIListValue = CBIValue.extend({
	__name__: 'CBI.ListValue',

	renderWidget: function(section_id, option_index, cfgvalue) {
		var widget = new ui.Select((cfgvalue != null) ? cfgvalue : this.default, this.transformChoices(), {
			id: this.cbid(section_id),
			optional: this.optional,
			validate: this.getValidator(section_id)
		});

		this.widgets[section_id] = widget;

		return widget.render();
	}
});

var CBIFlagValue = CBIValue.extend({
	__name__: 'CBI.FlagValue',

	__init__: function() {
		this.super('__init__', arguments);
		this.enabled = '1';
		this.disabled = '0';
		this.default = this.disabled;
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var widget = new ui.Checkbox((cfgvalue != null) ? cfgvalue : this.default, {
			id: this.cbid(section_id),
			value_enabled: this.enabled,
			value_disabled: this.disabled,
			validate: this.getValidator(section_id)
		});

		this.widgets[section_id] = widget;

		return widget.render();
	},

	formvalue: function(section_id) {
		var elem = this.getUIElement(section_id);
		var checked = elem ? elem.isChecked() : false;
		return checked ? this.enabled : this.disabled;
	},

	parse: function(section_id) {
		var fval = this.formvalue(section_id);

		if (!this.isValid(section_id))
			return Promise.reject(new TypeError(_('Option "%s" contains an invalid input value.')
				.replace('%s', function() { return this.option; }.bind(this))));

		if (fval == this.default && (this.optional || this.rmempty))
			return Promise.resolve(this.remove(section_id));

		if (!isEqual(this.cfgvalue(section_id), fval))
			return Promise.resolve(this.write(section_id, fval));

		return Promise.resolve();
	}
});

return baseclass.extend({
	Map: CBIMap,
	NamedSection: CBINamedSection,
	Value: CBIValue,
	ListValue: CBIListValue,
	Flag: CBIFlagValue
});
