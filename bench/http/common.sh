#!/usr/bin/env bash
# Sourced by scripts/bench and scripts/scale-demo: a throwaway PostgreSQL 15, PgBouncer in transaction
# pooling mode, nginx and ServidorKorvanta instances, all on 127.0.0.1 in one work folder under /tmp that
# goes away at exit (everything started here is stopped by its pid).
#
# Before sourcing, set `checkout` (the repository root). After sourcing: bench_setup_work, then the start_*
# functions; bench_cleanup runs at exit.

readonly PG_BIN=/usr/lib/postgresql/15/bin
readonly BENCH_DB=dbtervanda
readonly BENCH_DB_USER=korvanta
readonly BENCH_AUTH_USER=bench
readonly BENCH_AUTH_PASSWORD=bench-only
readonly BENCH_PASSWORD_OFFSET=7
BENCH_DB_PASSWORD="k-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
readonly BENCH_DB_PASSWORD
BENCH_AUTHORIZATION="Basic $(printf '%s:%s' "$BENCH_AUTH_USER" "$BENCH_AUTH_PASSWORD" | base64 -w0)"
readonly BENCH_AUTHORIZATION

# The programs beside Debian's build dependencies that the runs need.
readonly BENCH_PACKAGES=(postgresql-contrib pgbouncer nginx wrk curl)

work=""
pg_port=0
bouncer_port=0
declare -a bench_pids=()  # nginx masters and server instances started here, stopped at exit
keep_work=0

is_root() { [[ "$(id -u)" == 0 ]]; }

# PostgreSQL and PgBouncer refuse to run as root: run them as user postgres then.
as_owner() {
  if is_root; then
    (cd / && runuser -u postgres -- "$@")
  else
    (cd / && "$@")
  fi
}

# Installs the build dependencies and BENCH_PACKAGES that are missing. Installing nginx or PgBouncer starts
# their system services on machines that allow it; a temporary policy-rc.d keeps them stopped, since the
# runs start their own on free ports.
bench_install_packages() {
  KORVANTA_PACKAGES+=("${BENCH_PACKAGES[@]}")
  local policy=/usr/sbin/policy-rc.d placed=0
  if is_root && [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed=1
  fi
  local status=0
  ensure_packages || status=$?
  if ((placed)); then rm -f "$policy"; fi
  return "$status"
}

# Configures `build_dir` as a Release build of the server alone and builds it; the compiler's output goes
# to build-log.txt there and is shown only when the build fails.
bench_build() {
  local build_dir="$1"
  mkdir -p "$build_dir"
  if ! { cmake -S "$checkout" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKORVANTA_TESTS=OFF \
    -DKORVANTA_BENCHMARKS=OFF && cmake --build "$build_dir" -j"$(nproc)" --target ServidorKorvanta; } \
    >"$build_dir/build-log.txt" 2>&1; then
    tail -50 "$build_dir/build-log.txt" >&2
    echo "The build failed; the whole log is $build_dir/build-log.txt" >&2
    return 1
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on, below the range the kernel hands out to outgoing
# connections (the load clients make tens of thousands of them, and a port one of them holds cannot be
# bound).
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 12000)) || low=32768
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Hltn "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
}

