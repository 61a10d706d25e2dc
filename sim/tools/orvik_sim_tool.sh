# Shared part of the fake platform tools; sourced by each tool with TOOL set.
# Checks ORVIK_SIM_NODE, records the invocation in the node's journal and
# makes the tool fail when $ORVIK_SIM_NODE/fail/$TOOL exists.

if [ -z "${ORVIK_SIM_NODE:-}" ] || [ ! -d "$ORVIK_SIM_NODE" ]; then
    echo "$TOOL: ORVIK_SIM_NODE does not name a simulated node directory" >&2
    exit 2
fi

# One line per invocation, written with a single append: concurrent tools of
# one node never interleave their lines.
orvik_sim_line="$TOOL${*:+ $*}"
printf '%s\n' "$orvik_sim_line" >> "$ORVIK_SIM_NODE/journal"

if [ -e "$ORVIK_SIM_NODE/fail/$TOOL" ]; then
    exit 1
fi
