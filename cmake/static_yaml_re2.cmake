# yaml-cpp and RE2 as static archives: their own CMake and pkg-config files name only their shared
# libraries. For the native release build and for the cross builds, whose find paths say where.
find_library(QB_YAML_CPP_ARCHIVE libyaml-cpp.a REQUIRED)
find_library(QB_RE2_ARCHIVE libre2.a REQUIRED)
find_path(QB_YAML_CPP_INCLUDE yaml-cpp/yaml.h REQUIRED)
find_path(QB_RE2_INCLUDE re2/re2.h REQUIRED)
add_library(qb_yaml_cpp STATIC IMPORTED)
set_target_properties(qb_yaml_cpp PROPERTIES IMPORTED_LOCATION ${QB_YAML_CPP_ARCHIVE}
                                             INTERFACE_INCLUDE_DIRECTORIES ${QB_YAML_CPP_INCLUDE})
add_library(qb_re2 STATIC IMPORTED)
set_target_properties(qb_re2 PROPERTIES IMPORTED_LOCATION ${QB_RE2_ARCHIVE}
                                        INTERFACE_INCLUDE_DIRECTORIES ${QB_RE2_INCLUDE}
                                        INTERFACE_LINK_LIBRARIES Threads::Threads)
