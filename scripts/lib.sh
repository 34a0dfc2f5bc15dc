# Shared by the build scripts: build folders and stage timing.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QS_JOBS:-$(nproc)}
# The compiler cache keys on paths relative to the checkout (so clones and
# work trees share it) and accepts the test programs' precompiled headers.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
stage_start=0
stage() {
  stage_end
  stage_name="$1"
  stage_start=$(date +%s)
  echo "==> $stage_name"
}
stage_end() {
  if [ "$stage_start" -ne 0 ]; then
    echo "<== $stage_name took $(( $(date +%s) - stage_start )) s"
    stage_start=0
  fi
}
# configure <build dir> <cmake args...>
configure() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"; return 1; }
}
