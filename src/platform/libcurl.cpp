#include "platform/libcurl.h"

#include <dlfcn.h>

#include "log/format.h"

namespace qb {
namespace {

template <class Function>
bool Resolve(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(library, name));
  return into != nullptr;
}

Result<LibCurl> Load() {
  // The soname of the libcurl 4 ABI, which the headers we build with describe.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Errorf("cannot load libcurl: %s", ::dlerror());
  LibCurl curl;
  const bool resolved = Resolve(library, "curl_global_init", curl.global_init) &&
                        Resolve(library, "curl_easy_init", curl.easy_init) &&
                        Resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        Resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                        Resolve(library, "curl_easy_perform", curl.easy_perform) &&
                        Resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        Resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
                        Resolve(library, "curl_slist_append", curl.slist_append) &&
                        Resolve(library, "curl_slist_free_all", curl.slist_free_all);
  if (!resolved) return Errorf("cannot load libcurl: %s", ::dlerror());
  if (const CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("cannot initialise libcurl: %s", curl.easy_strerror(rc));
  }
  return curl;
}

}  // namespace

const Result<LibCurl>& LoadLibCurl() {
  // Process-wide like the library itself: loaded once, never unloaded.
  static const Result<LibCurl> loaded = Load();
  return loaded;
}

}  // namespace qb
