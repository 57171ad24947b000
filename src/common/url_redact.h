// The user information of a URL as the user meant it, and masking its password before the URL
// reaches a log line, an error text or the console. The proxy setting and the base URI are read
// by the same rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Where the user information of `url` lies: from `begin` to the "@" at `end`. It ends at the
// last "@", so a password typed without percent-encoding may hold "@", "/", "?" or "#"
// ("http://user:pa@ss/1@host/api" is user "user", password "pa@ss/1"); an "@" after the host
// must then be written %40. An "@" after a path that follows a plain host or host:port
// ("http://host:8080/a@b") is part of the path.
struct UserInfoSpan {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<UserInfoSpan> FindUserInfo(std::string_view url);

// The URL with its user name and password percent-encoded where they hold characters a URL
// parser would read otherwise. A "%" is kept, so an already encoded password stays as it is.
std::string EncodeUserInfo(std::string_view url);

// "http://user:secret@host:3128" -> "http://user:xxxxx@host:3128". A password that was written
// without percent-encoding ("p@ss/1") is masked whole as well.
std::string RedactUrlPassword(const std::string& url);

}  // namespace qb
