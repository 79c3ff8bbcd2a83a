#!/usr/bin/env bash
# Runs setup_debian.sh against stand-ins for dpkg-query, apt-get, id and sudo, over a table of
# machines: which user runs it and whether sudo is there, which packages dpkg reports missing or
# only configured, whether apt-get fails, and the apt-get calls (with the user and the
# DEBIAN_FRONTEND each ran with), standard error and exit status the set-up must show. Exit status
# 0 when every row holds.
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The stand-ins, in a directory that is the script's whole PATH together with the few real tools
# it runs, so that a real sudo, apt-get or dpkg-query of this machine is never found. dpkg-query
# reports every package installed except those in FAKE_MISSING (not known) and FAKE_CONFIG_ONLY
# (removed, its configuration kept); id -u prints FAKE_UID; apt-get logs its arguments with the
# user and the DEBIAN_FRONTEND it sees, and exits with FAKE_APT_STATUS.
mkdir -p "$scratch/bin" "$scratch/sudo"
for tool in bash env grep; do
  ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
cat >"$scratch/bin/dpkg-query" <<'STANDIN'
#!/usr/bin/env bash
package="${!#}"
case " $FAKE_MISSING " in *" $package "*) exit 1 ;; esac
case " $FAKE_CONFIG_ONLY " in *" $package "*) printf 'deinstall ok config-files'; exit 0 ;; esac
printf 'install ok installed'
STANDIN
cat >"$scratch/bin/id" <<'STANDIN'
#!/usr/bin/env bash
[ "$*" = -u ] || { echo "stand-in id: only -u is known" >&2; exit 2; }
echo "$FAKE_UID"
STANDIN
cat >"$scratch/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
echo "apt-get $* (uid $(id -u), DEBIAN_FRONTEND=${DEBIAN_FRONTEND-unset})" >>"$FAKE_APT_LOG"
exit "$FAKE_APT_STATUS"
STANDIN
# sudo, in a directory of its own that a row puts on PATH or leaves off. Like a real sudo under
# its default env_reset it runs the command as root in a fresh environment: the caller's
# variables, DEBIAN_FRONTEND among them, do not reach the command, and leading VAR=value words are
# not taken as settings (a policy may refuse them), so only env on the command line carries one.
# The stand-ins' own variables stand for the machine and pass.
cat >"$scratch/sudo/sudo" <<'STANDIN'
#!/usr/bin/env bash
echo "sudo" >>"$FAKE_APT_LOG"
exec env -i PATH="$PATH" FAKE_UID=0 FAKE_APT_LOG="$FAKE_APT_LOG" \
  FAKE_APT_STATUS="$FAKE_APT_STATUS" "$@"
STANDIN
chmod +x "$scratch/bin/"{dpkg-query,id,apt-get} "$scratch/sudo/sudo"

failures=0

# row NAME USER MISSING CONFIG_ONLY APT_STATUS EXPECTED_STATUS EXPECTED_CALLS [EXPECTED_STDERR]
# USER is root or user (uid 1000), each alone or with sudo on PATH: root, root+sudo, user,
# user+sudo. The script runs in an environment of the row's alone, so that a DEBIAN_FRONTEND of
# whoever runs the test cannot stand in for the script's own.
row() {
  local name=$1 user=$2 missing=$3 config_only=$4 apt_status=$5 expected_status=$6
  local expected_calls=$7 expected_stderr=${8-}
  local log="$scratch/$name.log" uid path="$scratch/bin"
  case $user in root*) uid=0 ;; *) uid=1000 ;; esac
  case $user in *+sudo) path="$scratch/sudo:$path" ;; esac
  : >"$log"
  env -i PATH="$path" FAKE_UID=$uid FAKE_MISSING="$missing" FAKE_CONFIG_ONLY="$config_only" \
    FAKE_APT_STATUS="$apt_status" FAKE_APT_LOG="$log" \
    "$scratch/bin/bash" "$here/setup_debian.sh" >/dev/null 2>"$scratch/$name.stderr"
  local status=$?
  local calls stderr
  calls=$(<"$log")
  stderr=$(<"$scratch/$name.stderr")
  if [ "$status" != "$expected_status" ] || [ "$calls" != "$expected_calls" ] ||
    [ "$stderr" != "$expected_stderr" ]; then
    echo "FAIL $name: status $status (expected $expected_status), apt-get calls:" >&2
    echo "${calls:-(none)}" >&2
    echo "expected:" >&2
    echo "${expected_calls:-(none)}" >&2
    echo "standard error:" >&2
    echo "${stderr:-(none)}" >&2
    echo "expected:" >&2
    echo "${expected_stderr:-(none)}" >&2
    failures=$((failures + 1))
  fi
}

install="install -y --no-install-recommends"
as_root="(uid 0, DEBIAN_FRONTEND=noninteractive)"

# Catches an update run, or root asked for, before knowing anything is missing: it needs root and a
# network.
row nothing_missing user "" "" 0 0 ""
# Catches installing the whole list, or missing what dpkg does not know; apt-get run as another
# user directly, and DEBIAN_FRONTEND set for sudo rather than through it (sudo does not pass the
# caller's environment on).
row two_missing user+sudo "libgtest-dev clang" "" 0 0 "sudo
apt-get update $as_root
sudo
apt-get $install libgtest-dev clang $as_root"
# Catches a check of dpkg-query's exit status alone, which is 0 for a removed package.
row removed_package_kept_configuration user+sudo "" "libgcc-12-dev" 0 0 "sudo
apt-get update $as_root
sudo
apt-get $install libgcc-12-dev $as_root"
# Catches a set-up that ignores a failed apt-get and lets the tests run without their packages.
row apt_get_fails user+sudo "clang-format" "" 100 100 "sudo
apt-get update $as_root"
# Catches an inverted root test (root refused for want of sudo) and a DEBIAN_FRONTEND left to the
# caller's environment, where a question of a package's configuration would stop an unattended
# install.
row root_without_sudo root "clang" "" 0 0 "apt-get update $as_root
apt-get $install clang $as_root"
# Catches root sent through sudo when sudo is there, which a machine's policy may not allow.
row root_with_sudo root+sudo "clang" "" 0 0 "apt-get update $as_root
apt-get $install clang $as_root"
# Catches a set-up that tries apt-get as another user without sudo instead of saying what to do.
row user_without_sudo user "clang" "" 0 1 "" \
  "setup_debian.sh: run as root to install the missing packages: clang"

if ((failures)); then
  exit 1
fi
echo "setup_debian.sh: every row holds"
