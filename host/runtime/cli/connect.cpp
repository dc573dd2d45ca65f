// quorlan-host connect: the normal-world broker of a device-initiated session
// over HTTP. It POSTs an empty body to the TAM; every 200 answer carries one
// message, which goes into the TA as command 0 exactly as `run` would deliver
// it, and the TA's response is POSTed back to the same URL; 204 ends the
// session. The broker never looks inside a message: it relays bytes, checks
// the HTTP status, the media type and the size, and keeps the TAM's cookies
// so that the TAM can tell its sessions apart.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "cli.h"
#include "host/runtime.h"
#include "http_common.h"

namespace {
// A TAM URL split into what the client is built from (origin) and what goes on the request line
// (path). parse_tam_url fills it on success only, with path starting with "/" and free of a
// fragment.
struct tam_url {
  std::string origin;  // scheme://host[:port]
  std::string path;    // "/..." as given (default "/")
  bool https = false;
};

// Cuts the text at "://" and then at the first "/", "?" or "#", so a query may follow the host
// directly: a URL ending in host?x=1#top gives the path "/?x=1". The scheme must be lower-case
// http or https, and an empty authority or one with user information ("@") is refused. *out is
// written last, so a false return leaves it as it was.
bool parse_tam_url(const std::string &text, tam_url *out) {
  for (char c : text) {
    // Spaces and control characters, CR and LF among them, must not reach the request line, since
    // the path is later sent without encoding.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  size_t sep = text.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  size_t host_end = text.find_first_of("/?#", sep + 3);
  std::string authority = text.substr(sep + 3, host_end == std::string::npos ? std::string::npos : host_end - sep - 3);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string path = host_end == std::string::npos ? "/" : text.substr(host_end);
  if (path[0] == '#') path = "/";
  if (path[0] == '?') path = "/" + path;
  // A fragment is meant for the client side and is not part of an HTTP request, so it is cut off
  // here.
  size_t frag = path.find('#');
  if (frag != std::string::npos) path.resize(frag);
  out->origin = scheme + "://" + authority;
  out->path = path;
  out->https = scheme == "https";
  return true;
}

// What the TAM gave back for one POST.
struct exchange {
  bool ok = false;           // a 200 with a message, or a 204
  bool done = false;         // 204: the session is over
  std::string message;       // the 200's body
  std::string failure;       // why the session ends, when !ok
};

// One session's HTTP side. The client and the cookies live as long as the object, so successive
// post() calls share a connection where the server allows it, and a cookie set by one answer goes
// out with the next request. Use one broker per session; a second session on the same object would
// start with the first one's cookies.
class broker {
 public:
  broker(const tam_url &url, long timeout, bool verbose, const std::string &cacert)
      : url_(url), timeout_(timeout), verbose_(verbose), client_(url.origin) {
    // With redirects off, a 3xx answer reaches check_head, which refuses it and names its target,
    // and the TA's response is not sent to another place.
    client_.set_follow_location(false);
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);
    // The path and query go out as the user typed them; any percent-encoding is the user's job.
    client_.set_url_encode(false);
    client_.set_connection_timeout(timeout, 0);
    client_.set_read_timeout(timeout, 0);
    client_.set_write_timeout(timeout, 0);
    if (url.https) {
      if (!cacert.empty()) client_.set_ca_cert_path(cacert);
      client_.enable_server_certificate_verification(true);
    }
  }

  bool valid() const { return client_.is_valid(); }

  // POSTs body (the first time empty, with no media type) and reads the answer.
  exchange post(const std::string &body, bool is_response) {
    // Two callbacks guard the answer: one judges the head, the other bounds the body. Both leave
    // their reason in refusal and return false, which makes send() stop. Failures come back in
    // ex.failure with ok still false; nothing is printed for them here.
    exchange ex;
    httplib::Request req;
    req.method = "POST";
    req.path = url_.path;
    req.set_header("Accept", kOtrpMediaType);
    if (is_response) req.set_header("Content-Type", kOtrpMediaType);
    if (!cookies_.empty()) req.set_header("Cookie", cookie_header());
    req.body = body;

    std::string refusal;
    req.response_handler = [&](const httplib::Response &res) {
      return check_head(res, &refusal);
    };
    std::string got;
    // The body arrives in pieces and may come without a Content-Length, so the limit is applied to
    // the running total before each append. A body of exactly 2097152 bytes passes; one more byte
    // stops the transfer.
    req.content_receiver = [&](const char *data, size_t n, uint64_t, uint64_t) {
      if (got.size() + n > kRelayMaxBody) {
        refusal = too_large();
        return false;
      }
      got.append(data, n);
      return true;
    };

    if (verbose_)
      std::fprintf(stderr, "connect: POST %s%s (%zu bytes)\n", url_.origin.c_str(), url_.path.c_str(),
                   body.size());
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    auto started = std::chrono::steady_clock::now();
    bool sent = client_.send(req, res, error);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // This test must come before the one on sent: a callback that returns false also makes send()
    // fail, and the general transport message would then hide the real reason.
    if (!refusal.empty()) {
      ex.failure = refusal;
      return ex;
    }
    if (!sent) {
      ex.failure = transport_failure(error, elapsed);
      return ex;
    }
    // Reached for accepted answers only, so a refused one leaves the stored cookies unchanged.
    keep_cookies(res);
    if (verbose_) {
      std::string type = res.get_header_value("Content-Type");
      std::fprintf(stderr, "connect: %d%s%s (%zu bytes)\n", res.status, type.empty() ? "" : " ", type.c_str(),
                   got.size());
    }
    ex.ok = true;
    // A 200 leaves done false even when its body is empty, and the caller then delivers that empty
    // message to the TA.
    ex.done = res.status == 204;
    ex.message = std::move(got);
    return ex;
  }

 private:
  // Status and media type, checked before any of the body is read.
  bool check_head(const httplib::Response &res, std::string *refusal) {
    if (res.status == 204) return true;
    if (res.status == 200) {
      std::string type = res.get_header_value("Content-Type");
      if (!http_media_type_is(type, kOtrpMediaType)) {
        *refusal = "the TAM answered with " + (type.empty() ? std::string("no content type") : "content type \"" + type + "\"") +
                   ", not " + kOtrpMediaType;
        return false;
      }
      std::string len = res.get_header_value("Content-Length");
      long long n = 0;
      // An early refusal for an answer that announces its size. A missing or unparsable length is
      // let through, because the receiver in post() counts the bytes anyway.
      if (!len.empty() && parse_number(len, 0, INT64_MAX, &n) && static_cast<unsigned long long>(n) > kRelayMaxBody) {
        *refusal = too_large();
        return false;
      }
      return true;
    }
    if (res.status >= 300 && res.status < 400) {
      std::string where = res.get_header_value("Location");
      *refusal = "the TAM answered " + std::to_string(res.status) + " (a redirect" +
                 (where.empty() ? std::string() : " to " + where) + "); redirects are not followed";
    } else {
      *refusal = "the TAM answered " + std::to_string(res.status) +
                 (res.reason.empty() ? std::string() : " " + res.reason) + "; the session ends";
    }
    return false;
  }

  static std::string too_large() {
    return "the TAM's message is larger than the TA's " + std::to_string(kRelayMaxBody) + "-byte data area";
  }

  // Turns the library's error into a sentence for the user. For a read or write error the elapsed
  // time decides: with a timeout of 30, a failure after 29.8 s counts as a timeout (29.8 + 0.25 >=
  // 30), while one after 12 s counts as a closed connection.
  std::string transport_failure(httplib::Error error, double elapsed) const {
    std::string where = url_.origin + url_.path;
    switch (error) {
      case httplib::Error::Connection:
      case httplib::Error::BindIPAddress:
        return "cannot connect to the TAM at " + where;
      case httplib::Error::ConnectionTimeout:
        return "cannot connect to the TAM at " + where + " within " + std::to_string(timeout_) + " s";
      case httplib::Error::SSLConnection:
      case httplib::Error::SSLLoadingCerts:
      case httplib::Error::SSLServerVerification:
        return "TLS with the TAM at " + where + " failed: " + httplib::to_string(error);
      case httplib::Error::Read:
      case httplib::Error::Write:
        // The socket layer reports a timeout and a closed connection alike.
        if (elapsed + 0.25 >= static_cast<double>(timeout_))
          return "the TAM did not answer within " + std::to_string(timeout_) + " s";
        return "the TAM closed the connection before it answered";
      default:
        return "the exchange with the TAM failed: " + httplib::to_string(error);
    }
  }

  // Keeps the name and value of each Set-Cookie header and drops the attributes after the first
  // ";". Thus "sid=7; Path=/" stores sid as 7, and a later cookie of the same name replaces it. An
  // entry without "=" or with an empty name is skipped.
  void keep_cookies(const httplib::Response &res) {
    size_t count = res.get_header_value_count("Set-Cookie");
    for (size_t i = 0; i < count; ++i) {
      std::string c = res.get_header_value("Set-Cookie", i);
      c = c.substr(0, c.find(';'));
      size_t eq = c.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      cookies_[c.substr(0, eq)] = c.substr(eq + 1);
    }
  }

  std::string cookie_header() const {
    std::string h;
    for (const auto &kv : cookies_) {
      if (!h.empty()) h += "; ";
      h += kv.first + "=" + kv.second;
    }
    return h;
  }

  tam_url url_;
  long timeout_;
  bool verbose_;
  httplib::Client client_;
  std::map<std::string, std::string> cookies_;
};
}  // namespace

