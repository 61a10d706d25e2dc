'use strict';
'require baseclass';

/* Stand-in of LuCI's validation module: datatype expressions compiled the
 * same way (name, name(args), nesting), the types the orvik views use with
 * LuCI's rules and messages, and the validator that marks a field
 * 'cbi-input-invalid' and reports 'validation-failure' / '-success'. */

function bytelen(x) {
	return new Blob([ x ]).size;
}

var Validator = baseclass.extend({
	__name__: 'Validation',

	__init__: function(field, type, optional, vfunc, validatorFactory) {
		this.field = field;
		this.optional = optional;
		this.vfunc = vfunc;
		this.vstack = validatorFactory.compile(type);
		this.factory = validatorFactory;
	},

	assert: function(condition, message) {
		if (!condition) {
			this.field.classList.add('cbi-input-invalid');
			this.error = message;
			return false;
		}

		this.field.classList.remove('cbi-input-invalid');
		this.error = null;
		return true;
	},

	apply: function(name, value, args) {
		var func;

		if (typeof(name) === 'function')
			func = name;
		else if (typeof(this.factory.types[name]) === 'function')
			func = this.factory.types[name];
		else
			return false;

		if (value != null)
			this.value = value;

		return func.apply(this, args);
	},

	fail: function(message) {
		this.field.setAttribute('data-tooltip', message);
		this.field.setAttribute('data-tooltip-style', 'error');
		this.field.dispatchEvent(new CustomEvent('validation-failure', {
			bubbles: true,
			detail: { message: message }
		}));
		return false;
	},

	validate: function() {
		this.field.classList.remove('cbi-input-invalid');
		this.value = (this.field.value != null) ? this.field.value : '';
		this.error = null;

		var valid;

		if (this.value.length === 0)
			valid = this.assert(this.optional, _('non-empty value'));
		else
			valid = this.vstack[0].apply(this, this.vstack[1]);

		if (valid !== true)
			return this.fail(_('Expecting: %s').replace('%s', function() { return this.error; }.bind(this)));

		if (typeof(this.vfunc) == 'function')
			valid = this.vfunc(this.value);

		if (valid !== true) {
			this.assert(false, valid);
			return this.fail(valid);
		}

		this.field.removeAttribute('data-tooltip');
		this.field.removeAttribute('data-tooltip-style');
		this.field.dispatchEvent(new CustomEvent('validation-success', { bubbles: true }));
		return true;
	}
});

var ValidatorFactory = baseclass.extend({
	__name__: 'ValidatorFactory',

	create: function(field, type, optional, vfunc) {
		return new Validator(field, type, optional, vfunc, this);
	},

	compile: function(code) {
		var pos = 0, depth = 0, stack = [];

		code += ',';

		for (var i = 0; i < code.length; i++) {
			switch (code.charCodeAt(i)) {
			case 40:
			case 44:
				if (depth <= 0) {
					if (pos < i) {
						var label = code.substring(pos, i).replace(/^[ \t]+/g, '').replace(/[ \t]+$/g, '');

						if (label && !isNaN(label))
							stack.push(parseFloat(label));
						else if (label.match(/^(['"]).*\1$/))
							stack.push(label.replace(/^(['"])(.*)\1$/, '$2'));
						else if (typeof this.types[label] == 'function') {
							stack.push(this.types[label]);
							stack.push(null);
						}
						else
							L.raise('SyntaxError', 'Unhandled token "%s"', label);
					}

					pos = i + 1;
				}

				depth += (code.charCodeAt(i) == 40);
				break;

			case 41:
				if (--depth <= 0) {
					if (typeof stack[stack.length - 2] != 'function')
						L.raise('SyntaxError', 'Argument list follows non-function');

					stack[stack.length - 1] = this.compile(code.substring(pos, i));
					pos = i + 1;
				}
				break;
			}
		}

		return stack;
	},

	parseInteger: function(x) {
		return (/^-?\d+$/.test(x) ? +x : NaN);
	},

	parseDecimal: function(x) {
		return (/^-?\d+(?:\.\d+)?$/.test(x) ? +x : NaN);
	},

	parseIPv4: function(x) {
		if (!x.match(/^(\d+)\.(\d+)\.(\d+)\.(\d+)$/))
			return null;

		if (RegExp.$1 > 255 || RegExp.$2 > 255 || RegExp.$3 > 255 || RegExp.$4 > 255)
			return null;

		return [ +RegExp.$1, +RegExp.$2, +RegExp.$3, +RegExp.$4 ];
	},

	types: {
		string: function() {
			return true;
		},

		integer: function() {
			return this.assert(!isNaN(this.factory.parseInteger(this.value)), _('valid integer value'));
		},

		uinteger: function() {
			return this.assert(this.factory.parseInteger(this.value) >= 0, _('positive integer value'));
		},

		ip4addr: function(nomask) {
			var re = nomask ? /^(\d+\.\d+\.\d+\.\d+)$/ : /^(\d+\.\d+\.\d+\.\d+)(?:\/(\d+\.\d+\.\d+\.\d+)|\/(\d{1,2}))?$/;
			var m = this.value.match(re);

			return this.assert(m && this.factory.parseIPv4(m[1]) &&
				(m[2] ? this.factory.parseIPv4(m[2]) : (m[3] ? (+m[3] <= 32) : true)),
				nomask ? _('valid IPv4 address') : _('valid IPv4 address or network'));
		},

		port: function() {
			var p = this.factory.parseInteger(this.value);
			return this.assert(p >= 0 && p <= 65535, _('valid port value'));
		},

		range: function(min, max) {
			var val = this.factory.parseDecimal(this.value);
			return this.assert(val >= +min && val <= +max,
				_('value between %f and %f').replace('%f', String(min)).replace('%f', String(max)));
		},

		maxlength: function(max) {
			return this.assert(bytelen(this.value) <= +max,
				_('value with at most %d characters').replace('%d', String(max)));
		},

		hostname: function(strict) {
			if (this.value.length <= 253)
				return this.assert(
					(this.value.match(/^[a-zA-Z0-9_]+$/) != null ||
						(this.value.match(/^[a-zA-Z0-9_][a-zA-Z0-9_\-.]*[a-zA-Z0-9]\.?$/) &&
						 this.value.match(/[^0-9.]/))) &&
					(!strict || !this.value.match(/^_/)),
					_('valid hostname'));

			return this.assert(false, _('valid hostname'));
		},

		or: function() {
			var errors = [];

			for (var i = 0; i < arguments.length; i += 2) {
				if (typeof arguments[i] != 'function') {
					if (arguments[i] == this.value)
						return this.assert(true);
					errors.push('"' + arguments[i] + '"');
					i--;
				}
				else if (arguments[i].apply(this, arguments[i + 1])) {
					return this.assert(true);
				}
				else {
					errors.push(this.error);
				}
			}

			return this.assert(false, _('One of the following: %s').replace('%s', '\n - ' + errors.join('\n - ')));
		},

		and: function() {
			for (var i = 0; i < arguments.length; i += 2) {
				if (typeof arguments[i] != 'function') {
					if (arguments[i] != this.value)
						return this.assert(false, '"' + arguments[i] + '"');
					i--;
				}
				else if (!arguments[i].apply(this, arguments[i + 1])) {
					return this.assert(false, this.error);
				}
			}

			return this.assert(true);
		}
	}
});

return ValidatorFactory;
