'use strict';
'require view';
'require form';

/* Services > Orvik: /etc/config/orvik. The datatypes are the ones the init
 * script validates, so LuCI refuses what the service would refuse; Save &
 * Apply commits through rpcd, whose config change reloads the service. */

return view.extend({
	render: function() {
		var m, s, o;

		m = new form.Map('orvik', _('Orvik'),
			_('Smart-antenna control of the mesh backhaul. A node runs the coordinator only when it is the mesh\'s root node; every node runs the slave.'));

		s = m.section(form.NamedSection, 'coordinator', 'coordinator', _('Coordinator'));
		s.addremove = false;

		o = s.option(form.Flag, 'root', _('Root node'),
			_('Run the coordinator here: discovery, training and pattern pushes for the whole mesh. On one node of the mesh only.'));
		o.rmempty = false;
		o.default = '0';

		o = s.option(form.Value, 'broadcast_address', _('Broadcast address'),
			_('IPv4 address the discovery queries go to: the LAN\'s broadcast address.'));
		o.datatype = 'ip4addr(1)';
		o.placeholder = '192.168.1.255';
		o.rmempty = false;

		o = s.option(form.Value, 'broadcast_port', _('Broadcast port'),
			_('UDP port of the discovery queries. Changing it restarts the coordinator.'));
		o.datatype = 'and(port,range(1,65535))';
		o.placeholder = '12101';
		o.rmempty = false;

		o = s.option(form.Value, 'training_start_hour', _('Training hour'),
			_('Local hour (0 to 23) of the daily full retraining.'));
		o.datatype = 'and(uinteger,range(0,23))';
		o.placeholder = '0';
		o.rmempty = false;

		o = s.option(form.Value, 'training_frequency_minutes', _('Training period'),
			_('Minutes between retrainings; 0 for none.'));
		o.datatype = 'and(uinteger,or(range(0,0),range(5,1380)))';
		o.placeholder = '0';
		o.rmempty = false;

		o = s.option(form.Value, 'training_confirm_windows', _('Confirmation windows'),
			_('Most extra windows a pair may take where its sweep leaves doubt (0 to 16); 0 for the sweep alone. Still links take none or few; where links fade 8 makes the choice steadier.'));
		o.datatype = 'and(uinteger,range(0,16))';
		o.placeholder = '8';
		o.rmempty = false;

		s = m.section(form.NamedSection, 'slave', 'slave', _('This node'));
		s.addremove = false;

		o = s.option(form.ListValue, 'role', _('Role'),
			_('How many backhaul interfaces this node reports.'));
		o.value('0', _('One backhaul interface'));
		o.value('1', _('Two backhaul interfaces'));
		/* The two choices are the range(0,1) the init script takes. */
		o.default = '0';
		o.rmempty = false;

		o = s.option(form.Value, 'orvik_lan_ifname', _('LAN interface'),
			_('The LAN bridge whose IPv4 address is this node\'s address.'));
		o.datatype = 'and(hostname,maxlength(15))';
		o.placeholder = 'br-lan';
		o.rmempty = false;

		return m.render();
	}
});
