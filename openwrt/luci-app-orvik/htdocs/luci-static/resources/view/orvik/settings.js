'use strict';
'require view';
'require form';
'require tools.widgets as widgets';

/* Services > Orvik: /etc/config/orvik. Each option accepts exactly what the
 * init script's rules accept under OpenWrt's validate_data (numbers in
 * plain decimal digits, no sign, no leading zero; an IPv4 address in dotted
 * decimal; a device name as its `hostname` rule reads one); an empty option
 * is the rule's default, as the placeholder says. Save & Apply commits
 * through rpcd, whose config change reloads the service. */

/* A whole number in decimal digits within one of `ranges`; else the message. */
function decimal(ranges, expecting) {
	return function(section_id, value) {
		if (value == null || value === '')
			return true;

		if (/^(0|[1-9][0-9]{0,5})$/.test(value) && ranges.some(function(r) { return +value >= r[0] && +value <= r[1]; }))
			return true;

		return _('Expecting: %s').format(expecting);
	};
}

/* Four numbers 0 to 255 in decimal digits, as inet_pton reads an IPv4 address. */
function dottedDecimal(section_id, value) {
	if (value == null || value === '')
		return true;

	var octet = '(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])';

	if (new RegExp('^' + octet + '\\.' + octet + '\\.' + octet + '\\.' + octet + '$').test(value))
		return true;

	return _('Expecting: %s').format(_('an IPv4 address, four numbers 0 to 255 without leading zeros'));
}

/* A device name as the service's rule takes it: letters, digits, "_" and
 * "-", in labels separated by single dots, at most 15 characters. */
function deviceName(section_id, value) {
	if (value == null || value === '')
		return true;

	if (value.length <= 15 && /^[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*$/.test(value))
		return true;

	return _('Expecting: %s').format(_('a network device name: letters, digits, "_", "-" and single dots, at most 15 characters'));
}

return view.extend({
	render: function() {
		var m, s, o;

		m = new form.Map('orvik', _('Orvik'),
			_('Smart-antenna control of the mesh backhaul. A node runs the coordinator only when it is the mesh\'s root node; every node runs the slave. An empty field takes the default shown in it.'));

		s = m.section(form.NamedSection, 'coordinator', 'coordinator', _('Coordinator'));
		s.addremove = false;

		o = s.option(form.Flag, 'root', _('Root node'),
			_('Run the coordinator here: discovery, training and pattern pushes for the whole mesh. On one node of the mesh only.'));
		o.rmempty = false;
		o.default = '0';

		o = s.option(form.Value, 'broadcast_address', _('Broadcast address'),
			_('IPv4 address the discovery queries go to: the LAN\'s broadcast address.'));
		o.datatype = 'ip4addr(1)';
		o.validate = dottedDecimal;
		o.placeholder = '192.168.1.255';

		o = s.option(form.Value, 'broadcast_port', _('Broadcast port'),
			_('UDP port of the discovery queries. Changing it restarts the coordinator.'));
		o.datatype = 'uinteger';
		o.validate = decimal([ [ 1, 65535 ] ], _('1 to 65535'));
		o.placeholder = '12101';

		o = s.option(form.Value, 'training_start_hour', _('Training hour'),
			_('Local hour (0 to 23) at which the whole mesh is retrained every day; 0 is midnight.'));
		o.datatype = 'uinteger';
		o.validate = decimal([ [ 0, 23 ] ], _('0 to 23'));
		o.placeholder = '0';

		o = s.option(form.Value, 'training_frequency_minutes', _('Training period'),
			_('Minutes between retrainings after the daily one; 0 for none.'));
		o.datatype = 'uinteger';
		o.validate = decimal([ [ 0, 0 ], [ 5, 1380 ] ], _('0, or 5 to 1380'));
		o.placeholder = '0';

		o = s.option(form.Value, 'training_confirm_windows', _('Confirmation windows'),
			_('Most extra windows a pair may take where its sweep leaves doubt (0 to 16); 0 for the sweep alone. Still links take none or few; where links fade 8 makes the choice steadier.'));
		o.datatype = 'uinteger';
		o.validate = decimal([ [ 0, 16 ] ], _('0 to 16'));
		o.placeholder = '8';

		s = m.section(form.NamedSection, 'slave', 'slave', _('This node'));
		s.addremove = false;

		o = s.option(form.ListValue, 'role', _('Role'),
			_('How many backhaul interfaces this node reports.'));
		o.value('0', _('One backhaul interface'));
		o.value('1', _('Two backhaul interfaces'));
		o.default = '0';
		o.rmempty = false;

		o = s.option(widgets.DeviceSelect, 'orvik_lan_ifname', _('LAN interface'),
			_('The LAN bridge whose IPv4 address is this node\'s address (default br-lan).'));
		o.noaliases = true;
		o.validate = deviceName;

		return m.render();
	}
});
