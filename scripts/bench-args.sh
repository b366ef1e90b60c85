# Sourced by the benchmark scripts that run in a network namespace of their own: refuses to go
# on without root, and splits the arguments into the build tree (--build-dir DIR, else the
# default given) and the options for the program.
#   bench_args <script name> <default build dir> "$@"   sets: build (absolute), args (array)
bench_args() {
  local name=$1 default_build=$2
  shift 2
  if [ "$(id -u)" != 0 ]; then
    echo "$name: needs root (network namespace)" >&2
    exit 125
  fi
  build=$default_build
  args=()
  while (($#)); do
    case "$1" in
    --build-dir)
      [ $# -ge 2 ] || { echo "$name: --build-dir needs a directory" >&2; exit 2; }
      build=$2
      shift 2
      ;;
    *)
      args+=("$1")
      shift
      ;;
    esac
  done
  build=$(mkdir -p "$build" && cd "$build" && pwd)
}
