# Stand-in for /lib/functions.sh: config_load reads a UCI file from
# $UCI_CONFIG_DIR (sections "config TYPE 'NAME'", "option KEY 'VALUE'"),
# config_get and config_get_bool read what it stored.

config_load() {
	local line keyword name value section=""
	while IFS= read -r line || [ -n "$line" ]; do
		line=$(printf '%s' "$line" | sed -e 's/^[[:space:]]*//')
		case "$line" in
			'#'*|'') continue ;;
		esac
		keyword=${line%% *}
		line=${line#"$keyword"}
		line=$(printf '%s' "$line" | sed -e 's/^[[:space:]]*//')
		case "$keyword" in
			config)
				section=$(printf '%s' "${line#* }" | sed -e "s/^'\\(.*\\)'\$/\\1/")
				;;
			option)
				name=${line%% *}
				value=${line#"$name"}
				value=$(printf '%s' "$value" | sed -e 's/^[[:space:]]*//' -e "s/^'\\(.*\\)'\$/\\1/" -e 's/^"\(.*\)"$/\1/')
				eval "CONFIG_${section}_${name}=\$value"
				;;
		esac
	done < "$UCI_CONFIG_DIR/$1"
}

# Names local to these functions start with "_cg_", so that they never hide
# the caller's variable of the same name.
config_get() {
	local _cg_set _cg_value
	eval "_cg_set=\${CONFIG_${2}_${3}+x}"
	if [ -n "$_cg_set" ]; then
		eval "_cg_value=\$CONFIG_${2}_${3}"
	else
		_cg_value=$4
	fi
	eval "$1=\$_cg_value"
}

config_get_bool() {
	local _cg_bool
	config_get _cg_bool "$2" "$3" "$4"
	case "$_cg_bool" in
		1|on|true|yes|enabled) _cg_bool=1 ;;
		*) _cg_bool=0 ;;
	esac
	eval "$1=\$_cg_bool"
}