# Waits until something listens on 127.0.0.1:$1, at most $2 seconds.
wait_port() {
  local port="$1" limit="${2:-20}" i
  for ((i = 0; i < limit * 10; i++)); do
    if ss -Hltn "sport = :$port" | grep -q .; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $port after $limit s" >&2
  return 1
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${bench_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -n "$work" ]]; then
    for pid_file in "$work"/*.pid; do
      [[ -f "$pid_file" ]] && kill -TERM "$(cat "$pid_file")" 2>/dev/null || true
    done
  fi
  if [[ -n "$work" && -f "$work/data/postmaster.pid" ]]; then
    as_owner "$PG_BIN/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [[ -n "$work" && -d "$work" ]]; then
    if ((keep_work)); then
      echo "Work folder kept: $work" >&2
    else
      case "$work" in /tmp/korvanta-bench.*) rm -rf -- "$work" ;; esac
    fi
  fi
}

# The work folder: readable by the cluster owner and by nginx's workers (user nobody), which serve from it.
bench_setup_work() {
  work="$(mktemp -d /tmp/korvanta-bench.XXXXXX)"
  chmod 755 "$work"
  if is_root; then chown postgres:postgres "$work"; fi
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Runs psql as the login role over TCP (port $1), further arguments to psql.
bench_psql() {
  local port="$1"
  shift
  PGPASSWORD="$BENCH_DB_PASSWORD" PGCONNECT_TIMEOUT=10 "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
    -p "$port" -U "$BENCH_DB_USER" -d "$BENCH_DB" "$@"
}

# initdb as the cluster owner, scram-sha-256 logins over TCP (as production has them), the tables of
# tests/sql/schema.sql, the sample rows and the bench data set. The database is set for speed rather than
# durability: the runs measure the server and the client side of PostgreSQL, not this machine's disk.
start_postgres() {
  pg_port="$(free_port)"
  local password_file="$work/superuser-password"
  head -c 24 /dev/urandom | base64 >"$password_file"
  if is_root; then chown postgres:postgres "$password_file"; fi
  as_owner "$PG_BIN/initdb" -D "$work/data" -A scram-sha-256 --auth-local=trust -U postgres -E UTF8 \
    --locale=C.UTF-8 --pwfile="$password_file" --no-sync >/dev/null
  rm -f "$password_file"
  cat >>"$work/data/postgresql.conf" <<CONF

# benchmark cluster of ServidorKorvanta
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$work'
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 256MB
CONF
  # Over the Unix socket the superuser is trusted (the scripts' own work) and the login role is taken by
  # peer authentication for the user the servers run as: the cheap login of instances on the same host.
  cat >"$work/data/pg_hba.conf" <<HBA
local all postgres trust
local all $BENCH_DB_USER peer map=servers
host all all 127.0.0.1/32 scram-sha-256
HBA
  printf 'servers %s %s\n' "$(id -un)" "$BENCH_DB_USER" >"$work/data/pg_ident.conf"
  as_owner "$PG_BIN/pg_ctl" -D "$work/data" -l "$work/postgres.log" -w -t 60 start >/dev/null
  as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$work" -p "$pg_port" -U postgres -d postgres \
    -c "create role $BENCH_DB_USER login password '$BENCH_DB_PASSWORD'" \
    -c "create database $BENCH_DB owner $BENCH_DB_USER" >/dev/null
}

load_bench_data() {
  bench_psql "$pg_port" -f "$checkout/tests/sql/schema.sql" >/dev/null
  bench_psql "$pg_port" -v K="$BENCH_PASSWORD_OFFSET" -f "$checkout/tests/sql/sample.sql" >/dev/null
  bench_psql "$pg_port" -f "$checkout/bench/http/dataset.sql" >/dev/null
}

# PgBouncer in transaction pooling mode in front of the cluster: $1 the pool size, $2 the clients' login
# (scram-sha-256 against the role's SCRAM secret, which PgBouncer then also uses to log in to PostgreSQL;
# or md5, PgBouncer then keeping the password), $3 a name for its files (its log is $work/$3.log), $4
# further lines for the [pgbouncer] section, which win over the ones above (PgBouncer takes a setting's last
# line). Sets bouncer_port. A request holds one server connection at a time (a posting draws its id inside
# its own transaction), so any pool size works; one of 32 per instance or more never makes a request queue
# in PgBouncer.
start_pgbouncer() {
  local pool_size="${1:-40}" auth="${2:-scram-sha-256}" name="${3:-pgbouncer}" settings="${4:-}"
  bouncer_port="$(free_port)"
  if [[ "$auth" == md5 ]]; then
    # md5 logins of the clients: PgBouncer keeps the password itself, and logs in to PostgreSQL with it.
    printf '"%s" "%s"\n' "$BENCH_DB_USER" "$BENCH_DB_PASSWORD" >"$work/$name-userlist.txt"
  else
    local secret
    secret="$(as_owner "$PG_BIN/psql" -X -At -h "$work" -p "$pg_port" -U postgres -d postgres \
      -c "select rolpassword from pg_authid where rolname = '$BENCH_DB_USER'")"
    printf '"%s" "%s"\n' "$BENCH_DB_USER" "$secret" >"$work/$name-userlist.txt"
  fi
  cat >"$work/$name.ini" <<INI
[databases]
$BENCH_DB = host=127.0.0.1 port=$pg_port dbname=$BENCH_DB

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = $auth
auth_file = $work/$name-userlist.txt
pool_mode = transaction
max_client_conn = 1000
default_pool_size = $pool_size
max_db_connections = 0
logfile = $work/$name.log
pidfile = $work/$name.pid
log_connections = 0
log_disconnections = 0
$settings
INI
  if is_root; then chown postgres:postgres "$work/$name-userlist.txt" "$work/$name.ini"; fi
  chmod 600 "$work/$name-userlist.txt"
  as_owner pgbouncer -d -q "$work/$name.ini"
  wait_port "$bouncer_port"
}

# nginx on 127.0.0.1:$2 with the http{} body of file $3, its prefix folder $work/nginx-$1. Prints nothing;
# the master's pid joins bench_pids.
start_nginx() {
  local name="$1" port="$2" body_file="$3"
  local prefix="$work/nginx-$name"
  mkdir -p "$prefix/logs"
  chmod 755 "$prefix"
  {
    echo "worker_processes auto;"
    echo "pid $prefix/nginx.pid;"
    echo "error_log $prefix/logs/error.log warn;"
    echo "events { worker_connections 4096; }"
    echo "http {"
    echo "  access_log off;"
    echo "  client_body_temp_path $prefix/client_body;"
    echo "  proxy_temp_path $prefix/proxy;"
    echo "  fastcgi_temp_path $prefix/fastcgi;"
    echo "  uwsgi_temp_path $prefix/uwsgi;"
    echo "  scgi_temp_path $prefix/scgi;"
    sed "s/@PORT@/$port/g" "$body_file"
    echo "}"
  } >"$prefix/nginx.conf"
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" -g 'daemon off;' \
    >"$prefix/logs/stdout.log" 2>&1 &
  bench_pids+=($!)
  wait_port "$port"
}

# Starts the ServidorKorvanta binary $1 on a free port, talking to the database on port $2; its settings
# folder is $work/server-$3; $4, when given, holds further NAME=value settings separated by blanks; $5 is
# the database host (default 127.0.0.1; a folder for PostgreSQL's Unix socket). Sets server_port and
# server_pid.
server_port=0
server_pid=0
start_server() {
  local binary="$1" db_port="$2" name="$3" extra="${4:-}" db_host="${5:-127.0.0.1}"
  local config="$work/server-$name"
  mkdir -p "$config"
  server_port="$(free_port)"
  KORVANTA_CONFIG_DIR="$config" "$binary" --configure --host "$db_host" \
    --database "$BENCH_DB" >/dev/null
  sed -i "s/^PARAM03=.*/PARAM03=$server_port/" "$config/APPSRVKORVANTA.INI"
  (
    cd "$config"
    export KORVANTA_CONFIG_DIR="$config"
    export KORVANTA_AUTH_USER="$BENCH_AUTH_USER" KORVANTA_AUTH_PASSWORD="$BENCH_AUTH_PASSWORD"
    export KORVANTA_DB_USER="$BENCH_DB_USER" KORVANTA_DB_PASSWORD="$BENCH_DB_PASSWORD"
    export KORVANTA_DB_PORT="$db_port" KORVANTA_PASSWORD_OFFSET="$BENCH_PASSWORD_OFFSET"
    if [[ -n "$extra" ]]; then export $extra; fi
    exec ${KORVANTA_BENCH_WRAPPER:-} "$binary" </dev/null >"$config/console.log" 2>&1
  ) &
  server_pid=$!
  bench_pids+=("$server_pid")
  if ! wait_port "$server_port" "${KORVANTA_BENCH_START_WAIT:-20}"; then
    echo "ServidorKorvanta ($name) did not start; its console:" >&2
    cat "$config/console.log" >&2
    return 1
  fi
}

