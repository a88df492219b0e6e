#!/usr/bin/env bash
# The Debian package on this machine, the way docs/operations.md tells an operator to use it: install,
# fill in the environment file, ServidorKorvanta --configure, install again as an upgrade would, start the
# service on its socket, ask for the status page with curl, stop, start it once more binding its own port
# (the socket masked), remove, purge. The database is a throwaway PostgreSQL 15 cluster with the tests'
# schema and sample data, started here the way scripts/demo starts its own.
#
# Where systemd is PID 1 the units are started with systemctl. Elsewhere (a container) the unit's own
# command line runs directly: its User=, Environment=, EnvironmentFile=, WorkingDirectory= and ExecStart=,
# read from the installed unit, without privileges (no new privileges, no capabilities); for the socket,
# systemd-socket-activate binds the socket unit's ListenStream= address (on a free port) and hands the
# listening socket over at the first connection, as systemd does.
#
#   tests/package/package_test.sh [PACKAGE.deb]   default: the newest build/servidor-korvanta_*.deb
#
# Needs root. Exit status 0: passed; 1: failed; 77: skipped (not root, or not a Debian system).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
checkout="$(cd "$here/../.." && pwd)"

readonly PACKAGE=servidor-korvanta
readonly SERVICE_USER=servidor-korvanta
readonly CONFIG_DIR=/etc/servidor-korvanta
readonly ENV_FILE=$CONFIG_DIR/servidor-korvanta.env
readonly SETTINGS_FILE=$CONFIG_DIR/APPSRVKORVANTA.INI
readonly UNIT=/lib/systemd/system/servidor-korvanta.service
readonly SOCKET_UNIT=/lib/systemd/system/servidor-korvanta.socket
readonly SOCKET_DROP_IN=/etc/systemd/system/servidor-korvanta.socket.d
readonly PG_BIN=/usr/lib/postgresql/15/bin
readonly DB_USER=korvanta
readonly DB_PASSWORD=pacote-db-senha
readonly DB_NAME=dbtervanda
readonly AUTH_USER=pacote
readonly AUTH_PASSWORD='s3nh@ do pacote'
readonly PASSWORD_OFFSET=7

if [[ "$(id -u)" != 0 ]]; then
  echo "SKIPPED: the package test installs a package on this machine and needs root."
  exit 77
fi
for tool in dpkg apt-get curl setpriv systemd-analyze systemd-socket-activate fail2ban-client "$PG_BIN/initdb"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is missing (scripts/packages installs what the test needs)."
    exit 77
  fi
done

deb="${1:-}"
if [[ -z "$deb" ]]; then
  deb="$(ls -t "$checkout"/build/${PACKAGE}_*.deb 2>/dev/null | head -n 1 || true)"
fi
if [[ -z "$deb" || ! -f "$deb" ]]; then
  echo "FAILED: no package to test; build it with scripts/package (or give its path)."
  exit 1
fi
deb="$(readlink -f "$deb")"
if [[ -n "$(dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -v not-installed || true)" ]]; then
  echo "FAILED: $PACKAGE is already installed here (or its settings are left); this test would replace them."
  echo "Remove it first if it is a leftover of this test: dpkg --purge $PACKAGE"
  exit 1
fi

work="$(mktemp -d /tmp/korvanta-package-XXXXXX)"
chmod 755 "$work"  # user postgres reaches its data folder inside
pgdata="$work/pgdata"
server_pid=""
installed=false
systemd=false
if [[ -d /run/systemd/system ]]; then systemd=true; fi

fail() {
  echo "FAILED: $*"
  if [[ -f "$work/server.log" ]]; then
    echo "--- server output"
    cat "$work/server.log"
  fi
  if $systemd; then journalctl -u "$PACKAGE" -n 50 --no-pager || true; fi
  exit 1
}
ok() { echo "ok   $*"; }
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local description="$1"
  shift
  if "$@"; then ok "$description"; else fail "$description"; fi
}

