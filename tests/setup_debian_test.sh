#!/usr/bin/env bash
# Runs setup_debian.sh against stand-ins for dpkg-query, apt-get and sudo, over a table of
# machines: which packages dpkg reports missing or only configured, whether apt-get fails, and
# the apt-get calls and exit status the set-up must show. Exit status 0 when every row holds.
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The stand-ins. dpkg-query reports every package installed except those in FAKE_MISSING (not
# known) and FAKE_CONFIG_ONLY (removed, its configuration kept); apt-get logs its arguments and
# exits with FAKE_APT_STATUS; sudo runs its command, for a run by another user than root.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
package="${!#}"
case " $FAKE_MISSING " in *" $package "*) exit 1 ;; esac
case " $FAKE_CONFIG_ONLY " in *" $package "*) printf 'deinstall ok config-files'; exit 0 ;; esac
printf 'install ok installed'
EOF
cat >"$scratch/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_APT_LOG"
exit "$FAKE_APT_STATUS"
EOF
cat >"$scratch/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
chmod +x "$scratch/bin/"*

failures=0

# row NAME MISSING CONFIG_ONLY APT_STATUS EXPECTED_STATUS EXPECTED_APT_CALLS
row() {
  local name=$1 missing=$2 config_only=$3 apt_status=$4 expected_status=$5 expected_calls=$6
  local log="$scratch/$name.log"
  : >"$log"
  PATH="$scratch/bin:$PATH" FAKE_MISSING=$missing FAKE_CONFIG_ONLY=$config_only \
    FAKE_APT_STATUS=$apt_status FAKE_APT_LOG=$log bash "$here/setup_debian.sh" >/dev/null 2>&1
  local status=$?
  local calls
  calls=$(cat "$log")
  if [ "$status" != "$expected_status" ] || [ "$calls" != "$expected_calls" ]; then
    echo "FAIL $name: status $status (expected $expected_status), apt-get calls:" >&2
    echo "${calls:-(none)}" >&2
    echo "expected:" >&2
    echo "${expected_calls:-(none)}" >&2
    failures=$((failures + 1))
  fi
}

install_line="apt-get install -y --no-install-recommends"

# Catches an update run before knowing anything is missing: it needs root and a network.
row nothing_missing "" "" 0 0 ""
# Catches installing the whole list, or missing what dpkg does not know.
row two_missing "libgtest-dev clang" "" 0 0 "apt-get update
$install_line libgtest-dev clang"
# Catches a check of dpkg-query's exit status alone, which is 0 for a removed package.
row removed_package_kept_configuration "" "libgcc-12-dev" 0 0 "apt-get update
$install_line libgcc-12-dev"
# Catches a set-up that ignores a failed apt-get and lets the tests run without their packages.
row apt_get_fails "clang-format" "" 100 100 "apt-get update"

if ((failures)); then
  exit 1
fi
echo "setup_debian.sh: every row holds"