// Checks all arguments before the device is touched, then alternates between broker and TA until a
// 204 or a failure. Usage errors, device or TA errors and network errors have separate exit codes.
// When an option is repeated, the last value wins.
int cmd_connect(const std::vector<std::string> &args) {
  std::string dir, url_text, cacert;
  long long heap = 0, timeout = 30;
  bool verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    bool takes_value = a == "--device" || a == "--tam" || a == "--heap" || a == "--timeout" || a == "--cacert";
    // This single check covers every option with a value, which is why the branches below can use
    // args[++i] without testing the index again.
    if (takes_value && i + 1 >= args.size()) return usage_error(a + " needs a value");
    if (a == "--device") {
      dir = args[++i];
    } else if (a == "--tam") {
      url_text = args[++i];
    } else if (a == "--heap") {
      if (!parse_number(args[++i], 0, UINT32_MAX, &heap))
        return usage_error("--heap needs a byte count below 2^32: " + args[i]);
    } else if (a == "--timeout") {
      if (!parse_number(args[++i], 1, 86400, &timeout))
        return usage_error("--timeout needs a number of seconds from 1 to 86400: " + args[i]);
    } else if (a == "--cacert") {
      cacert = args[++i];
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      return usage_error("connect: unexpected argument: " + a);
    }
  }
  if (dir.empty()) return usage_error("connect: --device DIR is required");
  if (url_text.empty()) return usage_error("connect: --tam URL is required");
  tam_url url;
  if (!parse_tam_url(url_text, &url))
    return usage_error("connect: --tam needs an http:// or https:// URL: " + url_text);
  if (!cacert.empty() && !url.https) return usage_error("connect: --cacert is for an https:// TAM");
  // Checked here so that a mistyped path is reported as a usage error, not as a TLS failure once
  // the session starts.
  if (!cacert.empty() && ::access(cacert.c_str(), R_OK) != 0)
    return usage_error("connect: cannot read the CA bundle " + cacert);

  if (!start_ta(dir)) return EXIT_DEVICE;
  broker b(url, static_cast<long>(timeout), verbose, cacert);
  if (!b.valid()) return usage_error("connect: cannot use the TAM URL " + url_text);

  // The opening POST carries no TA response, hence the empty body and the false flag that leaves
  // out Content-Type.
  exchange ex = b.post(std::string(), false);
  unsigned long delivered = 0;
  // Each turn delivers one message and posts one response. For answers 200, 200, 204 there are
  // three POSTs and delivered ends at 2.
  while (ex.ok && !ex.done) {
    host_command cmd;
    cmd.id = 0;
    // The cast loses nothing: parse_number has already held heap to 0..UINT32_MAX.
    cmd.heap = static_cast<uint32_t>(heap);
    cmd.request = std::move(ex.message);
    host_result r;
    std::string err;
    // When the delivery itself fails there is no response to relay, so the command ends without
    // another POST.
    if (host_runtime_deliver(cmd, &r, &err) != 0) {
      std::fprintf(stderr, "quorlan-host: connect: %s\n", err.c_str());
      return EXIT_DEVICE;
    }
    ++delivered;
    if (verbose) std::fprintf(stderr, "connect: TA status=%d length=%u\n", r.status, r.length);
    // The response goes back whatever r.status says; the status is shown in verbose mode only.
    // This assignment also refills ex, whose message was moved out above.
    ex = b.post(r.response, true);
  }
  if (!ex.ok) {
    std::fprintf(stderr, "quorlan-host: connect: %s (after %lu message%s)\n", ex.failure.c_str(), delivered,
                 delivered == 1 ? "" : "s");
    return EXIT_NETWORK;
  }
  if (verbose) std::fprintf(stderr, "connect: the TAM ended the session after %lu messages\n", delivered);
  return EXIT_OK;
}
