#!/usr/bin/env bash
# Lays out a coordinator over shards for ram-tormel-collector: on the
# coordinator, reports becomes a table hash-partitioned by device_id whose
# partitions are foreign tables (postgres_fdw) on the shards; schema_version
# and the fleet aggregates stay local to the coordinator. Each shard keeps
# the collector's own schema (reports partitioned by day) and gains a
# default partition as a safety net for rows of a day whose partition its
# maintenance has not made yet.
#
#   setup-coordinator.sh --coordinator CONNINFO --shard CONNINFO --shard CONNINFO...
#                        [--password-file FILE] [--role ROLE]
#
#   --coordinator CONNINFO  how this script reaches the coordinator (libpq's
#                           key=value or URL form)
#   --shard CONNINFO        a shard, in order, as key=value words the way the
#                           coordinator reaches it ("host=db2 port=5432
#                           dbname=reports user=collector"); host, port and
#                           dbname (and the other libpq words but user and
#                           password) become the foreign server's options,
#                           user the user mapping's; this script reaches the
#                           shard the same way
#   --password-file FILE    the password the coordinator gives every shard
#                           (one line); without it the mapping has none,
#                           which postgres_fdw accepts only for a superuser
#   --role ROLE             the coordinator's role the collector connects as
#                           (default: the role this script connects as)
#
# Run `ram-tormel-collector check --database URL` on the coordinator and on
# every shard first: the schema must be there, at one version, and the
# coordinator's reports empty. The number of shards is fixed here: the hash
# of a device chooses among them, so a later change of their number moves
# rows; lay out more shard databases than servers and move databases
# instead. Passwords never reach the command line of psql: they travel on
# its standard input.
set -euo pipefail
set -f  # the shards' words are split, never globbed

synopsis() {
  sed -n '/^#   setup-coordinator.sh/,/(default: the role/p' "$0" | sed 's/^# \{0,1\}//'
}
usage() {
  synopsis >&2
  exit 2
}
fail() {
  echo "setup-coordinator.sh: $*" >&2
  exit 1
}

