#include "ssh/user_auth.h"

#include <vector>

#include "common/go_format.h"
#include "ssh/messages.h"

namespace qb::ssh {

namespace {

constexpr std::string_view kConnectionService = "ssh-connection";

Result<> SendRequest(Transport& transport, const std::string& user, std::string_view method,
                     const std::string* password) {
  std::vector<uint8_t> payload;
  WireWriter w(payload);
  w.Byte(msg::kUserauthRequest);
  w.String(user);
  w.String(kConnectionService);
  w.String(method);
  if (password) {
    w.Bool(false);
    w.String(*password);
  }
  Result<> st = transport.Send(payload);
  // The password must not linger in freed memory.
  if (password) OPENSSL_cleanse(payload.data(), payload.size());
  return st;
}

Error Refused(std::string_view tried, std::string_view offered) {
  return Errorf("ssh: unable to authenticate: the server accepted none of the methods tried (%s); it offers: %s", tried,
                Printable(offered))
      .WithKind(ErrorKind::kAuthenticationRefused);
}

}  // namespace

asio::awaitable<Result<std::chrono::steady_clock::duration>> Authenticate(Transport& transport, const std::string& user,
                                                                          const std::string& password) {
  const auto requested = std::chrono::steady_clock::now();
  {
    std::vector<uint8_t> payload;
    WireWriter w(payload);
    w.Byte(msg::kServiceRequest);
    w.String("ssh-userauth");
    if (Result<> st = transport.Send(payload); !st.ok()) co_return st.error();
  }
  Result<ByteSpan> accept = co_await transport.ReadMessage();
  if (!accept) co_return accept.error();
  const auto round_trip = std::chrono::steady_clock::now() - requested;
  std::string_view service;
  if (accept->empty())
    co_return transport.Fail(Error(ErrorKind::kClosed, "ssh: the server closed the connection during authentication"),
                             0);
  if (!ParseServiceAccept(*accept, service) || service != "ssh-userauth") {
    co_return transport.Fail(Error(ErrorKind::kProtocol, "ssh: the server refused the user authentication service"),
                             disconnect::kProtocolError);
  }

  if (Result<> st = SendRequest(transport, user, "none", nullptr); !st.ok()) co_return st.error();
  bool password_tried = false;
  for (;;) {
    Result<ByteSpan> reply = co_await transport.ReadMessage();
    if (!reply) co_return reply.error();
    if (reply->empty())
      co_return transport.Fail(Error(ErrorKind::kClosed, "ssh: the server closed the connection during authentication"),
                               0);
    switch ((*reply)[0]) {
      case msg::kUserauthSuccess: co_return round_trip;
      case msg::kUserauthBanner: continue;
      case msg::kUserauthFailure: {
        UserauthFailureMessage failure;
        if (!ParseUserauthFailure(*reply, failure)) {
          co_return transport.Fail(Error(ErrorKind::kProtocol, "ssh: malformed USERAUTH_FAILURE"),
                                   disconnect::kProtocolError);
        }
        if (!password_tried && NameListContains(failure.methods, "password")) {
          password_tried = true;
          if (Result<> st = SendRequest(transport, user, "password", &password); !st.ok()) co_return st.error();
          continue;
        }
        co_return transport.Fail(Refused(password_tried ? "none, password" : "none", failure.methods),
                                 disconnect::kNoMoreAuthMethods);
      }
      case msg::kUserauthPasswdChangereq:
        co_return transport.Fail(Refused("none, password", "a password change"), disconnect::kNoMoreAuthMethods);
      default:
        co_return transport.Fail(
            Errorf("ssh: unexpected message %d during authentication", (*reply)[0]).WithKind(ErrorKind::kProtocol),
            disconnect::kProtocolError);
    }
  }
}

}  // namespace qb::ssh
