# Stand-in for /lib/functions/procd.sh: records each call, one line each.

procd_record() {
	printf '%s\n' "$*" >> "$PROCD_LOG"
}

procd_open_service() { procd_record procd_open_service "$@"; }
procd_close_service() { procd_record procd_close_service "$@"; }
procd_open_instance() { procd_record procd_open_instance "$@"; }
procd_close_instance() { procd_record procd_close_instance "$@"; }
procd_set_param() { procd_record procd_set_param "$@"; }
procd_append_param() { procd_record procd_append_param "$@"; }
procd_add_reload_trigger() { procd_record procd_add_reload_trigger "$@"; }
procd_kill() { procd_record procd_kill "$@"; }
