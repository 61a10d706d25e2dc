# Stand-in for /lib/functions/procd.sh: the calls an init script makes
# between procd_open_service and procd_close_service become one "service set"
# message to procd (ubus call service set), as the real file builds it with
# jshn; procd_kill asks procd to delete the service. With $PROCD_LOG set,
# each call is also recorded there, one line each. Without $UBUS_SOCKET the
# message is only recorded.

_procd_standin=${_procd_standin:-$(dirname "$0")}

procd_record() {
	[ -n "$PROCD_LOG" ] && printf '%s\n' "$*" >> "$PROCD_LOG"
	if [ -n "$_procd_calls" ]; then
		local IFS
		IFS=$(printf '\037')
		printf '%s\n' "$*" >> "$_procd_calls"
	fi
	return 0
}

procd_open_service() {
	_procd_calls=$(mktemp)
	procd_record procd_open_service "$@"
}

procd_close_service() {
	# As the real one: the service's triggers and validation rules go into
	# the same message.
	type service_triggers > /dev/null 2>&1 && service_triggers
	procd_record procd_close_service "$@"
	if [ -n "$UBUS_SOCKET" ]; then
		# Built and sent in one step ("ubus call service set MESSAGE").
		python3 "$_procd_standin/openwrt_standin.py" service-set < "$_procd_calls" > /dev/null
	fi
	rm -f "$_procd_calls"
	_procd_calls=
}

procd_open_instance() { procd_record procd_open_instance "$@"; }
procd_close_instance() { procd_record procd_close_instance "$@"; }
procd_set_param() { procd_record procd_set_param "$@"; }
procd_append_param() { procd_record procd_append_param "$@"; }
procd_add_reload_trigger() { procd_record procd_add_reload_trigger "$@"; }

procd_add_validation() {
	procd_record procd_add_validation "$@"
	# The rules are described by calling the function without a section.
	"$@"
}

procd_kill() {
	procd_record procd_kill "$@"
	if [ -n "$UBUS_SOCKET" ]; then
		if [ -n "$2" ]; then
			ubus call service delete "{\"name\":\"$1\",\"instance\":\"$2\"}" > /dev/null
		else
			ubus call service delete "{\"name\":\"$1\"}" > /dev/null
		fi
	fi
}

# As the real procd.sh: validate_data prints the section's options as shell
# assignments (the default for an unset or bad value) and complains about each
# bad value on standard error.
uci_validate_section() {
	local _package="$1"
	local _type="$2"
	local _name="$3"
	local _result
	local _error
	shift; shift; shift
	_result=$(validate_data "$_package" "$_type" "$_name" "$@" 2> /dev/null)
	_error=$?
	eval "$_result"
	[ "$_error" = "0" ] || validate_data "$_package" "$_type" "$_name" "$@" 1> /dev/null
	return $_error
}

uci_load_validate() {
	local _package="$1"
	local _type="$2"
	local _name="$3"
	local _function="$4"
	local _option
	local _result
	shift; shift; shift; shift
	for _option in "$@"; do
		eval "local ${_option%%:*}"
	done
	uci_validate_section "$_package" "$_type" "$_name" "$@"
	_result=$?
	[ -n "$_function" ] || return $_result
	eval "$_function \"\$_name\" \"\$_result\""
}
