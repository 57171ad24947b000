// Masking the password of a URL before the URL reaches a log line, an error text or the console.
#pragma once

#include <string>

namespace qb {

// "http://user:secret@host:3128" -> "http://user:xxxxx@host:3128". A password that was written
// without percent-encoding ("p@ss/1") is masked whole as well.
std::string RedactUrlPassword(const std::string& url);

}  // namespace qb