coordinator=""
shards=()
password_file=""
role=""
while (($# > 0)); do
  case "$1" in
    --coordinator) (($# >= 2)) || usage; coordinator=$2; shift 2 ;;
    --shard) (($# >= 2)) || usage; shards+=("$2"); shift 2 ;;
    --password-file) (($# >= 2)) || usage; password_file=$2; shift 2 ;;
    --role) (($# >= 2)) || usage; role=$2; shift 2 ;;
    -h | --help)
      synopsis
      exit 0
      ;;
    *) usage ;;
  esac
done
[[ -n "$coordinator" ]] || usage
((${#shards[@]} >= 1)) || usage

# A text as an SQL literal, under standard_conforming_strings (set below).
literal() {
  printf "'%s'" "${1//\'/\'\'}"
}
identifier() {
  printf '"%s"' "${1//\"/\"\"}"
}

password=""
if [[ -n "$password_file" ]]; then
  [[ -r "$password_file" ]] || fail "cannot read $password_file"
  IFS= read -r password <"$password_file" || [[ -n "$password" ]] || fail "$password_file is empty"
fi
role_sql=CURRENT_USER
[[ -n "$role" ]] && role_sql=$(identifier "$role")

psql_at() {
  psql -X -q -v ON_ERROR_STOP=1 -At "$@"
}

# One number or word from a database: SQL on standard input.
ask() {
  psql_at "$1" -f -
}

version_of() {
  local exists
  exists=$(ask "$1" <<<"SELECT to_regclass('schema_version') IS NOT NULL") || return 1
  if [[ "$exists" == t ]]; then
    ask "$1" <<<"SELECT version FROM schema_version"
  else
    echo none
  fi
}

strategy_of() {
  ask "$1" <<'SQL'
SELECT coalesce((SELECT partstrat::text FROM pg_catalog.pg_partitioned_table
                 WHERE partrelid = to_regclass('reports')), 'none')
SQL
}

# The shards: each at the collector's schema, reports by day.
version=$(version_of "$coordinator") || fail "cannot reach the coordinator"
[[ "$version" != none ]] ||
  fail "the coordinator has no schema: run ram-tormel-collector check --database on it first"
case "$(strategy_of "$coordinator")" in
  r) ;;
  h) fail "the coordinator's reports is already partitioned by device" ;;
  *) fail "the coordinator's reports is not the collector's table partitioned by day" ;;
esac
rows=$(ask "$coordinator" <<<"SELECT count(*) FROM reports")
[[ "$rows" == 0 ]] || fail "the coordinator's reports holds $rows rows: lay out shards on an empty database"

declare -a options mappings schemas
for i in "${!shards[@]}"; do
  shard=${shards[$i]}
  n=$((i + 1))
  server_options=()
  user=""
  for word in $shard; do
    [[ "$word" == *=* ]] || fail "shard $n: '$word' is not a key=value word"
    key=${word%%=*}
    value=${word#*=}
    [[ "$key" =~ ^[a-z_]+$ ]] || fail "shard $n: '$key' is not a connection keyword"
    [[ "$value" != *[\'\"\\]* ]] || fail "shard $n: quoted values are not taken; give $key bare"
    case "$key" in
      password) fail "shard $n: the password comes from --password-file, never the command line" ;;
      user) user=$value ;;
      *) server_options+=("$key $(literal "$value")") ;;
    esac
  done
  shard_version=$(version_of "$shard") || fail "cannot reach shard $n"
  [[ "$shard_version" != none ]] ||
    fail "shard $n has no schema: run ram-tormel-collector check --database on it first"
  [[ "$shard_version" == "$version" ]] ||
    fail "shard $n has schema version $shard_version, the coordinator $version"
  [[ "$(strategy_of "$shard")" == r ]] || fail "shard $n's reports is not partitioned by day"
  schemas[i]=$(ask "$shard" <<<"SELECT current_schema()")
  # Parallel commits: a batch's shards commit at once rather than in turn.
  server_options+=("parallel_commit 'true'")
  options[i]=$(
    IFS=,
    echo "${server_options[*]}"
  )
  mapping=()
  [[ -n "$user" ]] && mapping+=("user $(literal "$user")")
  [[ -n "$password" ]] && mapping+=("password $(literal "$password")")
  mappings[i]=""
  if ((${#mapping[@]} > 0)); then
    mappings[i]="OPTIONS ($(
      IFS=,
      echo "${mapping[*]}"
    ))"
  fi
done

for i in "${!shards[@]}"; do
  psql_at "${shards[$i]}" --single-transaction -f - <<'SQL' >/dev/null
SELECT pg_advisory_xact_lock(20291, 2);
DO $default$ BEGIN
  IF (SELECT partdefid FROM pg_catalog.pg_partitioned_table
      WHERE partrelid = to_regclass('reports')) = 0 THEN
    CREATE TABLE reports_default PARTITION OF reports DEFAULT;
  END IF;
END $default$;
SQL
done

# The coordinator, in one transaction: its reports of the same columns and
# checks, partitioned by the hash of device_id, each remainder a shard's.
{
  # The literals above double their quotes and nothing else.
  echo "SET LOCAL standard_conforming_strings = on;"
  echo "SELECT pg_advisory_xact_lock(20291, 1);"
  echo "CREATE EXTENSION IF NOT EXISTS postgres_fdw;"
  echo "ALTER TABLE reports RENAME TO reports_by_day;"
  echo "CREATE TABLE reports (LIKE reports_by_day INCLUDING DEFAULTS INCLUDING CONSTRAINTS)"
  echo "  PARTITION BY HASH (device_id);"
  echo "DROP TABLE reports_by_day;"
  for i in "${!shards[@]}"; do
    n=$((i + 1))
    echo "CREATE SERVER ram_tormel_shard_$n FOREIGN DATA WRAPPER postgres_fdw OPTIONS (${options[$i]});"
    echo "CREATE USER MAPPING FOR $role_sql SERVER ram_tormel_shard_$n ${mappings[$i]};"
    echo "CREATE FOREIGN TABLE reports_shard_$n PARTITION OF reports"
    echo "  FOR VALUES WITH (MODULUS ${#shards[@]}, REMAINDER $i) SERVER ram_tormel_shard_$n"
    echo "  OPTIONS (schema_name $(literal "${schemas[$i]}"), table_name 'reports');"
  done
} | psql_at "$coordinator" --single-transaction -f - >/dev/null ||
  fail "the coordinator's layout failed; nothing of it was kept"

echo "coordinator laid out over ${#shards[@]} shards at schema version $version"