cleanup() {
  local status=$?
  set +e
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null
  fi
  if $systemd && $installed; then
    systemctl unmask "$PACKAGE.socket" >/dev/null 2>&1
    systemctl stop "$PACKAGE.socket" "$PACKAGE.service" >/dev/null 2>&1
  fi
  rm -rf "$SOCKET_DROP_IN"
  if $installed; then dpkg --purge "$PACKAGE" >/dev/null 2>&1; fi
  if [[ -f "$pgdata/PG_VERSION" ]]; then
    (cd / && runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$pgdata" -m immediate -w stop >/dev/null 2>&1)
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A port below the range the kernel hands out to outgoing connections: a port one of them holds (the other
# tests make thousands) cannot be bound although nothing listens on it.
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 12000)) || low=32768
  for port in $(shuf -i "10000-$((low - 1))" -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "no free port found"
}

# owner:group and mode of a path, as "root:servidor-korvanta 2750".
owner_mode() { stat -c '%U:%G %a' "$1"; }

# Waits until `command` succeeds, up to 30 s.
wait_for() {
  local attempt
  for attempt in $(seq 60); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  return 1
}

# --- A throwaway PostgreSQL with the farm-management tables and their sample data
db_port="$(free_port)"
echo "Starting a throwaway PostgreSQL on 127.0.0.1:$db_port in $pgdata ..."
install -d -o postgres -g postgres -m 700 "$pgdata"
head -c 24 /dev/urandom | base64 >"$work/superuser-password"
chown postgres "$work/superuser-password"
(cd / && runuser -u postgres -- "$PG_BIN/initdb" -D "$pgdata" -A scram-sha-256 --auth-local=trust -U postgres \
  -E UTF8 --locale=C.UTF-8 --pwfile="$work/superuser-password" >"$work/initdb.log") ||
  fail "initdb: $(cat "$work/initdb.log")"
cat >>"$pgdata/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $db_port
unix_socket_directories = '$pgdata'
CONF
printf 'local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n' >"$pgdata/pg_hba.conf"
(cd / && runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$pgdata" -l "$pgdata/postgres.log" -w -t 60 start >/dev/null) ||
  fail "PostgreSQL did not start: $(tail -n 20 "$pgdata/postgres.log")"
(cd / && runuser -u postgres -- "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$pgdata" -p "$db_port" -U postgres -d postgres \
  -c "create role $DB_USER login password '$DB_PASSWORD'" -c "create database $DB_NAME owner $DB_USER")
for sql in schema.sql sample.sql; do
  PGPASSWORD="$DB_PASSWORD" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -v K="$PASSWORD_OFFSET" -h 127.0.0.1 -p "$db_port" \
    -U "$DB_USER" -d "$DB_NAME" -f "$checkout/tests/sql/$sql" >/dev/null
done
ok "throwaway PostgreSQL with schema and sample data"

# --- Install
echo "Installing $deb ..."
installed=true
if ! DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/install.log" 2>&1; then
  # Missing dependencies: apt-get brings them and finishes the installation.
  DEBIAN_FRONTEND=noninteractive apt-get -f install -y -q >>"$work/install.log" 2>&1 ||
    fail "installation: $(cat "$work/install.log")"
fi
check "package installed" test "$(dpkg-query -W -f='${Status}' "$PACKAGE")" = "install ok installed"
check "binary in /usr/sbin" test "$(command -v ServidorKorvanta)" = /usr/sbin/ServidorKorvanta
check "binary runs (--version)" grep -q '^ServidorKorvanta ' <(ServidorKorvanta --version)
check "every route listed (--routes)" test "$(ServidorKorvanta --routes | grep -c '^GET /v1/index$')" = 1
check "service user is a system user without a login" \
  test "$(getent passwd "$SERVICE_USER" | cut -d: -f6,7)" = "/nonexistent:/usr/sbin/nologin"
check "settings folder root:$SERVICE_USER 2750" test "$(owner_mode "$CONFIG_DIR")" = "root:$SERVICE_USER 2750"
check "environment file root:$SERVICE_USER 640" test "$(owner_mode "$ENV_FILE")" = "root:$SERVICE_USER 640"
check "environment file is a conffile" grep -q "^ $ENV_FILE " <(dpkg-query -W -f='${Conffiles}\n' "$PACKAGE")
check "environment file names every setting, commented out but for the failure lines" \
  test "$(grep -c '^#KORVANTA_' "$ENV_FILE")" -gt 10 -a "$(grep '^KORVANTA_' "$ENV_FILE" || true)" = KORVANTA_FAILURE_LOG=1
check "unit tells systemd when it is ready and alive" \
  test "$(sed -n 's/^\(Type\|WatchdogSec\)=//p' "$UNIT" | tr '\n' ' ')" = "notify 30 "
check "socket unit holds 0.0.0.0:8160 with a queue of 4096 for the service of its name" \
  test "$(sed -n 's/^\(ListenStream\|Backlog\|Accept\)=//p' "$SOCKET_UNIT" | tr '\n' ' ')" = "0.0.0.0:8160 4096 no "
check "service starts its socket first" \
  test "$(grep -c '^\(Wants\|After\)=.*servidor-korvanta\.socket' "$UNIT")" = 2
check "units enabled, the service at multi-user.target, the socket at sockets.target" \
  test -L /etc/systemd/system/multi-user.target.wants/servidor-korvanta.service \
  -a -L /etc/systemd/system/sockets.target.wants/servidor-korvanta.socket
check "fail2ban filter and jail installed as conffiles" \
  test "$(dpkg-query -W -f='${Conffiles}\n' "$PACKAGE" | grep -c '^ /etc/fail2ban/')" = 2
# fail2ban reads the jail as its service would start it: the filter found, the journal backend usable.
# (Debian's own sshd jail is left out: this machine has no sshd log for it.)
cp -r /etc/fail2ban "$work/fail2ban"
rm -f "$work/fail2ban/jail.d/defaults-debian.conf"
if ! fail2ban-client -c "$work/fail2ban" -d >"$work/fail2ban.log" 2>&1; then
  fail "fail2ban-client -d: $(cat "$work/fail2ban.log")"
fi
check "fail2ban loads the jail on the journal with the shipped filter" \
  grep -q "'add', 'servidor-korvanta', 'systemd'" "$work/fail2ban.log"
check "fail2ban's configuration test passes with the jail" fail2ban-client -c "$work/fail2ban" -t
# Both units as systemd reads them (works without systemd as PID 1): a missing binary or a socket without
# its service fail it; unknown keys and bad values are only reported, hence nothing may be printed.
if ! systemd-analyze verify "$UNIT" "$SOCKET_UNIT" >"$work/verify.log" 2>&1; then
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi
check "units pass systemd-analyze verify, silently" test ! -s "$work/verify.log"
if $systemd; then
  check "neither started before it is configured" \
    test "$(systemctl is-active "$PACKAGE.socket" "$PACKAGE.service" | grep -c '^active$' || true)" = 0
fi

# --- Configure, as docs/operations.md says
http_port="$(free_port)"
socket_port="$(free_port)"
while [[ "$socket_port" == "$http_port" ]]; do socket_port="$(free_port)"; done
cat >>"$ENV_FILE" <<ENV
KORVANTA_AUTH_USER=$AUTH_USER
KORVANTA_AUTH_PASSWORD=$AUTH_PASSWORD
KORVANTA_DB_USER=$DB_USER
KORVANTA_DB_PASSWORD_FILE=$CONFIG_DIR/db-password
KORVANTA_DB_PORT=$db_port
KORVANTA_PASSWORD_OFFSET=$PASSWORD_OFFSET
ENV
install -o root -g "$SERVICE_USER" -m 640 /dev/null "$CONFIG_DIR/db-password"
echo "$DB_PASSWORD" >"$CONFIG_DIR/db-password"
# As root, from a login shell's plain environment: the package's binary knows its settings folder.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ServidorKorvanta --configure --host 127.0.0.1 --database "$DB_NAME" \
  >"$work/configure.log" 2>&1 || fail "--configure: $(cat "$work/configure.log")"
check "--configure wrote $SETTINGS_FILE, root:$SERVICE_USER 640" \
  test "$(owner_mode "$SETTINGS_FILE")" = "root:$SERVICE_USER 640"
# Another HTTP port is set by editing PARAM03.
sed -i "s/^PARAM03=.*/PARAM03=$http_port/" "$SETTINGS_FILE"
check "edited settings file keeps its owner and mode" test "$(owner_mode "$SETTINGS_FILE")" = "root:$SERVICE_USER 640"

# --- An upgrade (the same package again) keeps the settings
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/upgrade.log" 2>&1 || fail "upgrade: $(cat "$work/upgrade.log")"
check "upgrade keeps the edited environment file" grep -q "^KORVANTA_AUTH_USER=$AUTH_USER\$" "$ENV_FILE"
check "upgrade keeps owners and modes" \
  test "$(owner_mode "$ENV_FILE") $(owner_mode "$SETTINGS_FILE")" = "root:$SERVICE_USER 640 root:$SERVICE_USER 640"
check "upgrade keeps the settings file" grep -q "^PARAM03=$http_port\$" "$SETTINGS_FILE"

# --- Start: the socket unit holds the port and hands it to the server, then the server binds PARAM03 itself
# (the socket masked). Under the socket another port than PARAM03 is served: the socket decides.
unit_value() { sed -n "s/^$1=//p" "$2"; }
if ! $systemd; then
  # The unit's command line, run the way systemd would run it.
  environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  user="$(unit_value User "$UNIT")"
  environment+=(USER="$user" LOGNAME="$user" HOME=/nonexistent SHELL=/usr/sbin/nologin)
  while read -r assignment; do
    if [[ -n "$assignment" ]]; then environment+=("$assignment"); fi
  done < <(unit_value Environment "$UNIT" | tr ' ' '\n')
  # The environment file after Environment=, as systemd reads them: its values win.
  env_file="$(unit_value EnvironmentFile "$UNIT")"
  while IFS= read -r line; do
    if [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then environment+=("$line"); fi
  done <"${env_file#-}"
  read -r -a exec_start <<<"$(unit_value ExecStart "$UNIT")"
  command=(setpriv --reuid="$user" --regid="$(unit_value Group "$UNIT")" --init-groups
    --no-new-privs --inh-caps=-all --bounding-set=-all "${exec_start[@]}")
  listen="$(unit_value ListenStream "$SOCKET_UNIT")"
fi

# The status page through PORT, with curl (at most 30 s: a server that never accepts fails the test).
status_page() {
  curl -sS -m 30 -o "$work/page" -w '%{http_code}' -u "$AUTH_USER:$AUTH_PASSWORD" "http://127.0.0.1:$1/v1/index"
}

# start_server socket|port: the server started on the socket unit's socket (on $socket_port) or binding
# PARAM03 ($http_port) itself; sets port.
start_server() {
  local mode="$1"
  if [[ "$mode" == socket ]]; then port="$socket_port"; else port="$http_port"; fi
  : >"$work/server.log"
  if $systemd; then
    if [[ "$mode" == socket ]]; then
      # The operator's way to another port: a drop-in resets ListenStream= and names the new address.
      mkdir -p "$SOCKET_DROP_IN"
      printf '[Socket]\nListenStream=\nListenStream=0.0.0.0:%s\n' "$socket_port" >"$SOCKET_DROP_IN/port.conf"
    else
      systemctl mask "$PACKAGE.socket" >/dev/null
    fi
    systemctl daemon-reload
    # The upgrade above started socket and server on the package's port: a new ListenStream= takes effect
    # when the socket restarts (the server with it).
    if [[ "$mode" == socket ]]; then systemctl restart "$PACKAGE.socket" || fail "systemctl restart $PACKAGE.socket"; fi
    systemctl start "$PACKAGE" || fail "systemctl start"
    server_pid="$(systemctl show -p MainPID --value "$PACKAGE")"
    wait_for status_page "$port" || fail "no status page on port $port"
    return
  fi
  if [[ "$mode" == socket ]]; then
    # systemd-socket-activate binds the address, hands the socket over as descriptor 3 (LISTEN_FDS,
    # LISTEN_PID) at the first connection and becomes the server; it passes on only what -E names.
    local activate=(systemd-socket-activate -l "${listen%:*}:$socket_port")
    local assignment
    for assignment in "${environment[@]}"; do activate+=(-E "$assignment"); done
    (cd "$(unit_value WorkingDirectory "$UNIT")" && exec env -i "${activate[@]}" "${command[@]}") \
      </dev/null >"$work/server.log" 2>&1 &
    server_pid=$!
    bound() { grep -q "Listening on .*:$socket_port" "$work/server.log" || ! kill -0 "$server_pid"; }
    wait_for bound || true
    kill -0 "$server_pid" 2>/dev/null || fail "systemd-socket-activate ended: $(cat "$work/server.log")"
    # This first request arrives before the server runs: it waits in the socket's queue, starts the server
    # and is answered by it.
    wait_for status_page "$port" || fail "no status page through the handed-over socket on port $port"
  else
    (cd "$(unit_value WorkingDirectory "$UNIT")" && exec env -i "${environment[@]}" "${command[@]}") \
      </dev/null >"$work/server.log" 2>&1 &
    server_pid=$!
  fi
  serving() { grep -q "Servidor está rodando na porta $port" "$work/server.log" || ! kill -0 "$server_pid"; }
  wait_for serving || true
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended at start-up"
  check "runs as $user, without new privileges or capabilities" \
    grep -q "^NoNewPrivs:[[:space:]]*1" "/proc/$server_pid/status"
  test "$(awk '/^Uid:/ {print $2}' "/proc/$server_pid/status")" = "$(id -u "$user")" || fail "not running as $user"
  test "$(awk '/^CapBnd:/ {print $2}' "/proc/$server_pid/status")" = 0000000000000000 || fail "capabilities left"
  wait_for status_page "$port" || fail "no status page on port $port"
}

# stop_server: SIGTERM (systemctl stop), exit status 0 and the console line.
stop_server() {
  if $systemd; then
    systemctl stop "$PACKAGE.socket" "$PACKAGE.service"
    check "stopped" test "$(systemctl is-active "$PACKAGE.service" || true)" != active
    server_pid=""
    return
  fi
  kill -TERM "$server_pid"
  local exit_status=0
  wait "$server_pid" || exit_status=$?
  server_pid=""
  check "SIGTERM stops it with exit status 0" test "$exit_status" = 0
  check "it says so" grep -q "Servidor parou de rodar na porta $port" "$work/server.log"
}

if $systemd; then
  failure_line() { journalctl -u "$PACKAGE" --no-pager | grep -q 'failure method=GET route=/v1/acesso/usuario/:codusu'; }
else
  failure_line() { grep -q 'failure method=GET route=/v1/acesso/usuario/:codusu' "$work/server.log"; }
fi
port_closed() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_server socket
check "the socket's port is served, not PARAM03's" \
  grep -q "Servidor está rodando na porta $socket_port" <(if $systemd; then journalctl -u "$PACKAGE" --no-pager; else cat "$work/server.log"; fi)
check "nothing listens on PARAM03's port" port_closed "$http_port"
check "status page answers 200" test "$(status_page "$port")" = 200
check "status page says the server is up" grep -q 'Servidor de Aplicação Korvanta Mobile está ativo !' "$work/page"
check "no credentials: 401" \
  test "$(curl -sS -m 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v1/index")" = 401
farms="$(curl -sS -m 30 -u "$AUTH_USER:$AUTH_PASSWORD" "http://127.0.0.1:$port/v1/fazenda")"
check "a list from the database (the login from the environment file)" grep -q '"numcompeso":1' <<<"$farms"
check "a failed request: 500" test "$(curl -sS -m 30 -o /dev/null -w '%{http_code}' -u "$AUTH_USER:$AUTH_PASSWORD" \
  "http://127.0.0.1:$port/v1/acesso/usuario/abc")" = 500
wait_for failure_line || fail "no failure line for the failed request"
if $systemd; then
  socket_since="$(systemctl show -p ActiveEnterTimestampMonotonic --value "$PACKAGE.socket")"
  systemctl restart "$PACKAGE.service" || fail "systemctl restart $PACKAGE.service"
  check "a restart of the service keeps its socket bound" \
    test "$(systemctl show -p ActiveEnterTimestampMonotonic --value "$PACKAGE.socket")" = "$socket_since"
  check "status page answers 200 after the restart" test "$(status_page "$port")" = 200
fi
stop_server
check "the port is free once socket and server are stopped" port_closed "$socket_port"

start_server port
check "status page answers 200 on PARAM03's port" test "$(status_page "$port")" = 200
stop_server
if $systemd; then
  systemctl unmask "$PACKAGE.socket" >/dev/null
  rm -rf "$SOCKET_DROP_IN"
  systemctl daemon-reload
fi

# --- Remove, then purge
DEBIAN_FRONTEND=noninteractive dpkg --remove "$PACKAGE" >"$work/remove.log" 2>&1 || fail "remove: $(cat "$work/remove.log")"
check "remove takes the binary" test ! -e /usr/sbin/ServidorKorvanta
check "remove keeps the settings and the user" test -f "$ENV_FILE" -a -f "$SETTINGS_FILE" -a -n "$(getent passwd "$SERVICE_USER")"
check "remove masks both units" test "$(readlink /etc/systemd/system/servidor-korvanta.socket)" = /dev/null \
  -a "$(readlink /etc/systemd/system/servidor-korvanta.service)" = /dev/null
DEBIAN_FRONTEND=noninteractive dpkg --purge "$PACKAGE" >"$work/purge.log" 2>&1 || fail "purge: $(cat "$work/purge.log")"
installed=false
rm -f "$CONFIG_DIR/db-password"  # the operator's own file; purge leaves it, so the folder stays too
rmdir "$CONFIG_DIR" 2>/dev/null || true
check "purge takes the settings file" test ! -e "$SETTINGS_FILE" -a ! -e "$ENV_FILE"
check "purge takes the user and the group" test -z "$(getent passwd "$SERVICE_USER")$(getent group "$SERVICE_USER")"
check "purge takes the units' state" test ! -e /etc/systemd/system/multi-user.target.wants/servidor-korvanta.service \
  -a ! -e /etc/systemd/system/sockets.target.wants/servidor-korvanta.socket \
  -a ! -e /etc/systemd/system/servidor-korvanta.socket -a ! -e /etc/systemd/system/servidor-korvanta.service
echo "PASSED: package test ($deb, $($systemd && echo 'systemd' || echo 'the unit command line run directly'))"
