# Shared by the install-deps scripts, which source it.

# Sets `missing` to those of the named packages that are not installed.
find_missing() {
    missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
}

# Runs the calling script again as root through sudo, or says what is missing
# and fails. Arguments: the script's path and its own arguments.
become_root_or_explain() {
    local script=$1
    shift
    [ "$(id -u)" -eq 0 ] && return 0
    if command -v sudo >/dev/null 2>&1; then
        exec sudo "$script" "$@"
    fi
    echo "$(basename "$script" .sh): missing packages: ${missing[*]}" >&2
    echo "$(basename "$script" .sh): run this script as root (or install them yourself)" >&2
    exit 1
}

# Other jobs on this machine may run apt at the same time: take turns.
take_apt_turn() {
    exec 9>/tmp/vantor-apt.lock
    flock 9
}
