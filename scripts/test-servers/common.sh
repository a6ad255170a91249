# shellcheck shell=bash
# Helpers shared by the test-server scripts of this folder (sourced, not run): free ports,
# the TLS material every server of one DIR shares, and process checks that see through
# zombies. The caller sets NAME before sourcing.

log() { echo "$NAME.sh: $*" >&2; }
die() { log "error: $*"; exit 1; }

require_commands() { # require_commands CMD... : every command must be there (scripts/setup installs them)
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || die "'$c' is missing: run scripts/setup first"
  done
}

port_in_use() { # port_in_use PORT : any TCP socket (v4/v6) bound to it?
  local hex
  hex=$(printf ':%04X' "$1")
  awk 'NR>1 {print $2}' /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -q "$hex\$"
}

free_port() { # free_port : a random unused port in 20000-59999 (callers retry when the bind still fails)
  local p i
  for i in $(seq 1 200); do
    p=$(( 20000 + ( (RANDOM << 15 | RANDOM) % 40000 ) ))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

make_tls() { # make_tls DIR/tls : CA, server cert (localhost, 127.0.0.1, ::1), client cert
  local d=$1
  mkdir -p "$d"
  require_commands openssl
  (
    # the four servers start in parallel on one DIR: only the first one makes the files
    flock 9
    [ -s "$d/client.crt" ] && exit 0
    cd "$d" || exit 1
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -subj "/CN=quietLighthouse test CA" -keyout ca.key -out ca.crt 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" > server.ext
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
      "extendedKeyUsage=clientAuth" > client.ext
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null
    openssl x509 -req -sha256 -days 3650 -in server.csr -CA ca.crt -CAkey ca.key \
      -CAcreateserial -extfile server.ext -out server.crt 2>/dev/null
    # CN 'certuser' is the login that certificate authentication maps to
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=certuser" \
      -keyout client.key -out client.csr 2>/dev/null
    openssl x509 -req -sha256 -days 3650 -in client.csr -CA ca.crt -CAkey ca.key \
      -CAcreateserial -extfile client.ext -out client.crt 2>/dev/null
    rm -f server.csr client.csr server.ext client.ext
    chmod 644 ca.crt server.crt client.crt
    chmod 600 ca.key server.key client.key
  ) 9>"$d/.lock"
}

pid_alive() { # pid_alive PID : running and not a zombie (PID 1 may reap orphans late, so kill -0 lies)
  local st
  [ -n "${1:-}" ] && [ -r "/proc/$1/stat" ] || return 1
  st=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

wait_gone() { # wait_gone PID SECONDS : wait for a process to exit
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do pid_alive "$1" || return 0; sleep 0.1; done
  return 1
}

parse_args() { # parse_args "$@" : sets CMD and DIR (absolute), or prints the usage
  [ $# -eq 2 ] || { echo "usage: $0 start|stop|env DIR" >&2; exit 2; }
  CMD=$1
  mkdir -p "$2"
  DIR=$(cd "$2" && pwd)
}
