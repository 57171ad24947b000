# The static libraries a cross build of the bridge links (OpenSSL 3, RE2, yaml-cpp, GoogleTest),
# built from Debian's source packages into a cache folder keyed by their Debian versions and the
# compiler's; a folder already there is reused as it is. Sourced by scripts/windows/deps.sh and
# scripts/macos/deps.sh, which set before calling build_static_deps:
#   cache_root        the folder the cached builds go in
#   log_tag           how the log lines begin
#   tool_packages     Debian packages the build needs beside the common ones
#   compiler_key      the compiler's part of the cache key
#   cmake_options     options of every CMake build: the toolchain file and what it needs, with
#                     @PREFIX@ for the cache folder being built
#   configure_openssl a function run in OpenSSL's source folder that configures it for $prefix
# after ensure_tools, and it prints the folder's path as its last line. Needs root the first time (packages, deb-src
# lines). QB_DEPS_JOBS: parallel jobs (default 1).
jobs=${QB_DEPS_JOBS:-1}
packages=(openssl re2 yaml-cpp googletest)

log() { echo "$log_tag: $*" >&2; }

# Debian's source packages come from the same mirror as its binary ones; the security archive's
# sources are left out, since mirrors often lack them.
ensure_deb_src() {
  if apt-get source --print-uris -qq re2 >/dev/null 2>&1; then return; fi
  local list=/etc/apt/sources.list.d/quorbit-deb-src.sources
  log "adding source lines ($list)"
  awk -v RS= -v ORS='\n\n' '/\nURIs:[^\n]*debian\/?\n/ && !/security/' \
    /etc/apt/sources.list.d/debian.sources | sed 's/^Types: deb$/Types: deb-src/' > "$list"
  apt-get update -qq
}

ensure_tools() {  # standard output holds the folder's path alone
  bash "$root/scripts/setup.sh" dpkg-dev cmake ninja-build make perl python3 python3-six \
    unicode-data xz-utils "${tool_packages[@]}" >&2
}

source_version() {
  apt-get source --print-uris -qq "$1" | grep -o "/$1_[^']*\.dsc'" | sed "s|^/$1_||; s|\.dsc'$||; s|%7e|~|g; s|%2b|+|g"
}

cmake_static() {  # source folder, then the project's own options
  local source=$1
  shift
  cmake -S "$source" -B "$source/build-static" -G Ninja "${cmake_options[@]//@PREFIX@/$prefix}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$source/build-static" -j "$jobs" >&2
  cmake --install "$source/build-static" >&2
}

# Call ensure_tools first: the compiler's key may need the packages it installs.
build_static_deps() {
  ensure_deb_src
  local key=$compiler_key
  for package in "${packages[@]}"; do key+="_${package}-$(source_version "$package")"; done
  prefix=$cache_root/$key
  if [[ -f $prefix/.complete ]]; then
    log "reusing $prefix"
    echo "$prefix"
    return
  fi

  work=$cache_root/work-$$
  rm -rf "$prefix" "$work"
  mkdir -p "$prefix" "$work"
  # A build that stops half-way leaves nothing that a later run could take for finished.
  trap 'rm -rf "$work"; [[ -f $prefix/.complete ]] || rm -rf "$prefix"' EXIT
  cd "$work"
  for package in "${packages[@]}"; do
    log "fetching the source of $package"
    apt-get source -qq "$package" >/dev/null 2>&1
  done

  log "building OpenSSL"
  (cd openssl-*/ && configure_openssl >&2 && make -j "$jobs" build_libs >&2 && make install_dev >&2)

  log "building RE2"
  # Debian's source leaves out the generated Unicode tables: make them from Debian's Unicode data.
  (cd re2-*/ && make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc >&2)
  cmake_static "$(echo re2-*/)" -DRE2_BUILD_TESTING=OFF

  log "building yaml-cpp"
  cmake_static "$(echo yaml-cpp-*/)" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF

  log "building GoogleTest"
  cmake_static "$(echo googletest-*/)"

  touch "$prefix/.complete"
  log "built $prefix"
  echo "$prefix"
}
