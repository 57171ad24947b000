# The libraries of a cross build (cmake/windows.cmake, cmake/macos.cmake): OpenSSL, RE2, yaml-cpp
# and GoogleTest as the static libraries that scripts/cross/static-deps.sh built into
# `qb_cross_deps`; Boost and nlohmann/json as this machine's headers, seen through a folder of
# their own so that the cross compiler never finds the host's C library headers beside them;
# Boost.URL compiled from its single-source form.
set(qb_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(library boost nlohmann)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: install libboost-dev and nlohmann-json3-dev")
  endif()
  file(MAKE_DIRECTORY ${qb_host_headers})
  file(CREATE_LINK /usr/include/${library} ${qb_host_headers}/${library} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qb_host_headers}
                      INTERFACE_COMPILE_DEFINITIONS BOOST_ALL_NO_LIB)
add_library(qb_boost_url STATIC ${CMAKE_SOURCE_DIR}/src/os/boost_url.cpp)
target_link_libraries(qb_boost_url PUBLIC Boost::headers)
target_compile_definitions(qb_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS qb_boost_url)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qb_host_headers})

set(OPENSSL_ROOT_DIR ${qb_cross_deps})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
include(cmake/static_yaml_re2.cmake)