# curl with the Basic credentials every route asks for; further arguments to curl.
bench_curl() {
  curl -sS --max-time 120 -H "Authorization: $BENCH_AUTHORIZATION" "$@"
}

# Writes the body files of the uploads into $work: an occurrence batch of $1 rows (acao INSERT) with the
# same rows as CSV for COPY, and a posting with 10 items and 5 plots. The device's regional forms: dates
# DD/MM/YYYY hh:nn:ss, numbers as JSON numbers.
write_upload_bodies() {
  local rows="$1"
  local occurrence_rows="select 1 + i % 4 as idtipoco, 'Praga' as tipoco,
      to_char(timestamp '2023-03-01 06:00' + i * interval '1 minute', 'DD/MM/YYYY HH24:MI:SS') as datoco,
      'T0' || (1 + i % 6) as codnome, 1 + i % 6 as codlot, 'Talhão Mangueira' as nomlot, 1 + i % 4 as codciclo,
      'Lagarta no terço médio, nível ' || i % 10 || ' – aplicar em até 48 h' as obs, 1 + i % 3 as codusu,
      '351234567890123' as imei, -21.5 - i / 100000.0 as lat, -45.4 - i / 100000.0 as lng,
      1 + i % 50 as numcompeso, 'N' as status
    from generate_series(1, $rows) as i"
  bench_psql "$pg_port" -At -c "select json_build_object('acao', 'INSERT', 'ocorrencia',
      (select json_agg(r)::text from ($occurrence_rows) r))" >"$work/ocorrencias.json"
  # The same rows as the server stores them: the date as a timestamp, 'S' for sincronizarapp.
  bench_psql "$pg_port" -c "copy (select idtipoco, tipoco, to_timestamp(datoco, 'DD/MM/YYYY HH24:MI:SS')::timestamp,
      codnome, codlot, nomlot, codciclo, obs, codusu, imei, lat, lng, numcompeso, status, 'S'
      from ($occurrence_rows) r) to stdout with (format csv)" >"$work/ocorrencias.csv"
  bench_psql "$pg_port" -At -c "select json_build_object(
      'lancamento', json_build_object('NUMCOMPESO', 1, 'IMEI', '351234567890123', 'TIPLAN', 1,
        'DATLAN', '15/03/2023', 'HORLAN', '07:30', 'CODCICLO', 1, 'CODFUN', '0042', 'NOMFUN', 'José Antônio',
        'CODBEM', 8, 'NOMBEM', 'Pulverizador Jacto', 'ANOTACAO', 'Aplicação preventiva', 'TIPTALHAO', 'T',
        'status', 'N')::text,
      'itens', (select json_agg(json_build_object('CODPRODID', i, 'QTDPRO', 12.5 + i, 'CODDEP', 1,
        'NOMDEP', 'Depósito Central', 'ANOTACAO', 'Dose recomendada nº ' || i, 'CODETAPA', 2, 'QTDHA', 3.25,
        'QTDPORHA', 1.5, 'SITLAN', 'A', 'status', 'N')) from generate_series(1, 10) as i)::text,
      'talhoes', (select json_agg(json_build_object('CODNOME', 'T0' || i, 'QTD', 10 * i, 'status', 'N'))
        from generate_series(1, 5) as i)::text)" >"$work/lancamento.json"
}
