// The libcurl functions the REST client uses, loaded when the first request needs them.
// Linking libcurl would load its whole dependency tree into every start of the program, and
// Cypress starts the bridge once just to ask for its version, which must be quick.
#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace qb {

struct LibCurl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library, or why it could not be loaded. The first call loads it and runs
// curl_global_init while any other caller waits; every later call returns the same answer.
// The library stays loaded for the life of the process.
const Result<LibCurl>& LoadLibCurl();

}  // namespace qb
